// Files written from real AAC frames must play in an independent reader.
#include <gtest/gtest.h>

#include <fdk-aac/aacenc_lib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mp4/m4a_writer.hpp"
#include "writer_fixture.hpp"

namespace {

// The object owns the stream: the constructor opens it and the destructor closes it. Buffered
// bytes may reach the file only at that close, so other programs must wait for it. After a failed
// open file_ is null, and is_open() must be checked before any transfer.
class file_io final : public m4a_io {
public:
    explicit file_io(const std::string& path) : file_(std::fopen(path.c_str(), "w+b")) {}
    ~file_io() override
    {
        if (file_)
            std::fclose(file_);
    }
    bool is_open() const { return file_ != nullptr; }

    int64_t read(void* buffer, uint32_t nbytes) override
    {
        // A short count can mean end of file or failure, and ferror tells them apart: end of file
        // returns the bytes read, or 0, and an error returns -1.
        size_t n = std::fread(buffer, 1, nbytes, file_);
        return std::ferror(file_) ? -1 : int64_t(n);
    }
    int write(const void* buffer, uint32_t nbytes) override
    {
        return std::fwrite(buffer, 1, nbytes, file_) == nbytes ? 0 : -1;
    }
    int seek(int64_t offset, int origin) override
    {
        return fseeko(file_, off_t(offset), origin == 0 ? SEEK_SET : origin);
    }
    int64_t tell() override { return int64_t(ftello(file_)); }

private:
    std::FILE* file_;
};

// Holds what write_m4a() needs to describe the stream. The three lengths count samples per
// channel, so they can be added and subtracted directly.
struct encoded_tone {
    std::vector<uint8_t> config;
    std::vector<std::vector<uint8_t>> frames;
    uint32_t frame_length = 0;
    uint32_t delay = 0;
    uint32_t input_frames = 0;
};

// Half a second of a 440 Hz / 660 Hz stereo tone, AAC LC, raw frames.
encoded_tone encode_tone()
{
    encoded_tone tone;
    HANDLE_AACENCODER encoder = nullptr;
    EXPECT_EQ(aacEncOpen(&encoder, 0, 2), AACENC_OK);
    EXPECT_EQ(aacEncoder_SetParam(encoder, AACENC_AOT, 2), AACENC_OK);
    EXPECT_EQ(aacEncoder_SetParam(encoder, AACENC_SAMPLERATE, 44100), AACENC_OK);
    EXPECT_EQ(aacEncoder_SetParam(encoder, AACENC_CHANNELMODE, MODE_2), AACENC_OK);
    // Transport type 0 gives raw access units without ADTS headers, so the format is known only
    // from the config bytes.
    EXPECT_EQ(aacEncoder_SetParam(encoder, AACENC_TRANSMUX, 0), AACENC_OK);
    EXPECT_EQ(aacEncoder_SetParam(encoder, AACENC_BITRATE, 128000), AACENC_OK);
    // With null arguments the call encodes nothing but applies the parameters set above. It must
    // come before aacEncInfo(), which reports the resulting setup.
    EXPECT_EQ(aacEncEncode(encoder, nullptr, nullptr, nullptr, nullptr), AACENC_OK);
    AACENC_InfoStruct info{};
    EXPECT_EQ(aacEncInfo(encoder, &info), AACENC_OK);
    tone.config.assign(info.confBuf, info.confBuf + info.confSize);
    tone.frame_length = info.frameLength;
    tone.delay = info.nDelay;

    tone.input_frames = 22050;
    std::vector<INT_PCM> pcm(size_t(tone.input_frames) * 2);
    for (uint32_t i = 0; i < tone.input_frames; ++i) {
        pcm[2 * i] = INT_PCM(8000 * std::sin(2 * M_PI * 440 * i / 44100.0));
        pcm[2 * i + 1] = INT_PCM(8000 * std::sin(2 * M_PI * 660 * i / 44100.0));
    }
    std::vector<uint8_t> out(8192);
    size_t consumed = 0;
    for (;;) {
        const int remaining = int(pcm.size() - consumed);
        void* in_ptr = pcm.data() + consumed;
        INT in_id = IN_AUDIO_DATA, in_size = remaining * int(sizeof(INT_PCM)),
            in_el = sizeof(INT_PCM);
        AACENC_BufDesc in_desc{1, &in_ptr, &in_id, &in_size, &in_el};
        void* out_ptr = out.data();
        INT out_id = OUT_BITSTREAM_DATA, out_size = INT(out.size()), out_el = 1;
        AACENC_BufDesc out_desc{1, &out_ptr, &out_id, &out_size, &out_el};
        // A count of -1 says that the input has ended. The encoder then hands out the frames held
        // back by its delay and finally returns AACENC_ENCODE_EOF, the normal way out of this
        // loop.
        AACENC_InArgs in_args{remaining > 0 ? remaining : -1, 0};
        AACENC_OutArgs out_args{};
        AACENC_ERROR err = aacEncEncode(encoder, &in_desc, &out_desc, &in_args, &out_args);
        if (err == AACENC_ENCODE_EOF)
            break;
        EXPECT_EQ(err, AACENC_OK);
        if (err != AACENC_OK)
            break;
        consumed += size_t(out_args.numInSamples);
        // A call can take input without completing a frame, and no empty frame may be stored for
        // it.
        if (out_args.numOutBytes > 0)
            tone.frames.emplace_back(out.begin(), out.begin() + out_args.numOutBytes);
    }
    aacEncClose(&encoder);
    return tone;
}

// Runs a command and returns its standard output and error together, and
// its exit status.
std::pair<int, std::string> run(const std::string& command)
{
    std::pair<int, std::string> result{-1, {}};
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.second.append(buffer, n);
    // This is a wait status, not a bare exit code: on Linux a command that exits with 1 gives 256.
    // Zero still means success.
    result.first = pclose(pipe);
    return result;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string write_m4a(const encoded_tone& tone, const std::string& path, bool relocate)
{
    {
        // The inner block ends the lives of writer and then io, so the file is closed before the
        // caller passes its path to another program.
        file_io io(path);
        EXPECT_TRUE(io.is_open()) << path;
        if (!io.is_open())
            return path;
        auto writer = m4a_writer::create(io, 44100);
        writer->set_creation_time(FIXED_TIME);
        writer->tracks[0].channel_count = 2;
        writer->set_decoder_config(tone.config);
        writer->tracks[0].frame_duration = tone.frame_length;
        writer->flags = M4A_FLAG_ITUNSMPB | M4A_FLAG_EDIT_LIST;
        writer->begin();
        for (const auto& frame : tone.frames)
            EXPECT_EQ(writer->write_sample(frame), 0);
        const uint32_t total = uint32_t(tone.frames.size()) * tone.frame_length;
        // The padding is what the encoder added after the input. With 24 frames of 1024 and a
        // delay of 2048 it is 24576 - 2048 - 22050 = 478. The values are unsigned, so the frames
        // must cover delay and input together.
        writer->set_gapless(tone.delay, total - tone.delay - tone.input_frames);
        writer->add_text_item(0xA96E616D, "tone");
        EXPECT_EQ(writer->finalize(relocate), 0);
    }
    return path;
}

TEST(Playback, FfmpegReadsPlainAndRelocatedFilesAlike)
{
    const encoded_tone tone = encode_tone();
    ASSERT_EQ(tone.config.size(), 2u);
    ASSERT_GT(tone.frames.size(), 20u);
    const std::string dir = TAMBERLO_TEST_TMP;
    std::string pcm[2];
    for (bool relocate : {false, true}) {
        const std::string name = dir + (relocate ? "/tone_moov_first" : "/tone_plain");
        const std::string m4a = write_m4a(tone, name + ".m4a", relocate);

        auto [probe_status, probe] =
            run("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels"
                " -of default=noprint_wrappers=1 '" + m4a + "'");
        EXPECT_EQ(probe_status, 0) << probe;
        EXPECT_EQ(probe, "codec_name=aac\nsample_rate=44100\nchannels=2\n") << m4a;

        auto [decode_status, messages] =
            run("ffmpeg -nostdin -v error -xerror -i '" + m4a + "' -f s16le -y '" + name + ".pcm'");
        EXPECT_EQ(decode_status, 0) << messages;
        EXPECT_EQ(messages, "") << m4a;
        pcm[relocate] = read_file(name + ".pcm");
    }
    // Half the input at 4 bytes per stereo pair, 44100 bytes, is the floor. Without it two empty
    // decodes would compare equal below.
    EXPECT_GT(pcm[0].size(), 22050u * 4 / 2);
    // Comparing inside EXPECT_TRUE keeps a mismatch from dumping the raw PCM into the log.
    EXPECT_TRUE(pcm[0] == pcm[1]) << "decoded sizes " << pcm[0].size() << " and " << pcm[1].size();
}

}  // namespace
