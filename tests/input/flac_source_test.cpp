// The FLAC reader on streams made by the flac tools: the words it hands the
// unpacker, its format and length, the tags and cover it finds, and how it
// ends on broken and truncated streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "input/flac_source.hpp"
#include "input/open_input.hpp"
#include "input_test_support.hpp"
#include "support/flac_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace {

namespace ff = flac_fixture;
using bytes = std::vector<uint8_t>;

// Each test gets a temporary directory of its own, so file names need to be unique only within one
// test. Locals of a test body are destroyed before TearDown, so files they hold are closed before
// the directory goes.
class FlacSource : public ::testing::Test {
protected:
    void SetUp() override { dir_ = wav_fixture::make_temp_dir(TAMBERLO_TEST_TMP, "flac-source"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A FLAC file of the audio made by flac from a WAV file.
    std::string make_flac(const std::string& name, const ff::audio& pcm, uint32_t wav_mask = 0,
                          const std::vector<std::string>& args = {})
    {
        std::string wav = path(name + ".wav"), flac = path(name + ".flac");
        ff::write_file(wav, ff::wav_image(pcm, wav_mask));
        // The tool helpers return a failure text, or nothing on success. EXPECT is used because
        // ASSERT can't return from a function with a result; a test therefore goes on after a
        // failed encode and fails again when it uses the file.
        auto failure = ff::encode_file(wav, flac, args);
        EXPECT_FALSE(failure) << *failure;
        return flac;
    }

    void metaflac(const std::vector<std::string>& args, const std::string& file)
    {
        std::vector<std::string> argv = {"metaflac"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(file);
        auto failure = ff::run_tool(argv);
        EXPECT_FALSE(failure) << *failure;
    }

    std::string dir_;
};

// Opens a flac_source directly, without the rest of the chain, and gives null when open() reports
// anything but ok. A small max_read caps each read, so the reader has to gather its input from
// many short pieces; with seekable off, seeks are refused as well.
std::unique_ptr<flac_source> open_bytes(const bytes& data, bool seekable, uint32_t max_read = UINT32_MAX)
{
    memory_byte_source::options opts;
    opts.seekable = seekable;
    opts.max_read = max_read;
    auto source = std::make_unique<flac_source>(std::make_unique<memory_byte_source>(data, opts), "in.flac");
    if (source->open() != flac_source::open_result::ok)
        return nullptr;
    return source;
}

// What the unpacker must get for the audio: each sample at the top of a word.
std::vector<int32_t> expected_words(const ff::audio& pcm)
{
    std::vector<int32_t> words;
    // The shift is done unsigned so that negative samples keep their bit pattern: 16-bit -2
    // becomes 0xFFFE0000. An 8-bit 5 becomes 0x05000000, and 32-bit samples are shifted by 0.
    for (int32_t s : pcm.samples)
        words.push_back(int32_t(uint32_t(s) << (32 - pcm.bits)));
    return words;
}

struct layout_case {
    const char* name;
    int channels;
    int bits;
    int rate;
    // Passed on only for rows encoded from a WAV file; encode_piped takes no options, so they
    // would have no effect on a piped row.
    std::vector<std::string> flac_args;
    bool piped;  // written by flac to standard output from raw samples
    // No row gives flac a mask of its own, so the expected value follows from the channel count
    // alone.
    uint32_t mask;
};

TEST_F(FlacSource, DeliversEveryDepthAndLayoutAsTopAlignedWords)
{
    const layout_case cases[] = {
        {"s8_mono", 1, 8, 8000, {}, false, 0x4},
        {"s16_stereo", 2, 16, 44100, {}, false, 0x3},
        {"s16_stereo_no_seektable", 2, 16, 44100, {"--no-seektable", "--no-padding"}, false, 0x3},
        {"s16_stereo_piped", 2, 16, 44100, {}, true, 0x3},
        {"s24_stereo", 2, 24, 96000, {}, false, 0x3},
        {"s24_mono_piped", 1, 24, 48000, {}, true, 0x4},
        {"s32_stereo", 2, 32, 48000, {}, false, 0x3},
        {"s16_3ch", 3, 16, 44100, {}, true, 0x7},
        {"s16_5_1", 6, 16, 48000, {}, true, 0x3F},
        {"s24_5_1", 6, 24, 48000, {}, true, 0x3F},
        {"s16_7_1", 8, 16, 48000, {}, true, 0x63F},
        {"s16_odd_blocks", 2, 16, 44100, {"--blocksize=1000"}, false, 0x3},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        // 9000 frames are read 1024 at a time, so the reads don't line up with the 1000-frame
        // blocks of the last row and have to cross block edges.
        const ff::audio pcm = ff::make_audio(c.rate, c.channels, c.bits, 9000);
        std::string flac = path(std::string(c.name) + ".flac");
        if (c.piped) {
            auto failure = ff::encode_piped(pcm, flac);
            ASSERT_FALSE(failure) << *failure;
        } else {
            flac = make_flac(c.name, pcm, 0, c.flac_args);
        }
        const bytes data = ff::read_file(flac);
        const std::vector<int32_t> expected = expected_words(pcm);

        // A file, and a pipe that hands over a few hundred bytes at a time.
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(seekable ? "seekable" : "pipe");
            auto source = open_bytes(data, seekable, seekable ? UINT32_MAX : 333);
            ASSERT_NE(source, nullptr);
            const sample_format& f = source->format();
            EXPECT_EQ(f.sample_type, PCM_SINT);
            EXPECT_EQ(f.sample_rate, uint32_t(c.rate));
            EXPECT_EQ(f.bits_per_channel, c.bits);
            EXPECT_EQ(f.channels_per_frame, c.channels);
            // The frame size follows the 32-bit words delivered, while bits_per_channel keeps the
            // depth of the stream: 24-bit stereo has 8 bytes per frame, not 6.
            EXPECT_EQ(f.bytes_per_frame, 4 * c.channels);
            EXPECT_EQ(f.channel_mask, c.mask);
            // When flac writes to standard output it can't go back to fill in the total, so the
            // length stays unknown even if the result is later read from a seekable source.
            EXPECT_EQ(source->length(), c.piped ? PCM_LENGTH_UNKNOWN : pcm.frames());

            auto got = drain<int32_t>(*source, 1024);
            // drain keeps the call that ended the loop: 0 is a normal end, -1 an error.
            EXPECT_EQ(got.results.back(), 0);
            EXPECT_FALSE(source->failed());
            EXPECT_EQ(source->position(), pcm.frames());
            ASSERT_EQ(got.samples.size(), expected.size());
            EXPECT_TRUE(got.samples == expected);
        }
    }
}

TEST_F(FlacSource, ChannelMaskFromTheCommentOrFlacsAssignment)
{
    const ff::audio pcm = ff::make_audio(48000, 6, 16, 2000);
    // flac keeps a WAVE file's own mask as the comment.
    const std::string side = make_flac("side", pcm, 0x60F);
    struct mask_case {
        const char* name;
        // Null removes the tag flac wrote, a text replaces it, and a text with no characters
        // leaves it alone. The lower_case_key row is picked out by its name instead.
        const char* comment;  // nullptr: none
        uint32_t mask;
    };
    // 0x60F is 6 * 256 + 15 = 1551, so the hex and decimal rows must agree. Text that isn't a
    // number from start to end, even by one trailing space, is dropped as a whole and flac's own
    // 6-channel assignment, 0x3F, is used.
    const mask_case cases[] = {
        {"as_flac_wrote_it", "", 0x60F},
        {"none", nullptr, 0x3F},
        {"hex_lower", "0x60f", 0x60F},
        {"hex_upper_prefix", "0X0000060F", 0x60F},
        {"decimal", "1551", 0x60F},
        {"lower_case_key", "", 0x60F},
        {"not_a_number", "side", 0x3F},
        {"trailing_text", "0x60F ", 0x3F},
        {"bare_prefix", "0x", 0x3F},
    };
    for (const mask_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.name) + ".flac");
        // Each case edits a fresh copy, so no tag change carries over to the next one.
        std::filesystem::copy_file(side, file, std::filesystem::copy_options::overwrite_existing);
        if (std::string(c.name) == "lower_case_key")
            metaflac({"--remove-tag=WAVEFORMATEXTENSIBLE_CHANNEL_MASK",
                      "--set-tag=waveformatextensible_channel_mask=0x060f"},
                     file);
        else if (!c.comment || *c.comment)
            metaflac({"--remove-tag=WAVEFORMATEXTENSIBLE_CHANNEL_MASK"}, file);
        // --set-tag adds a value beside those already there, which is why the old tag had to be
        // removed first.
        if (c.comment && *c.comment)
            metaflac({std::string("--set-tag=WAVEFORMATEXTENSIBLE_CHANNEL_MASK=") + c.comment}, file);
        auto source = open_bytes(ff::read_file(file), true);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->format().channel_mask, c.mask);
    }
}

// The file's tags as open_input collects them.
struct collected {
    ~collected()
    {
        chain.reset();  // before the file it reads
        if (file)
            std::fclose(file);
    }
    FILE* file = nullptr;
    std::unique_ptr<sample_source> chain;
    tag_list tags;
    std::string err;
};

// Fills the caller's object in place: collected has its own destructor and a unique_ptr member, so
// it can be neither copied nor moved.
void open_with_tags(const std::string& file, collected& out)
{
    tag_mapper mapper;
    input_settings settings;
    settings.name = file;
    settings.tag_mapper = &mapper;
    settings.file_tags = &out.tags;
    // Only one stderr capture can be active at a time, so this one has to end before read_to_end
    // starts its own.
    testing::internal::CaptureStderr();
    opened_input input = open_input(settings);
    out.chain = std::move(input.chain);
    out.err = testing::internal::GetCapturedStderr();
    out.file = input.file;
}

// Keeps order and duplicates, so comparing the result with a one-element vector also proves that
// the tag occurs once.
std::vector<std::string> values_of(const tag_list& tags, uint32_t code)
{
    std::vector<std::string> values;
    for (size_t i = 0; i < tags.size(); ++i)
        if (tags[i].fourcc == code)
            values.emplace_back(tags[i].data);
    return values;
}

TEST_F(FlacSource, CommentsGoThroughTheMapperAndTheFrontCoverIsKept)
{
    const std::string flac = make_flac("tagged", ff::make_audio(44100, 2, 16, 3000));
    const std::string jpeg = path("front.jpg"), png = path("back.png");
    ASSERT_FALSE(ff::run_tool({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc=size=32x24:rate=1", "-frames:v", "1", jpeg}));
    ASSERT_FALSE(ff::run_tool({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc=size=16x16:rate=1", "-frames:v", "1", png}));
    // The back cover (type 4) goes in before the front cover (type 3), so picking by position
    // would give the wrong picture. ARTIST comes in both cases and once without a value; the
    // values must be joined in file order with the empty one left out.
    metaflac({"--set-tag=ARTIST=First", "--set-tag=TITLE=Song", "--set-tag=artist=Second",
              "--set-tag=TRACKNUMBER=3", "--set-tag=TRACKTOTAL=12", "--set-tag=DISCNUMBER=1",
              "--set-tag=DISCTOTAL=2", "--set-tag=ALBUM ARTIST=Band", "--set-tag=ENCODER=ignored",
              "--set-tag=ARTIST=", "--set-tag=ARTIST=Third",
              "--import-picture-from=4||||" + png, "--import-picture-from=3||||" + jpeg},
             flac);

    collected got;
    open_with_tags(flac, got);
    ASSERT_NE(got.chain, nullptr) << got.err;
    EXPECT_EQ(got.err, "");
    // The literal is split because a hex escape takes as many hex digits as follow, and the A of
    // ART is one. The n of nam isn't, so the next line needs no split.
    EXPECT_EQ(values_of(got.tags, fourcc("\xA9" "ART")), std::vector<std::string>{"First; Second; Third"});
    EXPECT_EQ(values_of(got.tags, fourcc("\xA9nam")), std::vector<std::string>{"Song"});
    EXPECT_EQ(values_of(got.tags, fourcc("aART")), std::vector<std::string>{"Band"});
    EXPECT_EQ(values_of(got.tags, fourcc("trkn")), std::vector<std::string>{"3/12"});
    EXPECT_EQ(values_of(got.tags, fourcc("disk")), std::vector<std::string>{"1/2"});
    const bytes front = ff::read_file(jpeg);
    EXPECT_EQ(values_of(got.tags, fourcc("covr")),
              std::vector<std::string>{std::string(front.begin(), front.end())});

    // Without a front cover the first picture is the one.
    metaflac({"--remove", "--block-type=PICTURE"}, flac);
    // Neither type 4 nor type 5 is a front cover, so file order decides and the PNG must win.
    metaflac({"--import-picture-from=4||||" + png, "--import-picture-from=5||||" + jpeg}, flac);
    collected first;
    open_with_tags(flac, first);
    const bytes back = ff::read_file(png);
    EXPECT_EQ(values_of(first.tags, fourcc("covr")),
              std::vector<std::string>{std::string(back.begin(), back.end())});
}

// The chain read to its end; err receives what was printed on the way.
int64_t read_to_end(sample_source& chain, std::string& err)
{
    testing::internal::CaptureStderr();
    std::vector<int16_t> buffer(size_t{1024} * chain.format().channels_per_frame);
    int64_t total = 0;
    // Stops on 0 and on an error alike, so callers must ask failed() which one it was. The total
    // counts each frame read() returns, lead-in and tail included.
    for (int64_t n; (n = chain.read(buffer.data(), 1024)) > 0;)
        total += n;
    err = testing::internal::GetCapturedStderr();
    return total;
}

TEST_F(FlacSource, BrokenStreams)
{
    const ff::audio pcm = ff::make_audio(44100, 2, 16, 20000);
    const std::string good = make_flac("good", pcm, 0, {"--no-padding"});
    const bytes data = ff::read_file(good);

    // A flipped byte in the middle of the audio: the frame's CRC or its
    // parse fails, and the run must end with an error, not a short file.
    bytes corrupt = data;
    corrupt[corrupt.size() / 2] ^= 0x5A;
    ff::write_file(path("corrupt.flac"), corrupt);
    collected broken;
    open_with_tags(path("corrupt.flac"), broken);
    // The metadata is intact, so the file has to open; the damage may only show while the audio is
    // read.
    ASSERT_NE(broken.chain, nullptr) << broken.err;
    std::string err;
    read_to_end(*broken.chain, err);
    EXPECT_TRUE(broken.chain->failed());
    // rfind with position 0 is a prefix test; the rest of the status name is left open.
    EXPECT_EQ(err.rfind("ERROR: " + path("corrupt.flac") + ": FLAC decoding failed: FLAC__STREAM_DECODER_", 0), 0u)
        << err;

    // A wrong MD5 signature (STREAMINFO's last 16 bytes) only warns, once
    // the whole stream is decoded.
    bytes wrong_md5 = data;
    // 4 signature bytes, a 4-byte block header and 34 bytes of STREAMINFO put the last MD5 byte at
    // index 41.
    wrong_md5[8 + 34 - 1] ^= 0x01;
    ff::write_file(path("md5.flac"), wrong_md5);
    collected md5;
    open_with_tags(path("md5.flac"), md5);
    ASSERT_NE(md5.chain, nullptr) << md5.err;
    read_to_end(*md5.chain, err);
    EXPECT_EQ(md5.chain->position(), pcm.frames());
    EXPECT_FALSE(md5.chain->failed());
    EXPECT_EQ(err, "WARNING: " + path("md5.flac") + ": decoded audio does not match the MD5 signature\n");

    // Refused before any audio.
    struct refusal {
        const char* name;
        bytes contents;
    };
    // The last row keeps 20 bytes: signature, block header and 12 of STREAMINFO's 34 bytes.
    const refusal refusals[] = {
        {"signature_only", {'f', 'L', 'a', 'C'}},
        {"not_the_signature", {'f', 'L', 'a', 'X', 0x80, 0, 0, 0x22}},
        {"lone_f", {'f'}},
        {"streaminfo_cut", bytes(data.begin(), data.begin() + 20)},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        ff::write_file(path(r.name), r.contents);
        collected refused;
        open_with_tags(path(r.name), refused);
        EXPECT_EQ(refused.chain, nullptr);
        EXPECT_EQ(refused.err, "ERROR: broken / unsupported input file\n");
    }
}

TEST_F(FlacSource, EveryPrefixIsRefusedOrReadWithinBounds)
{
    // Small blocks and a little metadata of each kind, so the cuts fall in
    // every part of the stream.
    const ff::audio pcm = ff::make_audio(8000, 1, 16, 1200);
    // 1200 samples in blocks of 192 make six full frames and one of 48.
    const std::string flac = make_flac("small", pcm, 0, {"--no-padding", "--blocksize=192"});
    const std::string picture = path("pic.png");
    ASSERT_FALSE(ff::run_tool({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "color=c=red:size=2x2", "-frames:v", "1", picture}));
    metaflac({"--set-tag=TITLE=Cut", "--import-picture-from=3||||" + picture}, flac);
    const bytes data = ff::read_file(flac);
    const std::vector<int32_t> expected = expected_words(pcm);

    // Past "fLaC" and every metadata block: where the first frame starts.
    size_t first_frame = 4;
    for (bool last = false; !last;) {
        // The top bit of a block's first byte marks the last block, and the next three bytes give
        // its length, high byte first. STREAMINFO's 34 moves the offset from 4 to 42. The flag is
        // read before the offset moves on, so the loop ends just past the last block.
        last = data.at(first_frame) & 0x80;
        first_frame += 4 + (size_t(data[first_frame + 1]) << 16 | size_t(data[first_frame + 2]) << 8 |
                            data[first_frame + 3]);
    }
    // Past the metadata a cut may open or be refused, and both pass. Without this count the test
    // would also pass if nothing ever opened.
    int opened = 0;
    for (size_t size = 0; size < data.size(); ++size) {
        for (bool seekable : {true, false}) {
            // Cut streams may print errors; they are captured and dropped on each pass.
            testing::internal::CaptureStderr();
            auto source = open_bytes(bytes(data.begin(), data.begin() + ptrdiff_t(size)), seekable);
            // Metadata cut short, inside a block or between two, is refused
            // before any audio is asked for.
            if (size < first_frame) {
                EXPECT_FALSE(source) << size << (seekable ? " (disk)" : " (pipe)");
            }
            if (source) {
                ++opened;
                // drain gives up after 100000 calls, so a reader that never reports an end can't
                // hang the test.
                auto got = drain<int32_t>(*source, 500);
                // Whatever was delivered is the start of the audio.
                ASSERT_LE(got.samples.size(), expected.size()) << size;
                // This std::equal has no end for the expected words, so the size check has to come
                // first.
                ASSERT_TRUE(std::equal(got.samples.begin(), got.samples.end(), expected.begin())) << size;
            }
            testing::internal::GetCapturedStderr();
        }
    }
    EXPECT_GT(opened, 0) << "the cuts after the metadata open";
}

} // namespace
