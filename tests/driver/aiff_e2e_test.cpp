// AIFF and AIFF-C files written by ffmpeg and sox, encoded end to end: the
// output must be the very bytes the same audio gives as WAV, from a file or
// a pipe, and the files' text chunks must become tags.

#include <fstream>
#include <map>

#include "e2e.hpp"

namespace {

using namespace e2e;

// Replaces every {key} in a command by its value.
std::vector<std::string> command(std::vector<std::string> argv, const std::map<std::string, std::string>& values)
{
    for (std::string& arg : argv)
        for (const auto& [key, value] : values)
            for (size_t at; (at = arg.find("{" + key + "}")) != std::string::npos;)
                arg.replace(at, key.size() + 2, value);
    return argv;
}

std::string file_text(const std::string& path)
{
    std::vector<uint8_t> bytes = read_file_bytes(path);
    return {bytes.begin(), bytes.end()};
}

const char* const STEREO = "aevalsrc=exprs=0.7*sin(2*PI*440*t)+0.2*sin(2*PI*5111*t)|0.5*sin(2*PI*97*t+1):s=44100:d=1.3";
const char* const MONO = "aevalsrc=exprs=0.9*sin(2*PI*1234*t)*sin(2*PI*3*t):s=48000:d=1.1";
const char* const SURROUND =
    "aevalsrc=exprs=0.3*sin(2*PI*100*t)|0.3*sin(2*PI*200*t)|0.3*sin(2*PI*300*t)|0.4*sin(2*PI*40*t)"
    "|0.3*sin(2*PI*500*t)|0.3*sin(2*PI*600*t):c=5.1:s=48000:d=1.1";

struct aiff_case {
    const char* name;
    std::vector<std::string> make_aiff;  // writes {aiff}, or the stream to standard output for "-"
    std::vector<std::string> make_wav;   // the same audio as WAV into {wav}
    std::vector<std::string> encode;     // encoder options
};

std::vector<std::string> ffmpeg_to(const char* source, const char* codec, const char* format, const char* out)
{
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source,
                                     "-c:a", codec};
    if (*format) {
        argv.push_back("-f");
        argv.push_back(format);
    }
    argv.push_back(out);
    return argv;
}

aiff_case by_ffmpeg(const char* name, const char* source, const char* aiff_codec, const char* wav_codec,
                    std::vector<std::string> encode = {"-b", "96"})
{
    return {name, ffmpeg_to(source, aiff_codec, "aiff", "{aiff}"), ffmpeg_to(source, wav_codec, "", "{wav}"),
            std::move(encode)};
}

// sox writes the AIFF; sox converts it to WAV with the same samples.
aiff_case by_sox(const char* name, std::vector<std::string> options, const char* type)
{
    std::vector<std::string> make = {"sox", "-D", "-n"};  // no dither: the same samples every run
    make.insert(make.end(), options.begin(), options.end());
    for (const char* arg : {"-t", type, "{aiff}", "synth", "1.2", "sine", "300-3000", "sine", "440", "rate", "44100"})
        make.push_back(arg);
    return {name, make, {"sox", "-t", type, "{aiff}", "{wav}"}, {"-b", "96"}};
}

std::vector<aiff_case> cases()
{
    return {
        by_ffmpeg("ffmpeg_s16be", STEREO, "pcm_s16be", "pcm_s16le"),
        by_ffmpeg("ffmpeg_s24be", STEREO, "pcm_s24be", "pcm_s24le"),
        by_ffmpeg("ffmpeg_s32be_mono", MONO, "pcm_s32be", "pcm_s32le"),
        // Signed 8-bit AIFF against unsigned 8-bit WAV.
        by_ffmpeg("ffmpeg_s8", MONO, "pcm_s8", "pcm_u8"),
        by_ffmpeg("ffmpeg_sowt_s16le", STEREO, "pcm_s16le", "pcm_s16le"),
        by_ffmpeg("ffmpeg_fl32", STEREO, "pcm_f32be", "pcm_f32le"),
        by_ffmpeg("ffmpeg_fl64_mono", MONO, "pcm_f64be", "pcm_f64le"),
        // No channel mask in AIFF: the encoder's default for six channels is
        // the layout ffmpeg's WAV states.
        by_ffmpeg("ffmpeg_s16be_5_1", SURROUND, "pcm_s16be", "pcm_s16le", {"-b", "256"}),
        by_sox("sox_aiff_s16_stereo", {"-b", "16", "-c", "2"}, "aiff"),
        by_sox("sox_aiff_s24", {"-b", "24", "-c", "2"}, "aiff"),
        by_sox("sox_aifc_none", {"-b", "16", "-c", "1"}, "aifc"),
        by_sox("sox_aifc_fl32", {"-e", "floating-point", "-b", "32", "-c", "2"}, "aifc"),
    };
}

std::vector<std::string> adts_args(const std::vector<std::string>& encode, const std::string& out,
                                   const std::string& in)
{
    std::vector<std::string> args = {"-S", "-f", "2", "-o", out};
    args.insert(args.end(), encode.begin(), encode.end());
    args.push_back(in);
    return args;
}

TEST(AiffInput, SameAdtsAsTheSameAudioInWavFromAFileAndAPipe)
{
    std::string dir = scratch_dir();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> paths = {{"aiff", dir + "/" + c.name + ".aiff"},
                                                    {"wav", dir + "/" + c.name + ".wav"}};
        process_result made = run_process(command(c.make_aiff, paths));
        ASSERT_TRUE(made.exited_with(0)) << made.err;
        made = run_process(command(c.make_wav, paths));
        ASSERT_TRUE(made.exited_with(0)) << made.err;

        process_result wav = run_tamberlo(adts_args(c.encode, "-", paths["wav"]));
        ASSERT_TRUE(wav.exited_with(0)) << wav.err;
        ASSERT_GT(wav.out.size(), 1000u);
        process_result aiff = run_tamberlo(adts_args(c.encode, "-", paths["aiff"]));
        ASSERT_TRUE(aiff.exited_with(0)) << aiff.err;
        EXPECT_TRUE(aiff.out == wav.out) << aiff.out.size() << " bytes against " << wav.out.size();

        process_result piped =
            run_tamberlo(adts_args(c.encode, "-", "-"), process_input::from_bytes(file_text(paths["aiff"])));
        ASSERT_TRUE(piped.exited_with(0)) << piped.err;
        EXPECT_TRUE(piped.out == aiff.out) << piped.out.size() << " bytes from the pipe";
    }
}

// Written to a pipe, ffmpeg leaves the sizes 0 and sox puts huge ones: the
// samples run to the end of the stream either way. (sox dithers at random
// unless told not to.)
TEST(AiffInput, StreamsWrittenToAPipe)
{
    std::string dir = scratch_dir();
    const struct {
        const char* name;
        std::vector<std::string> stream;  // writes the AIFF to standard output
        std::vector<std::string> file;    // the same into {aiff}
    } streams[] = {
        {"ffmpeg_aiff", ffmpeg_to(STEREO, "pcm_s16be", "aiff", "-"), ffmpeg_to(STEREO, "pcm_s16be", "aiff", "{aiff}")},
        {"ffmpeg_aifc_fl32", ffmpeg_to(STEREO, "pcm_f32be", "aiff", "-"), ffmpeg_to(STEREO, "pcm_f32be", "aiff", "{aiff}")},
        {"sox_aiff",
         {"sox", "-D", "-n", "-b", "16", "-c", "2", "-t", "aiff", "-", "synth", "1.2", "sine", "300-3000", "rate", "44100"},
         {"sox", "-D", "-n", "-b", "16", "-c", "2", "-t", "aiff", "{aiff}", "synth", "1.2", "sine", "300-3000", "rate",
          "44100"}},
    };
    for (const auto& s : streams) {
        SCOPED_TRACE(s.name);
        std::map<std::string, std::string> paths = {{"aiff", dir + "/" + s.name + ".aiff"}};
        process_result streamed = run_process(s.stream);
        ASSERT_TRUE(streamed.exited_with(0)) << streamed.err;
        ASSERT_TRUE(run_process(command(s.file, paths)).exited_with(0));
        ASSERT_NE(streamed.out, file_text(paths["aiff"]));  // the header differs

        process_result from_file = run_tamberlo(adts_args({"-b", "96"}, "-", paths["aiff"]));
        ASSERT_TRUE(from_file.exited_with(0)) << from_file.err;
        ASSERT_GT(from_file.out.size(), 1000u);
        process_result piped =
            run_tamberlo(adts_args({"-b", "96"}, "-", "-"), process_input::from_bytes(streamed.out));
        ASSERT_TRUE(piped.exited_with(0)) << piped.err;
        EXPECT_TRUE(piped.out == from_file.out) << piped.out.size() << " against " << from_file.out.size();
    }
}

// ffmpeg writes title, author, copyright and comment as NAME, AUTH, "(c) "
// and ANNO chunks; they come out as the M4A's tags, below JSON and the
// command line.
TEST(AiffInput, TextChunksBecomeTagsBelowJsonAndTheCommandLine)
{
    std::string dir = scratch_dir();
    std::string aiff = dir + "/tagged.aiff";
    process_result made = run_process({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", STEREO,
                                       "-metadata", "title=Song Title", "-metadata", "author=The Band",
                                       "-metadata", "copyright=2026 Label", "-metadata", "comment=Recorded live",
                                       "-c:a", "pcm_s16be", "-f", "aiff", aiff});
    ASSERT_TRUE(made.exited_with(0)) << made.err;
    std::string text = file_text(aiff);
    ASSERT_NE(text.find("NAME"), std::string::npos);
    ASSERT_NE(text.find("AUTH"), std::string::npos);

    std::string out = dir + "/tagged.m4a";
    process_result run = run_tamberlo({"-S", "-b", "96", "-o", out, aiff});
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    auto probe = ffprobe(out);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->tags["title"], "Song Title");
    EXPECT_EQ(probe->tags["artist"], "The Band");
    EXPECT_EQ(probe->tags["copyright"], "2026 Label");
    EXPECT_EQ(probe->tags["comment"], "Recorded live");

    // The same from a pipe.
    std::string piped_out = dir + "/piped.m4a";
    run = run_tamberlo({"-S", "-b", "96", "-o", piped_out, "-"}, process_input::from_bytes(text));
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    probe = ffprobe(piped_out);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->tags["title"], "Song Title");
    EXPECT_EQ(probe->tags["artist"], "The Band");

    std::string json = dir + "/tags.json";
    std::ofstream(json) << R"({"artist": "From JSON", "comment": "JSON note"})";
    std::string over = dir + "/over.m4a";
    run = run_tamberlo({"-S", "-b", "96", "--tag-from-json", json, "--title", "From Options", "--comment",
                        "Option note", "-o", over, aiff});
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    probe = ffprobe(over);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->tags["title"], "From Options");
    EXPECT_EQ(probe->tags["artist"], "From JSON");
    EXPECT_EQ(probe->tags["comment"], "Option note");
    EXPECT_EQ(probe->tags["copyright"], "2026 Label");
}

} // namespace
