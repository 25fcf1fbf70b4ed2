// The program end to end on CAF input: files that ffmpeg writes encode
// exactly like the same audio as WAV, channel layouts reach the encoder in
// WAV order, and info entries become tags below the command line's.

#include <algorithm>
#include <fstream>

#include "e2e.hpp"
#include "support/caf_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace {

using namespace e2e;
namespace caf = caf_fixture;

process_result run_ffmpeg(std::vector<std::string> args)
{
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    return run_process(args);
}

bool have_ffmpeg()
{
    return run_process({"ffmpeg", "-version"}).exited_with(0);
}

// ADTS: the bytes are the encoder's alone, so equal PCM gives equal files.
std::vector<uint8_t> encode_adts(const std::string& input, const std::string& out,
                                 const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = {"-S", "-f", "2", "-b", "160", "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    process_result run = run_tamberlo(args);
    EXPECT_TRUE(run.exited_with(0)) << input << ": " << run.err;
    EXPECT_EQ(run.err, "");
    return read_file_bytes(out);
}

struct ffmpeg_case {
    const char* name;
    const char* source;     // lavfi graph
    const char* wav_codec;
    const char* caf_codec;
};

const char* const STEREO = "aevalsrc=exprs=0.7*sin(2*PI*440*t)|0.5*sin(2*PI*1234.5*t+1):s=44100:d=1.5";
const char* const SURROUND =
    "aevalsrc=exprs=0.1*sin(2*PI*100*t)|0.2*sin(2*PI*200*t)|0.3*sin(2*PI*300*t)|0.4*sin(2*PI*40*t)"
    "|0.5*sin(2*PI*500*t)|0.6*sin(2*PI*600*t):c=5.1(side):s=48000:d=1.5";

const ffmpeg_case FFMPEG_CASES[] = {
    {"s16le_stereo", STEREO, "pcm_s16le", "pcm_s16le"},
    {"s16be_stereo", STEREO, "pcm_s16le", "pcm_s16be"},
    {"f32be_stereo", STEREO, "pcm_f32le", "pcm_f32be"},
    {"f32le_stereo", STEREO, "pcm_f32le", "pcm_f32le"},
    {"s16le_mono", "anoisesrc=d=1.5:c=pink:r=32000:a=0.5:s=7", "pcm_s16le", "pcm_s16le"},
    {"s16be_5_1_layout", SURROUND, "pcm_s16le", "pcm_s16be"},
};

TEST(CafInput, FfmpegFilesEncodeLikeTheSameAudioAsWav)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not available";
    std::string dir = scratch_dir();
    for (const ffmpeg_case& c : FFMPEG_CASES) {
        SCOPED_TRACE(c.name);
        std::string wav = dir + "/" + c.name + ".wav", caf_file = dir + "/" + c.name + ".caf";
        process_result made = run_ffmpeg({"-f", "lavfi", "-i", c.source, "-c:a", c.wav_codec, wav});
        ASSERT_TRUE(made.exited_with(0)) << made.err;
        made = run_ffmpeg({"-i", wav, "-c:a", c.caf_codec, caf_file});
        ASSERT_TRUE(made.exited_with(0)) << made.err;

        auto from_wav = encode_adts(wav, dir + "/" + c.name + ".wav.aac");
        auto from_caf = encode_adts(caf_file, dir + "/" + c.name + ".caf.aac");
        ASSERT_GT(from_wav.size(), 1000u);
        EXPECT_TRUE(from_caf == from_wav) << from_caf.size() << " bytes from CAF, " << from_wav.size()
                                          << " from WAV";
    }
}

// The same six channels stored as C, L, R, Ls, Rs, LFE (layout tag
// 0x7C0006) in a CAF file, and in WAV order in a WAV file: the encoder must
// see the same frames. Through a pipe, with the data size left open, too.
TEST(CafInput, LayoutOrderIsReorderedIntoWavOrder)
{
    std::string dir = scratch_dir();
    pcm16 input = make_multitone(48000, 6, 48000 + 333);
    std::string wav = input_wav(dir, "in.wav", input);
    const int file_order[6] = {2, 0, 1, 4, 5, 3};  // WAV channel stored as the file's channel j
    caf::bytes samples;
    for (int64_t f = 0; f < input.frames(); ++f)
        for (int wav_channel : file_order)
            wav_fixture::put_be16(samples, static_cast<uint16_t>(input.at(f, wav_channel)));
    auto head = caf::builder().desc(caf::lpcm(6, 48000, 16, 0)).chan(0x7C0006);
    std::string caf_file = dir + "/in.caf";
    wav_fixture::write_file(caf_file, caf::builder(head).data(samples).build());

    auto from_wav = encode_adts(wav, dir + "/wav.aac");
    ASSERT_GT(from_wav.size(), 1000u);
    EXPECT_TRUE(encode_adts(caf_file, dir + "/caf.aac") == from_wav);

    caf::bytes open_ended = caf::builder(head).data(samples, -1).build();
    process_result piped = run_tamberlo({"-S", "-f", "2", "-b", "160", "-o", "-", "-"},
                                        process_input::from_bytes({open_ended.begin(), open_ended.end()}));
    ASSERT_TRUE(piped.exited_with(0)) << piped.err;
    EXPECT_TRUE(std::vector<uint8_t>(piped.out.begin(), piped.out.end()) == from_wav);
}

// ffmpeg writing to a pipe cannot come back for the data size and leaves it
// open; read from standard input, such a file still encodes all of its audio.
TEST(CafInput, FfmpegStreamWithOpenSizeThroughAPipe)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not available";
    std::string dir = scratch_dir();
    std::string wav = dir + "/in.wav";
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", STEREO, "-c:a", "pcm_s16le", wav}).exited_with(0));
    process_result streamed = run_ffmpeg({"-i", wav, "-c:a", "pcm_s16be", "-f", "caf", "-"});
    ASSERT_TRUE(streamed.exited_with(0)) << streamed.err;
    const std::string& caf_bytes = streamed.out;
    size_t data = caf_bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    ASSERT_EQ(caf_bytes.substr(data + 4, 8), std::string(8, '\xFF'));  // the size is open

    process_result piped =
        run_tamberlo({"-S", "-f", "2", "-b", "160", "-o", "-", "-"}, process_input::from_bytes(caf_bytes));
    ASSERT_TRUE(piped.exited_with(0)) << piped.err;
    auto from_wav = encode_adts(wav, dir + "/wav.aac");
    EXPECT_TRUE(std::vector<uint8_t>(piped.out.begin(), piped.out.end()) == from_wav);
}

TEST(CafInput, InfoEntriesBecomeTagsBelowTheCommandLine)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not available";
    std::string dir = scratch_dir();
    std::string caf_file = dir + "/tagged.caf";
    process_result made = run_ffmpeg({"-f", "lavfi", "-i", STEREO, "-c:a", "pcm_s16le", "-metadata",
                                      "title=Caf Title", "-metadata", "artist=Caf Artist", caf_file});
    ASSERT_TRUE(made.exited_with(0)) << made.err;

    std::string plain = dir + "/plain.m4a";
    process_result run = run_tamberlo({"-S", "-b", "128", "-o", plain, caf_file});
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    auto probe = ffprobe(plain);
    ASSERT_TRUE(probe && probe->audio());
    EXPECT_EQ(probe->audio()->channels, 2);
    EXPECT_EQ(probe->tags["title"], "Caf Title");
    EXPECT_EQ(probe->tags["artist"], "Caf Artist");

    std::string titled = dir + "/titled.m4a";
    run = run_tamberlo({"-S", "-b", "128", "--title", "Command Line", "-o", titled, caf_file});
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    probe = ffprobe(titled);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->tags["title"], "Command Line");
    EXPECT_EQ(probe->tags["artist"], "Caf Artist");
}

// Entries stored after the audio are only found once the audio has been
// read, still in time to be written; their track numbers are assembled.
TEST(CafInput, InfoAfterTheAudioIsWrittenToo)
{
    std::string dir = scratch_dir();
    pcm16 input = make_multitone(44100, 1, 44100);
    caf::bytes samples;
    for (int16_t s : input.samples)
        wav_fixture::put_le16(samples, static_cast<uint16_t>(s));
    std::string caf_file = dir + "/trailing.caf";
    wav_fixture::write_file(caf_file, caf::builder()
                                          .desc(caf::lpcm(1, 44100, 16))
                                          .info({{"album", "Before"}})
                                          .data(samples)
                                          .info({{"Title", "After"}, {"track", "2"}, {"TotalTracks", "9"}})
                                          .build());
    std::string out = dir + "/out.m4a";
    process_result run = run_tamberlo({"-S", "-b", "96", "-o", out, caf_file});
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    auto probe = ffprobe(out);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->tags["album"], "Before");
    EXPECT_EQ(probe->tags["title"], "After");
    EXPECT_EQ(probe->tags["track"], "2/9");
}

TEST(CafInput, BrokenHeaderIsRefused)
{
    std::string dir = scratch_dir();
    std::string caf_file = dir + "/broken.caf";
    wav_fixture::write_file(caf_file,
                            caf::builder().desc(caf::lpcm(2, 0.5, 16)).data(caf::bytes(400)).build());
    process_result run = run_tamberlo({"-S", "-b", "96", "-o", dir + "/out.m4a", caf_file});
    EXPECT_TRUE(run.exited_with(2));
    EXPECT_EQ(run.err, "ERROR: broken / unsupported input file\n");
}

} // namespace
