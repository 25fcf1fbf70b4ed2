/*
 * Opens small AIFF, CAF, WAV and raw PCM inputs through open_input and checks the refusal text,
 * the format and length of the returned chain, its 16-bit frames and the tags collected on the
 * way. The fixture writes files to a temporary directory, passes one shared option block and keeps
 * the returned FILE, which the chain reads while it is drained. Options stay set between opens of
 * one test, and a test that opens several files closes each itself. Drained audio sits between two
 * extra blocks, each one request long, so the expected sample offsets skip the first block.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "input/open_input.hpp"
#include "input/raw_format.hpp"
#include "input_test_support.hpp"
#include "support/aiff_fixture.hpp"
#include "support/caf_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace {

namespace wf = wav_fixture;
namespace af = aiff_fixture;
namespace caf = caf_fixture;
using bytes = std::vector<uint8_t>;

class OpenInput : public ::testing::Test {
protected:
    void SetUp() override { dir_ = wf::make_temp_dir(TAMBERLO_TEST_TMP, "open-input"); }
    void TearDown() override
    {
        // Standard input belongs to the process, so it stays open for later tests. A test that has
        // closed the file itself must leave null here, or it would be closed twice.
        if (input_file_ && input_file_ != stdin)
            std::fclose(input_file_);
        std::filesystem::remove_all(dir_);
    }

    std::string file(const std::string& name, const bytes& contents)
    {
        std::string path = dir_ + "/" + name;
        wf::write_file(path, contents);
        return path;
    }

    // open_input on path; err receives what it printed.
    std::unique_ptr<sample_source> open(const std::string& path, std::string* err = nullptr)
    {
        // Only the name changes here. Raw settings, tag pointers and ignore_length from an earlier
        // call in the same test still apply.
        options_.name = path;
        testing::internal::CaptureStderr();
        opened_input input = open_input(options_);
        // Overwrites the previous handle without closing it, so a test must close that file before
        // it opens another. The handle is kept even when the chain is null, because a refused file
        // can still be open.
        input_file_ = input.file;
        auto chain = std::move(input.chain);
        std::string printed = testing::internal::GetCapturedStderr();
        if (err)
            *err = printed;
        return chain;
    }

    // Switches the fixture to headerless input for each later open in the test; nothing here turns
    // is_raw off again.
    void raw(const char* spec, uint32_t channels = 2, uint32_t rate = 44100)
    {
        options_.is_raw = 1;
        options_.raw_format = spec;
        options_.raw_channels = channels;
        options_.raw_rate = rate;
    }

    // Mono float samples with one over: 1.5 between two 0.5s.
    static constexpr float OVER[] = {-0.25f, 0.5f, 1.5f, 0.5f, -0.25f};

    // The chain's frames for OVER after the 8-frame lead-in: the over is
    // limited to full scale and the half wave around it shaped.
    static void expect_soft_clipped_over(sample_source& chain)
    {
        // Five frames arrive between the lead-in block and the closing block, both 8 frames long;
        // the final 0 is the end of the input.
        auto out = drain<int16_t>(chain, 8);
        ASSERT_EQ(out.results, (std::vector<int64_t>{8, 5, 8, 0}));
        // Peak 1.5 gives the factor (1.5 - 1) / 1.5^2 = 0.5 / 2.25, about 0.2222. For x = 0.5 the
        // result is 0.5 - 0.2222 * 0.25 = 0.4444, which scales to 14563.6 and is cut to 14563.
        float shaped = 0.5f + 0.5f * (0.5f * (-0.5f / 2.25f));
        // The cast truncates toward zero and has no limit of its own, so it suits only values
        // below full scale; the peak is written out as 32767.
        auto narrow = [](float x) { return static_cast<int16_t>(32768.0 * x); };
        EXPECT_EQ(std::vector<int16_t>(out.samples.begin() + 8, out.samples.begin() + 13),
                  (std::vector<int16_t>{-8192, narrow(shaped), 32767, narrow(shaped), -8192}));
    }

    std::string dir_;
    input_settings options_;
    FILE* input_file_ = nullptr;
};

// One row of the spec table. The type and width are compared only for accepted specs, so the zeros
// in refused rows carry no meaning.
struct raw_spec_case {
    const char* spec;
    bool valid;
    uint32_t sample_type;
    uint8_t bits;
};

// The rows show the grammar: a letter S, U or F in either case, a width, then an optional L or B.
// Without an order letter the result is little-endian. Integer widths of 8 and 32 pass while 7 and
// 33 fail, and the float rows pass only at 32 and 64.
TEST(RawFormat, SpecsAcceptedAndRefused)
{
    const raw_spec_case cases[] = {
        {"S16L", true, PCM_SINT, 16},
        {"u16b", true, PCM_UINT | PCM_BIG_ENDIAN, 16},
        {"U16B", true, PCM_UINT | PCM_BIG_ENDIAN, 16},
        {"S24", true, PCM_SINT, 24},
        {"S20L", true, PCM_SINT, 20},
        {"s8b", true, PCM_SINT | PCM_BIG_ENDIAN, 8},
        {"U32l", true, PCM_UINT, 32},
        {"F32B", true, PCM_FLOAT | PCM_BIG_ENDIAN, 32},
        {"f64", true, PCM_FLOAT, 64},
        {"S 16L", true, PCM_SINT, 16},       // blanks before the number are skipped
        {"S16Lxyz", true, PCM_SINT, 16},     // the rest after the order is ignored
        {"F16L", false, 0, 0},
        {"F24L", false, 0, 0},
        {"S7L", false, 0, 0},
        {"S33L", false, 0, 0},
        {"X16L", false, 0, 0},
        {"S16X", false, 0, 0},
        {"S16 L", false, 0, 0},              // the order must follow the number
        {"S", false, 0, 0},
        {"", false, 0, 0},
        {"S-16L", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        sample_format format{};
        ASSERT_EQ(parse_raw_format(c.spec, format), c.valid);
        if (c.valid) {
            EXPECT_EQ(format.sample_type, c.sample_type);
            EXPECT_EQ(format.bits_per_channel, c.bits);
        }
    }
}

// Two messages are told apart. Input that is empty or starts with a byte belonging to no known
// container is called unsupported; once the first byte has matched a container, a later failure in
// its header is called broken / unsupported.
TEST_F(OpenInput, RefusalsAndTheirMessages)
{
    struct refusal {
        const char* name;
        bytes contents;
        const char* message;
    };
    const refusal cases[] = {
        {"empty", {}, "ERROR: unsupported input file\n"},
        {"other_first_byte", {'O', 'g', 'g', 'S', 0, 2, 0, 0}, "ERROR: unsupported input file\n"},
        {"f_but_not_aiff", {'F', 'O', 'R', 'M', 0, 0, 0, 4, '8', 'S', 'V', 'X'},
         "ERROR: broken / unsupported input file\n"},
        {"aiff_without_sound", af::builder().comm(af::comm(2, 16, 10)).build(),
         "ERROR: broken / unsupported input file\n"},
        {"aifc_alaw", af::builder("AIFC").comm(af::comm(1, 16, 2, 8000, "alaw")).ssnd(bytes(4)).build(),
         "ERROR: broken / unsupported input file\n"},
        {"caf_header_only", {'c', 'a', 'f', 'f', 0, 1, 0, 0}, "ERROR: broken / unsupported input file\n"},
        {"c_but_not_caff", {'c', 'a', 'f', ' ', 0, 1, 0, 0}, "ERROR: broken / unsupported input file\n"},
        {"caf_rate_nan", caf::builder().desc(caf::lpcm(2, std::nan(""), 16)).data(bytes(8)).build(),
         "ERROR: broken / unsupported input file\n"},
        {"r_but_not_riff", {'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'},
         "ERROR: broken / unsupported input file\n"},
        {"wave_without_data", wf::builder().fmt(wf::pcm(2, 44100, 16)).build(),
         "ERROR: broken / unsupported input file\n"},
        {"wave_64_channels", wf::builder().fmt(wf::pcm(64, 8000, 8)).data(bytes(64)).build(),
         "ERROR: broken / unsupported input file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(open(file(c.name, c.contents), &err), nullptr);
        EXPECT_EQ(err, c.message);
        // The refusal leaves the file open for the caller. Clearing the pointer after the close
        // keeps TearDown from closing it again.
        std::fclose(input_file_);
        input_file_ = nullptr;
    }
}

// Here the open itself fails, so the message carries the system's error text and the returned
// handle is null, leaving TearDown nothing to close.
TEST_F(OpenInput, MissingFileNamesTheFileAndTheReason)
{
    std::string path = dir_ + "/missing.wav";
    std::string err;
    EXPECT_EQ(open(path, &err), nullptr);
    EXPECT_EQ(err, "ERROR: " + path + ": No such file or directory\n");
    EXPECT_EQ(input_file_, nullptr);
}

// Bad specs, zero channels, a zero rate and oversized frames share one message. The last two rows
// both come to 256 bytes per frame, 64 * 4 and 32 * 8, one more than eight bits can hold.
TEST_F(OpenInput, RawSettingsThatCannotBeRead)
{
    struct refusal {
        const char* spec;
        uint32_t channels;
        uint32_t rate;
    };
    const refusal cases[] = {
        {"S7L", 2, 44100}, {"S16X", 2, 44100}, {"S16L", 0, 44100}, {"S16L", 2, 0},
        {"S16L", 256, 44100}, {"S32L", 64, 44100}, {"F64L", 32, 44100},
    };
    // The same 64 bytes serve all rows, so only the settings can cause the refusal.
    std::string path = file("raw.pcm", bytes(64));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + " " + std::to_string(c.channels) + " " + std::to_string(c.rate));
        raw(c.spec, c.channels, c.rate);
        std::string err;
        EXPECT_EQ(open(path, &err), nullptr);
        EXPECT_EQ(err, "ERROR: invalid raw-format spec\n");
        std::fclose(input_file_);
        input_file_ = nullptr;
    }
}

TEST_F(OpenInput, RawDefaultsOnADiskFile)
{
    // With 4 bytes per frame, 1003 bytes make 250 whole frames. The 3 bytes left over must not
    // show up in the length or in the output.
    bytes data(1003);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    raw("S16L");
    auto chain = open(file("raw.pcm", data));
    ASSERT_NE(chain, nullptr);
    const sample_format& f = chain->format();
    EXPECT_EQ(f.sample_type, PCM_SINT);
    EXPECT_EQ(f.bits_per_channel, 16);
    EXPECT_EQ(f.bytes_per_frame, 4);
    EXPECT_EQ(f.channels_per_frame, 2);
    EXPECT_EQ(f.sample_rate, 44100u);
    EXPECT_EQ(chain->length(), 250);
    auto out = drain<int16_t>(*chain, 256);
    ASSERT_EQ(out.results, (std::vector<int64_t>{256, 250, 256, 0}));
    // Skips the lead-in of 256 frames with two samples each, so index 512 is the first stored
    // sample.
    EXPECT_EQ(out.samples[2 * 256], 0x0100);  // bytes 00 01, little-endian
    // The position counts input frames only; neither the lead-in nor the closing block is
    // included.
    EXPECT_EQ(chain->position(), 250);
}

TEST_F(OpenInput, RawBigEndianUnsignedThroughTheChain)
{
    // One frame per value: 0x0000 -> -32768, 0x8000 -> 0, 0xFFFF -> 32767.
    raw("u16b", 1, 8000);
    auto chain = open(file("raw.pcm", {0x00, 0x00, 0x80, 0x00, 0xFF, 0xFF, 0x12, 0x34}));
    ASSERT_NE(chain, nullptr);
    auto out = drain<int16_t>(*chain, 16);
    ASSERT_EQ(out.results, (std::vector<int64_t>{16, 4, 16, 0}));
    // Mono input makes the lead-in 16 samples long. The last value is 4660 - 32768 = -28108, since
    // unsigned samples are shifted down by half their range.
    EXPECT_EQ(std::vector<int16_t>(out.samples.begin() + 16, out.samples.begin() + 20),
              (std::vector<int16_t>{-32768, 0, 32767, 0x1234 - 0x8000}));
}

// Integer WAV input is delivered as stored; float input passes the soft
// clipper, so a peak of 1.5 becomes full scale and its neighbours shrink.
TEST_F(OpenInput, FloatInputIsSoftClippedIntegerInputIsNot)
{
    bytes pcm;
    for (int16_t v : {int16_t{-7}, int16_t{32767}, int16_t{-32768}, int16_t{1234}})
        wf::put_le16(pcm, static_cast<uint16_t>(v));
    // The four values form two stereo frames and include both extremes, which would change if
    // integer input went through the clipper.
    auto chain = open(file("int.wav", wf::builder().fmt(wf::extensible(2, 48000, 16, 16, 0x3)).data(pcm).build()));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->format().channel_mask, 0x3u);
    EXPECT_EQ(chain->format().sample_rate, 48000u);
    auto out = drain<int16_t>(*chain, 8);
    ASSERT_EQ(out.results, (std::vector<int64_t>{8, 2, 8, 0}));
    EXPECT_EQ(std::vector<int16_t>(out.samples.begin() + 16, out.samples.begin() + 20),
              (std::vector<int16_t>{-7, 32767, -32768, 1234}));
    // The next open replaces the handle, so this file has to be closed first. The old chain is not
    // read after this point.
    std::fclose(input_file_);
    input_file_ = nullptr;

    bytes floats;
    for (float v : OVER)
        wf::put_le32(floats, std::bit_cast<uint32_t>(v));
    chain = open(file("float.wav", wf::builder().fmt(wf::ieee_float(1, 44100, 32)).data(floats).build()));
    ASSERT_NE(chain, nullptr);
    // The chain's format describes what it delivers, 16-bit integers in 2 bytes per mono frame,
    // not the 32-bit floats stored in the file.
    EXPECT_EQ(chain->format().sample_type, PCM_SINT);
    EXPECT_EQ(chain->format().bytes_per_frame, 2);
    expect_soft_clipped_over(*chain);
}

// AIFF keeps 8-bit samples signed, WAV unsigned: the same bytes are other
// values. Each integer layout reaches the same 16-bit frames; floats pass the
// soft clipper.
TEST_F(OpenInput, AiffLayoutsThroughTheChain)
{
    // Both lead and n count samples, not frames, so a stereo chain with a lead-in of 8 frames
    // needs a lead of 16.
    auto middle = [](const drained<int16_t>& out, size_t lead, size_t n) {
        return std::vector<int16_t>(out.samples.begin() + static_cast<ptrdiff_t>(lead),
                                    out.samples.begin() + static_cast<ptrdiff_t>(lead + n));
    };
    // Read as signed, the bytes are -128, 0, 127 and -1, and times 256 they give -32768, 0, 32512
    // and -256. Read as unsigned, 128 is subtracted first, so 0x80 becomes 0 and 0x00 becomes
    // -32768.
    const bytes eight = {0x80, 0x00, 0x7F, 0xFF};
    auto chain = open(file("s8.aiff", af::builder().comm(af::comm(1, 8, 4, 8000)).ssnd(eight).build()));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->format().channel_mask, 0u);
    auto out = drain<int16_t>(*chain, 8);
    ASSERT_EQ(out.results, (std::vector<int64_t>{8, 4, 8, 0}));
    EXPECT_EQ(middle(out, 8, 4), (std::vector<int16_t>{-32768, 0, 32512, -256}));
    // The pointer need not be cleared here because the next open overwrites it at once; only the
    // last close of the test has to reset it for TearDown.
    std::fclose(input_file_);
    chain = open(file("u8.wav", wf::builder().fmt(wf::pcm(1, 8000, 8)).data(eight).build()));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(middle(drain<int16_t>(*chain, 8), 8, 4), (std::vector<int16_t>{0, -32768, -256, 32512}));
    std::fclose(input_file_);

    const std::vector<int16_t> values = {-7, 32767, -32768, 0x1234};
    bytes be, le;
    for (int16_t v : values) {
        wf::put_be16(be, static_cast<uint16_t>(v));
        wf::put_le16(le, static_cast<uint16_t>(v));
    }
    // Plain AIFF and the twos type hold the big-endian bytes, sowt the little-endian ones. All
    // three must decode to the same values.
    const struct {
        const char* name;
        bytes file;
    } same[] = {
        {"aiff", af::builder().comm(af::comm(2, 16, 2)).ssnd(be).build()},
        {"aifc_twos", af::builder("AIFC").comm(af::comm(2, 16, 2, 44100, "twos")).ssnd(be).build()},
        {"aifc_sowt", af::builder("AIFC").comm(af::comm(2, 16, 2, 44100, "sowt")).ssnd(le).build()},
    };
    for (const auto& c : same) {
        SCOPED_TRACE(c.name);
        chain = open(file(c.name, c.file));
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->format().sample_type, PCM_SINT);
        EXPECT_EQ(middle(drain<int16_t>(*chain, 8), 16, 4), values);
        std::fclose(input_file_);
    }

    bytes floats;
    for (float v : {-0.25f, 0.5f})
        wf::put_be32(floats, std::bit_cast<uint32_t>(v));
    chain = open(file("f32.aifc", af::builder("AIFC").comm(af::comm(1, 32, 2, 44100, "fl32")).ssnd(floats).build()));
    ASSERT_NE(chain, nullptr);
    out = drain<int16_t>(*chain, 8);
    ASSERT_EQ(out.results, (std::vector<int64_t>{8, 2, 8, 0}));
    // Below the clipper's knee the values pass unchanged.
    EXPECT_EQ(middle(out, 8, 2), (std::vector<int16_t>{-8192, 16384}));
    std::fclose(input_file_);
    input_file_ = nullptr;
}

// The text chunks reach the settings' list through their mapper; without
// them the file still opens.
TEST_F(OpenInput, AiffTextChunksBecomeFileTags)
{
    // NAME and AUTH stand before the sound chunk and ANNO after it, so the last one can be found
    // only after the audio has been passed.
    bytes aiff = af::builder().text("NAME", "Song").text("AUTH", "Band")
                     .comm(af::comm(1, 16, 2)).ssnd(bytes(4)).text("ANNO", "Note").build();
    std::string path = file("tagged.aiff", aiff);
    // Opened first with neither mapper nor list set, to show that text chunks alone do not make
    // the open fail.
    ASSERT_NE(open(path), nullptr);
    std::fclose(input_file_);

    // Both objects are declared before the chain and so outlive it, which matters because draining
    // still adds tags.
    tag_mapper mapper;
    tag_list tags;
    options_.tag_mapper = &mapper;
    options_.file_tags = &tags;
    auto chain = open(path);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].fourcc, fourcc("\xA9nam"));
    EXPECT_EQ(tags[0].data, "Song");
    // The literal is split because A is a hex digit and would be taken into the \xA9 escape. The
    // same goes for the c of cmt, while the n of nam ends the escape by itself.
    EXPECT_EQ(tags[1].fourcc, fourcc("\xA9" "ART"));
    EXPECT_EQ(tags[1].data, "Band");
    // Reading to the end carries the reader past the sound data to the ANNO chunk, which adds the
    // third tag.
    drain<int16_t>(*chain, 1024);
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[2].fourcc, fourcc("\xA9" "cmt"));
    EXPECT_EQ(tags[2].data, "Note");
}

TEST_F(OpenInput, IgnoreLengthReachesTheReader)
{
    // The data chunk holds two samples and four more bytes follow it. With the length ignored,
    // those bytes count as two more samples, so the length is 4 and not 2.
    bytes wav = wf::builder().fmt(wf::pcm(1, 8000, 16)).data({1, 0, 2, 0}).raw({3, 0, 4, 0}).build();
    options_.ignore_length = 1;
    auto chain = open(file("short.wav", wav));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->length(), 4);
    auto out = drain<int16_t>(*chain, 8);
    EXPECT_EQ(out.results, (std::vector<int64_t>{8, 4, 8, 0}));
    EXPECT_EQ(std::vector<int16_t>(out.samples.begin() + 8, out.samples.begin() + 12),
              (std::vector<int16_t>{1, 2, 3, 4}));
}

// Big-endian samples in the layout's order (C, L, R) reach the top of the
// chain as L, R, C, and float CAF input is soft clipped like float WAV.
TEST_F(OpenInput, CafChannelsInSpeakerOrderAndFloatSoftClipped)
{
    // Two frames stored as C, L, R: 300, 100, 200 must come out as 100, 200, 300, and -3, -1, -2
    // as -1, -2, -3.
    bytes pcm;
    for (int16_t v : {int16_t{300}, int16_t{100}, int16_t{200}, int16_t{-3}, int16_t{-1}, int16_t{-2}})
        wf::put_be16(pcm, static_cast<uint16_t>(v));
    auto chain = open(file("lcr.caf", caf::builder().desc(caf::lpcm(3, 48000, 16, 0)).chan(0x720003).data(pcm).build()));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->format().channel_mask, 0x7u);
    EXPECT_EQ(chain->format().channels_per_frame, 3);
    EXPECT_EQ(chain->length(), 2);
    auto out = drain<int16_t>(*chain, 4);
    ASSERT_EQ(out.results, (std::vector<int64_t>{4, 2, 4, 0}));
    // The lead-in of 4 frames with three channels takes up 12 samples.
    EXPECT_EQ(std::vector<int16_t>(out.samples.begin() + 12, out.samples.begin() + 18),
              (std::vector<int16_t>{100, 200, 300, -1, -2, -3}));
    // The chain is released before the file it reads from is closed.
    chain.reset();
    std::fclose(input_file_);
    input_file_ = nullptr;

    bytes floats;
    for (float v : OVER)
        wf::put_be32(floats, std::bit_cast<uint32_t>(v));
    chain = open(file("float.caf", caf::builder().desc(caf::lpcm(1, 44100, 32, caf::FLAG_FLOAT)).data(floats).build()));
    ASSERT_NE(chain, nullptr);
    expect_soft_clipped_over(*chain);
}

// Info entries become tags of the file's list through the mapper: those
// before the audio while opening, those after it once the audio has been
// read; pending track numbers are sent at the end of every chunk.
TEST_F(OpenInput, CafInfoEntriesReachTheFileTagsThroughTheMapper)
{
    tag_mapper mapper;
    tag_list file_tags;
    options_.tag_mapper = &mapper;
    options_.file_tags = &file_tags;
    // Track Number and TrackTotal are placed on opposite sides of the audio, so the mapper has to
    // remember the number 3 from one chunk to the next.
    bytes caf_file = caf::builder()
                         .desc(caf::lpcm(1, 8000, 16))
                         .info({{"Title", "Song"}, {"Track Number", "3"}, {"encoder", "Lavf"}})
                         .data(bytes(8, 0))
                         .info({{"TrackTotal", "12"}, {"artist", "Band"}})
                         .build();
    // Turns each tag into "code=value" with the highest byte of the code first, so order and
    // content can be compared as one list of strings.
    auto listed = [&] {
        std::vector<std::string> out;
        for (size_t i = 0; i < file_tags.size(); ++i) {
            uint32_t code = file_tags[i].fourcc;
            out.push_back(std::string{char(code >> 24), char(code >> 16), char(code >> 8), char(code)} + "=" +
                          std::string(file_tags[i].data));
        }
        return out;
    };
    auto chain = open(file("tagged.caf", caf_file));
    ASSERT_NE(chain, nullptr);
    // The encoder entry yields no tag. The total is not known yet, so the track tag holds just the
    // number.
    EXPECT_EQ(listed(), (std::vector<std::string>{"\xA9nam=Song", "trkn=3"}));
    auto out = drain<int16_t>(*chain, 4096);
    EXPECT_EQ(out.results.back(), 0);
    // The combined 3/12 is appended as a new entry and the earlier trkn=3 stays. It follows the
    // artist although TrackTotal came first in the chunk, because track numbers wait for the
    // chunk's end.
    EXPECT_EQ(listed(), (std::vector<std::string>{"\xA9nam=Song", "trkn=3", "\xA9" "ART=Band", "trkn=3/12"}));
}

// 64-bit integers pass the header but have no conversion: the chain sees the
// end of the input at once.
TEST_F(OpenInput, UnconvertibleLayoutEndsTheInput)
{
    auto chain = open(file("s64.wav", wf::builder().fmt(wf::pcm(1, 8000, 64)).data(bytes(80, 0x11)).build()));
    ASSERT_NE(chain, nullptr);
    // The length comes from the header alone: 80 bytes at 8 per frame are 10 frames, although none
    // of them can be delivered.
    EXPECT_EQ(chain->length(), 10);
    auto out = drain<int16_t>(*chain, 16);
    // Only the lead-in and the closing block appear, with no audio between them.
    EXPECT_EQ(out.results, (std::vector<int64_t>{16, 16, 0}));
}

// "-" reads standard input; a pipe has no seek, so a header without a usable
// size leaves the length unknown.
TEST_F(OpenInput, StandardInputPipe)
{
    bytes pcm(4000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<uint8_t>(i * 13);
    // The LIST chunk before the format has to be skipped by reading, as a pipe cannot seek, and
    // its odd size of 9001 also calls for a pad byte. The data chunk has 4000 bytes behind a
    // declared size of 0.
    bytes wav = wf::builder().chunk("LIST", bytes(9001, 1)).fmt(wf::pcm(2, 44100, 16)).data(pcm, 0).build();

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Keeps a second descriptor for the real standard input so that it can be put back after the
    // test.
    int saved = dup(0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);
    // Clears an end-of-file or error mark left on stdin by earlier use, which could otherwise stop
    // reads from the new descriptor.
    std::clearerr(stdin);
    // The more than 13000 bytes are written from a second thread, since a full pipe blocks its
    // writer until someone reads. Pieces of at most 777 bytes make chunk headers and frames
    // straddle writes.
    std::thread writer([&] {
        size_t done = 0;
        while (done < wav.size()) {
            ssize_t n = write(fds[1], wav.data() + done, std::min<size_t>(wav.size() - done, 777));
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // With the length unknown, the end of the pipe is the only end of input. The reader would
        // wait forever if this descriptor stayed open.
        close(fds[1]);
    });

    auto chain = open("-");
    // Checks up to the join are non-fatal, because leaving the test with the thread still joinable
    // would terminate the program.
    EXPECT_EQ(input_file_, stdin);
    std::vector<int16_t> real;
    if (chain) {
        EXPECT_EQ(chain->length(), PCM_LENGTH_UNKNOWN);
        auto out = drain<int16_t>(*chain, 512);
        // The 4000 bytes are 1000 stereo frames, delivered as 512 and 488 between the two extra
        // blocks.
        EXPECT_EQ(out.results, (std::vector<int64_t>{512, 512, 488, 512, 0}));
        real.assign(out.samples.begin() + 1024, out.samples.begin() + 1024 + 2000);
    }
    writer.join();
    chain.reset();
    // Puts the real standard input back before the fatal checks below, which may leave the test
    // early.
    dup2(saved, 0);
    close(saved);
    std::clearerr(stdin);
    input_file_ = nullptr;

    ASSERT_EQ(real.size(), 2000u);
    // Rebuilds each sample from its low and high byte. The cast to unsigned keeps negative samples
    // comparable with that sum.
    for (size_t i = 0; i < real.size(); ++i)
        ASSERT_EQ(static_cast<uint16_t>(real[i]), pcm[2 * i] | pcm[2 * i + 1] << 8) << "sample " << i;
}

} // namespace
