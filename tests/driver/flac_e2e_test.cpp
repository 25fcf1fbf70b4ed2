// FLAC input end to end: the same ADTS bytes as the same audio in WAV, from a
// file or a pipe; the file's tags and cover in the M4A, below JSON and the
// command line; a broken stream ends the run.

#include <fstream>
#include <sstream>

#include "e2e.hpp"
#include "support/flac_fixture.hpp"

namespace {

using namespace e2e;
namespace ff = flac_fixture;

// Built from the iterator pair, so zero bytes inside FLAC or AAC data survive; a C string
// constructor would stop at the first one.
std::string as_string(const ff::bytes& b)
{
    return std::string(b.begin(), b.end());
}

std::string slurp(const std::string& path)
{
    return as_string(ff::read_file(path));
}

// One row of the comparison table. The WAV and the FLAC of a row come from the same generated
// samples, so a difference in the AAC can only come from how the input was read.
struct adts_case {
    const char* name;
    int channels;
    int bits;
    int rate;
    uint32_t wav_mask;      // 0: plain PCM WAV
    bool piped_flac;        // made by flac on a pipe: no total samples
    bool drop_mask_comment; // FLAC without the comment flac wrote
    // Reaches only encode_file; a row with piped_flac set goes through encode_piped, which is not
    // given these arguments.
    std::vector<std::string> flac_args;
};

TEST(FlacInput, SameAdtsAsWavFromAFileOrAPipe)
{
    // The two masked rows set one bit per channel: 0x3F has six bits set, and 0x60F has four low
    // bits plus two higher ones, six again. The last row has neither a mask in the WAV nor a
    // comment in the FLAC, so both inputs must fall back to the same channel order.
    const adts_case cases[] = {
        {"s16_stereo", 2, 16, 44100, 0, false, false, {}},
        {"s16_stereo_no_total", 2, 16, 44100, 0, true, false, {}},
        {"s16_mono_no_seektable", 1, 16, 32000, 0, false, false, {"--no-seektable"}},
        {"s24_stereo", 2, 24, 48000, 0, false, false, {}},
        {"s24_mono_no_total", 1, 24, 48000, 0, true, false, {}},
        {"s16_5_1", 6, 16, 48000, 0x3F, false, false, {}},
        {"s24_5_1_side_mask_comment", 6, 24, 48000, 0x60F, false, false, {}},
        {"s16_5_1_no_comment", 6, 16, 48000, 0, false, true, {"--channel-map=none"}},
    };
    const std::string dir = scratch_dir();
    for (const adts_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = dir + "/" + c.name;
        // One and a half seconds in whole frames: 44100 * 3 / 2 = 66150, and 32000 gives 48000.
        const ff::audio pcm = ff::make_audio(c.rate, c.channels, c.bits, c.rate * 3 / 2);
        ff::write_file(base + ".wav", ff::wav_image(pcm, c.wav_mask));
        // Both helpers return something that tests true on failure and holds the message, hence
        // ASSERT_FALSE. The message is dereferenced only when the assertion fails.
        auto failure = c.piped_flac ? ff::encode_piped(pcm, base + ".flac")
                                    : ff::encode_file(base + ".wav", base + ".flac", c.flac_args);
        ASSERT_FALSE(failure) << *failure;
        if (c.drop_mask_comment) {
            ASSERT_FALSE(ff::run_tool({"metaflac", "--remove-tag=WAVEFORMATEXTENSIBLE_CHANNEL_MASK", base + ".flac"}));
        }

        // ADTS output keeps the comparison to the encoded audio, with no tag items in the way, and
        // -S keeps progress text out of the stderr check below.
        const std::vector<std::string> args = {"-S", "-f", "2", "-b", "96"};
        // Returns the output's bytes, which is why it uses EXPECT: gtest's ASSERT macros return
        // without a value and do not compile in a function that returns one.
        auto encode = [&](const std::string& input, const std::string& out, const process_input& in = {}) {
            std::vector<std::string> a = args;
            a.insert(a.end(), {"-o", out, input});
            process_result r = run_tamberlo(a, in);
            EXPECT_TRUE(r.exited_with(0)) << r.err;
            EXPECT_EQ(r.err, "");
            return slurp(out);
        };
        const std::string from_wav = encode(base + ".wav", base + ".wav.aac");
        const std::string from_file = encode(base + ".flac", base + ".flac.aac");
        const std::string from_pipe = encode("-", base + ".pipe.aac",
                                             process_input::from_bytes(as_string(ff::read_file(base + ".flac"))));
        // Two empty strings are equal, so without this check a run that wrote nothing for any
        // input would pass the comparisons.
        ASSERT_FALSE(from_wav.empty());
        // Compared inside EXPECT_TRUE so that a mismatch prints the short message instead of two
        // binary streams.
        EXPECT_TRUE(from_file == from_wav) << "FLAC file and WAV differ";
        EXPECT_TRUE(from_pipe == from_wav) << "FLAC pipe and WAV differ";
    }
}

// The M4A's items as mutagen sees them: one line per value, "key\tvalue",
// covers as "covr\t<image format>\t<hex bytes>".
std::string mutagen_view(const std::string& m4a)
{
    // The raw literal hands \t to Python as two characters, and Python turns it into a tab. Keys
    // starting with ---- are skipped, so freeform items such as iTunSMPB play no part in a
    // comparison of two views.
    const char* script = R"(
import sys, mutagen.mp4
tags = mutagen.mp4.MP4(sys.argv[1]).tags
for key, values in tags.items():
    for v in values:
        if key == 'covr':
            print('covr\t%d\t%s' % (v.imageformat, bytes(v).hex()))
        elif key == 'trkn' or key == 'disk':
            print('%s\t%d/%d' % (key, v[0], v[1]))
        elif not key.startswith('----'):
            print('%s\t%s' % (key, v))
)";
    // Debian's own interpreter, where python3-mutagen lives.
    const std::string python = exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    process_result r = run_process({python, "-c", script, m4a});
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    return r.out;
}

// Lower case, to match Python's bytes.hex(). The loop variable is unsigned because a negative char
// would give a negative index: 0xD8 must split into 13 and 8, "d8".
std::string hex(const std::string& bytes)
{
    std::ostringstream out;
    for (unsigned char b : bytes)
        out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    return out.str();
}

// Gives each test its own FLAC with a full set of tags and an embedded JPEG, plus a PNG that stays
// outside it. The assertions in SetUp matter: when one fails, gtest skips the test body, so a
// missing tool is reported here and not as a wrong tag.
class FlacTags : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = scratch_dir();
        const ff::audio pcm = ff::make_audio(44100, 2, 16, 44100);
        ff::write_file(dir_ + "/in.wav", ff::wav_image(pcm));
        flac_ = dir_ + "/in.flac";
        ASSERT_FALSE(ff::encode_file(dir_ + "/in.wav", flac_));
        jpeg_ = dir_ + "/front.jpg";
        png_ = dir_ + "/extra.png";
        // The covers differ in both format and content, so a test can tell which picture it found
        // and where.
        ASSERT_FALSE(ff::run_tool({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=48x32:rate=1", "-frames:v", "1", jpeg_}));
        ASSERT_FALSE(ff::run_tool({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=8x8:rate=1", "-frames:v", "1", png_}));
        // Edits the FLAC in place. ARTIST is set twice on purpose, and number and total are
        // separate comments, so the tests can check that they are merged. Picture type 3 is the
        // front cover; the empty fields are its description and dimensions.
        ASSERT_FALSE(ff::run_tool(
            {"metaflac", "--set-tag=TITLE=Flac Title", "--set-tag=ARTIST=Ann", "--set-tag=ARTIST=Bob",
             "--set-tag=ALBUM=Flac Album", "--set-tag=ALBUMARTIST=The Band", "--set-tag=DATE=1999",
             "--set-tag=GENRE=Jazz", "--set-tag=COMPOSER=Cole", "--set-tag=COMMENT=Live",
             "--set-tag=TRACKNUMBER=4", "--set-tag=TRACKTOTAL=9", "--set-tag=DISCNUMBER=2",
             "--set-tag=DISCTOTAL=3", "--import-picture-from=3|image/jpeg|||" + jpeg_, flac_}));
    }

    std::string dir_, flac_, jpeg_, png_;
};

TEST_F(FlacTags, FileTagsAndCoverReachTheM4a)
{
    const std::string out = dir_ + "/out.m4a";
    process_result run = run_tamberlo({"-S", "-b", "96", "-o", out, flac_});
    ASSERT_TRUE(run.exited_with(0)) << run.err;

    auto probe = ffprobe(out);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->tags["title"], "Flac Title");
    // Two ARTIST comments become one item, joined with "; " in file order.
    EXPECT_EQ(probe->tags["artist"], "Ann; Bob");
    EXPECT_EQ(probe->tags["album"], "Flac Album");
    EXPECT_EQ(probe->tags["album_artist"], "The Band");
    EXPECT_EQ(probe->tags["date"], "1999");
    EXPECT_EQ(probe->tags["genre"], "Jazz");
    EXPECT_EQ(probe->tags["composer"], "Cole");
    EXPECT_EQ(probe->tags["comment"], "Live");
    EXPECT_EQ(probe->tags["track"], "4/9");
    EXPECT_EQ(probe->tags["disc"], "2/3");

    // A second reader checks the stored items themselves. It prints the key's 0xA9 byte as UTF-8,
    // hence C2 A9 in the expected text.
    const std::string view = mutagen_view(out);
    EXPECT_NE(view.find("\xC2\xA9nam\tFlac Title\n"), std::string::npos) << view;
    // The literal is split because a hex escape takes in every hex digit that follows, and the A
    // of ART is one.
    EXPECT_NE(view.find("\xC2\xA9" "ART\tAnn; Bob\n"), std::string::npos) << view;
    EXPECT_NE(view.find("trkn\t4/9\n"), std::string::npos) << view;
    EXPECT_NE(view.find("disk\t2/3\n"), std::string::npos) << view;
    // JPEG is image format 13; the bytes are the file's, unchanged.
    EXPECT_NE(view.find("covr\t13\t" + hex(slurp(jpeg_)) + "\n"), std::string::npos) << view;

    // The same from a pipe.
    const std::string piped = dir_ + "/piped.m4a";
    run = run_tamberlo({"-S", "-b", "96", "-o", piped, "-"}, process_input::from_file(flac_));
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    // The input's name and the ability to seek must make no difference to the tags or the cover.
    EXPECT_EQ(mutagen_view(piped), view);
}

// Three layers meet here: the title is in all of them and the command line wins, the album is in
// the FLAC and the JSON and the JSON wins, and the artist is only in the FLAC and stays.
TEST_F(FlacTags, JsonAndCommandLineWinOverTheFile)
{
    const std::string json = dir_ + "/tags.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program opens it.
    std::ofstream(json) << R"({"title": "Json Title", "album": "Json Album"})";
    const std::string out = dir_ + "/out.m4a";
    process_result run = run_tamberlo({"-S", "-b", "96", "--tag-from-json", json, "--title", "Cli Title",
                                       "--tag-from-file", "covr:" + png_, "-o", out, flac_});
    ASSERT_TRUE(run.exited_with(0)) << run.err;

    auto probe = ffprobe(out);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->tags["title"], "Cli Title");
    EXPECT_EQ(probe->tags["album"], "Json Album");
    EXPECT_EQ(probe->tags["artist"], "Ann; Bob");

    // Covers add up: the file's first, then the command line's (PNG, 14).
    const std::string view = mutagen_view(out);
    const std::size_t front = view.find("covr\t13\t" + hex(slurp(jpeg_)) + "\n");
    const std::size_t extra = view.find("covr\t14\t" + hex(slurp(png_)) + "\n");
    ASSERT_NE(front, std::string::npos) << view;
    ASSERT_NE(extra, std::string::npos) << view;
    EXPECT_LT(front, extra);
}

TEST(FlacInput, BrokenStreamEndsTheRunAndABadSignatureWarns)
{
    const std::string dir = scratch_dir();
    const ff::audio pcm = ff::make_audio(44100, 2, 16, 44100 * 2);
    ff::write_file(dir + "/in.wav", ff::wav_image(pcm));
    ASSERT_FALSE(ff::encode_file(dir + "/in.wav", dir + "/good.flac"));
    const ff::bytes good = ff::read_file(dir + "/good.flac");

    ff::bytes corrupt = good;
    // Three quarters of the way in, so there is audio to decode before the damage. XOR with a
    // non-zero value is certain to change the byte.
    corrupt[corrupt.size() * 3 / 4] ^= 0xA5;
    ff::write_file(dir + "/corrupt.flac", corrupt);
    // Both output paths must behave alike: 0 is muxed into an M4A, 2 is written as a plain ADTS
    // stream.
    for (const char* format : {"0", "2"}) {
        SCOPED_TRACE(format);
        const std::string out = dir + "/corrupt." + format;
        process_result run = run_tamberlo({"-S", "-b", "96", "-f", format, "-o", out, dir + "/corrupt.flac"});
        EXPECT_TRUE(run.exited_with(2));
        // rfind with position 0 can match only at the start, so this is a prefix test. The
        // decoder's status name is left open after its common prefix.
        EXPECT_EQ(run.err.rfind("ERROR: " + dir + "/corrupt.flac: FLAC decoding failed: FLAC__STREAM_DECODER_", 0), 0u)
            << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(exists(out)) << "the partial output stays";
    }

    // STREAMINFO ends with the MD5 signature.
    ff::bytes wrong_md5 = good;
    // 4 bytes of marker and 4 of block header make 8, and STREAMINFO takes 34, so the block ends
    // at offset 42. The signature fills offsets 26 to 41, and this changes offset 40; the audio
    // frames stay intact.
    wrong_md5[8 + 34 - 2] ^= 0x10;
    ff::write_file(dir + "/md5.flac", wrong_md5);
    process_result run = run_tamberlo({"-S", "-b", "96", "-o", dir + "/md5.m4a", dir + "/md5.flac"});
    // A wrong signature is only a warning, since all the audio was decoded: status 0, against 2
    // for the broken stream above.
    EXPECT_TRUE(run.exited_with(0));
    EXPECT_EQ(run.err, "WARNING: " + dir + "/md5.flac: decoded audio does not match the MD5 signature\n");

    // The marker alone makes it look like FLAC, but the block header after it declares a length of
    // zero and no audio follows. This is refused when the input is opened, with a different
    // message from the decoding error.
    ff::write_file(dir + "/fake.flac", {'f', 'L', 'a', 'C', 0, 0, 0, 0});
    run = run_tamberlo({"-S", "-b", "96", "-o", dir + "/fake.m4a", dir + "/fake.flac"});
    EXPECT_TRUE(run.exited_with(2));
    EXPECT_EQ(run.err, "ERROR: broken / unsupported input file\n");
}

} // namespace
