// Files written by ffmpeg, read by our chain: the frame counts and samples
// must be the ones ffmpeg itself decodes from the same files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "platform/console.hpp"
#include "input/caf_source.hpp"
#include "input/open_input.hpp"
#include "input/wave_source.hpp"
#include "input_test_support.hpp"
#include "support/wav_fixture.hpp"

namespace {

// One row drives a full round trip: ffmpeg writes a file from source and encode, then decodes it
// again as reference. The last four fields are what the container stage must report, before the
// rest of the chain turns the samples into 16 bits.
struct interop_case {
    const char* name;
    const char* source;      // lavfi graph
    const char* encode;      // ffmpeg output options for the WAV file
    // Used three times: as the raw output format, as the codec name after "pcm_", and as the kind
    // that picks a branch in expected_s16, where a format outside these four would be read as
    // f64le.
    const char* reference;   // raw format ffmpeg decodes the file to: s16le, s32le, f32le, f64le
    uint32_t sample_type;    // of the container stage
    uint8_t bits;
    uint8_t channels;
    uint32_t mask;
};

// The 24-bit file is decoded to s32le, so the rounding to 16 bits is done by expected_s16 and not
// by ffmpeg. The noise sources have fixed seeds (s=11, s=3), which makes a failure repeatable.
const interop_case CASES[] = {
    {"u8", "aevalsrc=exprs=0.9*sin(2*PI*440*t)|0.5*sin(2*PI*97*t):s=22050:d=0.3", "-c:a pcm_u8", "s16le",
     PCM_UINT, 8, 2, 0},
    {"s16_noise", "anoisesrc=d=0.4:c=pink:r=44100:a=0.7:s=11", "-c:a pcm_s16le", "s16le", PCM_SINT, 16, 1, 0},
    {"s24", "aevalsrc=exprs=0.8*sin(2*PI*440*t)|0.6*sin(2*PI*1234.5*t+1):s=48000:d=0.3", "-c:a pcm_s24le",
     "s32le", PCM_SINT, 24, 2, 0x3},
    {"f32", "aevalsrc=exprs=0.9*sin(2*PI*440*t)|0.3*sin(2*PI*3001*t):s=44100:d=0.3", "-c:a pcm_f32le", "f32le",
     PCM_FLOAT, 32, 2, 0x3},
    {"f64_mono", "aevalsrc=exprs=0.95*sin(2*PI*51*t)+0.04*sin(2*PI*4321*t):s=32000:d=0.3", "-c:a pcm_f64le",
     "f64le", PCM_FLOAT, 64, 1, 0x4},
    {"s16_5_1_extensible",
     "aevalsrc=exprs=0.1*sin(2*PI*100*t)|0.2*sin(2*PI*200*t)|0.3*sin(2*PI*300*t)|0.4*sin(2*PI*40*t)"
     "|0.5*sin(2*PI*500*t)|0.6*sin(2*PI*600*t):c=5.1:s=48000:d=0.3",
     "-c:a pcm_s16le", "s16le", PCM_SINT, 16, 6, 0x3F},
    {"rf64_s16", "anoisesrc=d=0.3:c=white:r=44100:a=0.5:s=3", "-c:a pcm_s16le -rf64 always", "s16le", PCM_SINT,
     16, 1, 0},
};

// The type is compared as a whole, so even the one-byte row needs PCM_BIG_ENDIAN, though byte
// order can't change its samples. Unlike in CASES, no row expects a zero mask, and the 5.1 row
// sets bits 9 and 10 where the WAV one sets 4 and 5.
const interop_case CAF_CASES[] = {
    {"caf_s8", "aevalsrc=exprs=0.9*sin(2*PI*440*t)|0.5*sin(2*PI*97*t):s=22050:d=0.3", "-c:a pcm_s8", "s16le",
     PCM_SINT | PCM_BIG_ENDIAN, 8, 2, 0x3},
    {"caf_s16le_mono", "anoisesrc=d=0.4:c=pink:r=44100:a=0.7:s=11", "-c:a pcm_s16le", "s16le", PCM_SINT, 16, 1,
     0x4},
    {"caf_s24be", "aevalsrc=exprs=0.8*sin(2*PI*440*t)|0.6*sin(2*PI*1234.5*t+1):s=48000:d=0.3", "-c:a pcm_s24be",
     "s32le", PCM_SINT | PCM_BIG_ENDIAN, 24, 2, 0x3},
    {"caf_s32le", "aevalsrc=exprs=0.8*sin(2*PI*440*t)|0.6*sin(2*PI*1234.5*t+1):s=48000:d=0.3", "-c:a pcm_s32le",
     "s32le", PCM_SINT, 32, 2, 0x3},
    {"caf_f32be", "aevalsrc=exprs=0.9*sin(2*PI*440*t)|0.3*sin(2*PI*3001*t):s=44100:d=0.3", "-c:a pcm_f32be",
     "f32le", PCM_FLOAT | PCM_BIG_ENDIAN, 32, 2, 0x3},
    {"caf_f64le_mono", "aevalsrc=exprs=0.95*sin(2*PI*51*t)+0.04*sin(2*PI*4321*t):s=32000:d=0.3", "-c:a pcm_f64le",
     "f64le", PCM_FLOAT, 64, 1, 0x4},
    {"caf_s16be_5_1",
     "aevalsrc=exprs=0.1*sin(2*PI*100*t)|0.2*sin(2*PI*200*t)|0.3*sin(2*PI*300*t)|0.4*sin(2*PI*40*t)"
     "|0.5*sin(2*PI*500*t)|0.6*sin(2*PI*600*t):c=5.1:s=48000:d=0.3",
     "-c:a pcm_s16be", "s16le", PCM_SINT | PCM_BIG_ENDIAN, 16, 6, 0x60F},
};

bool run(const std::string& command)
{
    // The shell's output is dropped, so a program that isn't installed shows only as a nonzero
    // status; the "ffmpeg -version" probe relies on that.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that can't be opened gives an empty vector, which the caller's check for empty samples
// catches.
std::vector<uint8_t> read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ffmpeg's decoded samples brought to 16 bits by our conversion rules.
std::vector<int16_t> expected_s16(const std::vector<uint8_t>& raw, const std::string& kind)
{
    std::vector<int16_t> out;
    // The clamp comes before the cast because converting an out-of-range double to an integer is
    // undefined. 1.0 scales to 32768 and is held at 32767; fractions are cut toward zero, not
    // rounded.
    auto narrow_float = [](float x) {
        double y = 32768.0 * x;
        return static_cast<int16_t>(y < -32768.0 ? -32768.0 : y > 32767.0 ? 32767.0 : y);
    };
    if (kind == "s16le") {
        for (size_t i = 0; i + 1 < raw.size(); i += 2)
            out.push_back(static_cast<int16_t>(raw[i] | raw[i + 1] << 8));
    } else if (kind == "s32le") {
        for (size_t i = 0; i + 3 < raw.size(); i += 4) {
            int32_t x;
            std::memcpy(&x, &raw[i], 4);
            // Rounds to nearest with halves going up: 0x8000 gives 1 and 0x7FFF gives 0. Shifting
            // by 15 first leaves room for the added 1, and 0x7FFFFFFF would come out as 32768
            // without the min.
            out.push_back(static_cast<int16_t>(std::min(((x >> 15) + 1) >> 1, 32767)));
        }
    } else if (kind == "f32le") {
        for (size_t i = 0; i + 3 < raw.size(); i += 4) {
            float x;
            std::memcpy(&x, &raw[i], 4);
            out.push_back(narrow_float(x));
        }
    } else {
        for (size_t i = 0; i + 7 < raw.size(); i += 8) {
            double x;
            std::memcpy(&x, &raw[i], 8);
            // The step through float matters: a double just below a 16-bit step can round up to
            // it, and the truncation would otherwise give one less.
            out.push_back(narrow_float(static_cast<float>(x)));
        }
    }
    return out;
}

// The container stage's view of the header.
void expect_container(const std::string& path, bool is_caf, const interop_case& c, int64_t frames)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    auto stream = std::make_unique<file_byte_source>(file, true);
    std::unique_ptr<sample_source> container;
    if (is_caf) {
        auto caf = std::make_unique<caf_source>(std::move(stream), caf_tag_callback{});
        int64_t data_length = 0;
        ASSERT_EQ(caf->parse_caf_header(data_length), 0);
        // Parsing only reports the data length; it has to be handed back before length() can be
        // compared with the frame count.
        caf->set_length(data_length);
        container = std::move(caf);
    } else {
        auto wave = std::make_unique<wave_source>(std::move(stream), false);
        uint64_t data_length = 0;
        ASSERT_EQ(wave->parse_wave_header(data_length), 0);
        wave->set_length(data_length);
        container = std::move(wave);
    }
    EXPECT_EQ(container->format().sample_type, c.sample_type);
    EXPECT_EQ(container->format().bits_per_channel, c.bits);
    EXPECT_EQ(container->format().channels_per_frame, c.channels);
    EXPECT_EQ(container->format().channel_mask, c.mask);
    EXPECT_EQ(container->length(), frames);
    // The container holds the stream that reads from this FILE, so it goes first.
    container.reset();
    std::fclose(file);
}

void expect_read_as_ffmpeg_decodes(std::span<const interop_case> cases, const char* extension)
{
    if (!run("ffmpeg -version"))
        GTEST_SKIP() << "ffmpeg is not available";
    const bool is_caf = std::string(extension) == ".caf";
    std::string dir = wav_fixture::make_temp_dir(TAMBERLO_TEST_TMP, "input-ffmpeg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string wav = dir + "/" + c.name + extension;
        std::string ref = dir + "/" + c.name + ".raw";
        // The quotes keep the shell from taking the | and parentheses of the graph as its own
        // syntax.
        ASSERT_TRUE(run(std::string("ffmpeg -nostdin -y -f lavfi -i '") + c.source + "' " + c.encode + " " + wav));
        ASSERT_TRUE(run(std::string("ffmpeg -nostdin -y -i ") + wav + " -f " + c.reference + " -c:a pcm_" +
                        c.reference + " " + ref));
        auto expected = expected_s16(read_all(ref), c.reference);
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(expected.size() % c.channels, 0u);
        // The count comes from ffmpeg's decode, not from the d= option: 86400 samples in 6
        // channels, for instance, are 14400 frames.
        int64_t frames = static_cast<int64_t>(expected.size() / c.channels);

        expect_container(wav, is_caf, c, frames);

        // The whole chain: lead-in, the real frames, tail.
        input_settings options;
        options.name = wav;
        opened_input input = open_input(options);
        auto chain = std::move(input.chain);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->length(), frames);
        EXPECT_EQ(chain->format().channels_per_frame, c.channels);
        EXPECT_EQ(chain->format().channel_mask, c.mask);
        auto out = drain<int16_t>(*chain, 1024);
        ASSERT_EQ(out.samples.size(), (2 * 1024 + static_cast<size_t>(frames)) * c.channels);
        // Skips the 1024 lead-in frames, which are 6144 samples at 6 channels. The size check
        // above keeps both ends of this range inside out.samples.
        std::vector<int16_t> real(out.samples.begin() + 1024 * c.channels,
                                  out.samples.begin() + 1024 * c.channels + static_cast<ptrdiff_t>(expected.size()));
        size_t mismatches = 0, first = 0;
        // The counter is bumped only where samples differ, so its old value is 0 just once and
        // first keeps the earliest mismatch.
        for (size_t i = 0; i < real.size(); ++i)
            if (real[i] != expected[i] && mismatches++ == 0)
                first = i;
        EXPECT_EQ(mismatches, 0u) << "first at sample " << first << ": " << real[first] << " vs " << expected[first];
        // Lead-in and tail were delivered too, yet position() counts the real frames alone, as
        // length() does.
        EXPECT_EQ(chain->position(), frames);
        chain.reset();
        std::fclose(input.file);
    }
    std::filesystem::remove_all(dir);
}

TEST(FfmpegInterop, FilesWrittenByFfmpegReadAsFfmpegDecodesThem)
{
    expect_read_as_ffmpeg_decodes(CASES, ".wav");
}

TEST(FfmpegInterop, CafFilesWrittenByFfmpegReadAsFfmpegDecodesThem)
{
    expect_read_as_ffmpeg_decodes(CAF_CASES, ".caf");
}

} // namespace
