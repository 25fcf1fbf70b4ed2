// The program end to end on raw transport streams: every profile decodes in
// a real decoder, and the run's failure paths end as they should.

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>

#include "e2e.hpp"
#include "encoder/aac_encoder.hpp"

namespace {

using namespace e2e;

// One encoder run and what its decoded audio must satisfy. The frame length and delay feed only
// the limits of the checks; they are not passed to the program.
struct stream_case {
    const char* name;
    int profile;
    int rate;
    int channels;
    int bitrate;
    // Placed after the common arguments and before the input file, as "-L 1" for ELD with SBR.
    std::vector<std::string> extra;
    int transport;
    int frame_length;  // of the input, as the library reports it
    int delay;         // the written priming: codec delay, plus the lead-in block for LD/ELD
    // Lower where the codec keeps less of the waveform: SBR rebuilds the high band, and the
    // parametric stereo of profile 29 rebuilds both channels from one, hence 0.5 there.
    double min_correlation;
    bool ffmpeg = true;  // else the library's own decoder (ffmpeg cannot read LD/ELD)
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of stream_case;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const stream_case& c, std::ostream* os)
{
    *os << c.name;
}

// Decoded audio must line up with the input somewhere near the codec delay
// and correlate with it; the length may exceed the input by at most one
// frame plus the delay.
void expect_matches_input(const pcm16& input, pcm16 decoded, const stream_case& c)
{
    // Decoders play mono HE-AAC as stereo, since parametric stereo could
    // appear at any frame: both channels then carry the mono signal.
    if (c.profile == 5 && c.channels == 1 && decoded.channels == 2) {
        pcm16 left{{}, decoded.rate, 1};
        int64_t differing = 0;
        for (int64_t i = 0; i < decoded.frames(); ++i) {
            left.samples.push_back(decoded.at(i, 0));
            // Counts the frames whose two channels differ. Checking this first makes it valid to
            // keep the left channel alone and compare it as mono.
            differing += decoded.at(i, 0) != decoded.at(i, 1);
        }
        EXPECT_EQ(differing, 0);
        decoded = std::move(left);
    }
    // The loop below reads the input and the decoded audio by the same channel numbers and
    // compares them sample by sample, so a wrong rate or channel count has to stop the function
    // here.
    ASSERT_EQ(decoded.rate, c.rate);
    ASSERT_EQ(decoded.channels, c.channels);
    // Decoders may keep the delay and the filling of the last frame, but no input may be lost. For
    // LC the surplus can be at most 1024 + 2048 = 3072 frames.
    int64_t extra = decoded.frames() - input.frames();
    EXPECT_GE(extra, 0);
    EXPECT_LE(extra, c.frame_length + c.delay);
    for (int channel = 0; channel < c.channels; ++channel) {
        // The search starts at lag 0 and leaves three frames of room beyond the delay: up to 3 *
        // 1024 + 2048 = 5120 for LC, 3 * 2048 + 5058 = 11202 for HE-AAC.
        lag_match m = find_best_lag(input, decoded, channel, 0, 3 * c.frame_length + c.delay);
        EXPECT_GT(m.correlation, c.min_correlation) << "channel " << channel << " lag " << m.lag;
    }
}

// Holds no state; it only ties the test body to the cases instantiated below.
class StreamProfiles : public testing::TestWithParam<stream_case> {};

TEST_P(StreamProfiles, DecodesToTheInput)
{
    const stream_case& c = GetParam();
    std::string dir = scratch_dir();
    pcm16 input = make_multitone(c.rate, c.channels, 3 * c.rate);
    std::string wav = input_wav(dir, "in.wav", input);
    std::string out = dir + "/out.aac";
    std::vector<std::string> args = {"-S", "-p", std::to_string(c.profile), "-b",
                                     std::to_string(c.bitrate), "-f", std::to_string(c.transport),
                                     "-o", out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(wav);
    process_result run = run_tamberlo(args);
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    EXPECT_EQ(run.err, "");

    if (c.ffmpeg) {
        std::string error;
        auto decoded = ffmpeg_decode(out, &error);
        ASSERT_TRUE(decoded) << error;
        expect_matches_input(input, *decoded, c);
    } else {
        // The container type is fixed here, so a case with ffmpeg set to false must use transport
        // 10, the LOAS one.
        fdk_decoded decoded = fdk_decode_stream(out, TT_MP4_LOAS);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        expect_matches_input(input, decoded.audio, c);
    }
}

// The last function turns each case's name into the end of the test name, so names must be unique
// and made of letters, digits and underscores. The full test name also sets the scratch directory,
// which lets the cases run in parallel. For LD and ELD the delay is written as codec delay plus
// one frame, such as 256 + 512.
INSTANTIATE_TEST_SUITE_P(
    Profiles, StreamProfiles,
    testing::Values(
        stream_case{"lc_44k_stereo", 2, 44100, 2, 128, {}, 2, 1024, 2048, 0.95},
        stream_case{"lc_48k_mono", 2, 48000, 1, 64, {}, 2, 1024, 2048, 0.95},
        stream_case{"he_44k_stereo", 5, 44100, 2, 64, {}, 2, 2048, 5058, 0.9},
        stream_case{"he_48k_mono", 5, 48000, 1, 48, {}, 2, 2048, 5058, 0.9},
        stream_case{"hev2_44k", 29, 44100, 2, 32, {}, 2, 2048, 7106, 0.5},
        stream_case{"mpeg2_lc_48k", 129, 48000, 2, 128, {}, 2, 1024, 2048, 0.95},
        stream_case{"mpeg2_he_44k", 132, 44100, 2, 64, {}, 2, 2048, 5058, 0.9},
        stream_case{"ld_48k_stereo", 23, 48000, 2, 128, {}, 10, 512, 512 + 512, 0.95, false},
        stream_case{"ld_44k_mono", 23, 44100, 1, 64, {}, 10, 512, 512 + 512, 0.95, false},
        stream_case{"eld_48k_stereo", 39, 48000, 2, 96, {}, 10, 512, 256 + 512, 0.95, false},
        stream_case{"eld_sbr_48k", 39, 48000, 2, 64, {"-L", "1"}, 10, 512, 288 + 512, 0.9, false},
        stream_case{"eld_sbr_dual_48k", 39, 48000, 2, 64, {"-L", "1", "-s", "2"}, 10, 1024,
                    580 + 1024, 0.9, false}),
    [](const testing::TestParamInfo<stream_case>& info) { return std::string(info.param.name); });

// The lead-in block must not be cut in the middle of the real signal: the
// first samples after the priming decode as cleanly as the rest.
TEST(StreamStart, FirstFramesDecodeCleanly)
{
    struct row {
        const char* name;
        int profile;
        std::vector<std::string> extra;
        int frame_length;
    };
    const row rows[] = {
        {"lc", 2, {}, 1024},
        {"ld", 23, {}, 512},
        {"eld", 39, {}, 512},
        {"eld_sbr", 39, {"-L", "1"}, 512},
    };
    std::string dir = scratch_dir();
    pcm16 input = make_multitone(48000, 1, 48000 * 2);
    std::string wav = input_wav(dir, "tone.wav", input);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string out = dir + "/" + r.name + ".loas";
        std::vector<std::string> args = {"-S", "-p", std::to_string(r.profile), "-b", "96",
                                         "-f", "10", "-o", out};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        args.push_back(wav);
        process_result run = run_tamberlo(args);
        ASSERT_TRUE(run.exited_with(0)) << run.err;
        fdk_decoded decoded = fdk_decode_stream(out, TT_MP4_LOAS);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        // The lag is measured and not taken from a table, so the two ratios below compare samples
        // that really belong together whatever delay the profile has.
        lag_match m = find_best_lag(input, decoded.audio, 0, 0, 8192);
        double start = snr_db(input, decoded.audio, m.lag, 0, 2048);
        // Samples 40000 to 60000 of the 96000 lie far from both ends, and show what the encoder
        // reaches once it has settled.
        double middle = snr_db(input, decoded.audio, m.lag, 40000, 20000);
        std::cout << "[ snr ] " << r.name << ": first 2048 samples " << start << " dB, middle "
                  << middle << " dB\n";
        // The start is judged relative to the middle, so the middle must be good in its own right;
        // otherwise two equally bad stretches would pass. With a middle of 23 dB, the start must
        // be above 13 dB.
        EXPECT_GT(middle, 20.0) << "lag " << m.lag;
        // A cut through the first real frames decodes near 0 dB.
        EXPECT_GT(start, middle - 10.0) << "lag " << m.lag;
    }
}

TEST(Transports, EveryTransportIsProduced)
{
    std::string dir = scratch_dir();
    pcm16 input = make_multitone(44100, 2, 44100 * 2);
    std::string wav = input_wav(dir, "in.wav", input);
    struct row {
        int transport;
        TRANSPORT_TYPE decoder;  // TT_UNKNOWN: check the bytes only
        const char* magic;
    };
    // The magic is compared as a prefix. 0xFF holds the first eight bits of the ADTS sync word,
    // and 0x56 those of the LOAS one. Transports 6 and 7 are checked for their size alone.
    const row rows[] = {
        {1, TT_MP4_ADIF, "ADIF"},
        {2, TT_MP4_ADTS, "\xFF"},
        // LATM without its LOAS sync layer has no frame boundaries a
        // decoder could find on its own.
        {6, TT_UNKNOWN, nullptr},
        {7, TT_UNKNOWN, nullptr},
        {10, TT_MP4_LOAS, "\x56"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.transport);
        std::string out = dir + "/out" + std::to_string(r.transport);
        process_result run = run_tamberlo(
            {"-S", "-b", "128", "-f", std::to_string(r.transport), "-o", out, wav});
        ASSERT_TRUE(run.exited_with(0)) << run.err;
        std::vector<uint8_t> bytes = read_file_bytes(out);
        // Also guarantees that the prefix taken below lies inside the data.
        ASSERT_GT(bytes.size(), 1000u);
        if (r.magic) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::strlen(r.magic)), r.magic);
        }
        if (r.decoder != TT_UNKNOWN) {
            fdk_decoded decoded = fdk_decode_bytes(bytes, r.decoder);
            ASSERT_TRUE(decoded.ok) << decoded.error;
            // Just a lower limit, since the decoded audio also holds the codec delay and the
            // filling of the last frame.
            EXPECT_GE(decoded.audio.frames(), input.frames());
        }
    }
    // ffmpeg reads the LOAS stream of LC and HE-AAC too.
    for (const char* profile : {"2", "5"}) {
        std::string out = dir + "/ff" + profile + ".loas";
        ASSERT_TRUE(run_tamberlo({"-S", "-p", profile, "-b", "64", "-f", "10", "-o", out, wav})
                        .exited_with(0));
        auto decoded = ffmpeg_decode(out);
        ASSERT_TRUE(decoded) << profile;
        // In dual-rate HE-AAC the core runs at half the rate, 22050 Hz here, so getting 44100
        // shows that the decoder found and applied the SBR data.
        EXPECT_EQ(decoded->rate, 44100);
        EXPECT_GE(decoded->frames(), input.frames());
        EXPECT_GT(find_best_lag(input, *decoded, 0, 0, 8192).correlation, 0.9) << profile;
    }
}

TEST(StandardOutput, SameBytesAsAFile)
{
    std::string dir = scratch_dir();
    std::string wav = input_wav(dir, "in.wav", make_noise_bursts(44100, 2, 44100 * 3));
    std::string file = dir + "/file.aac";
    ASSERT_TRUE(run_tamberlo({"-S", "-f", "2", "-b", "128", "-o", file, wav}).exited_with(0));
    process_result piped = run_tamberlo({"-S", "-f", "2", "-b", "128", "-o", "-", wav});
    ASSERT_TRUE(piped.exited_with(0)) << piped.err;
    std::vector<uint8_t> bytes = read_file_bytes(file);
    // Two empty outputs would compare equal, so the file must hold something first.
    ASSERT_FALSE(bytes.empty());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both binary streams.
    EXPECT_TRUE(piped.out == std::string(bytes.begin(), bytes.end()));

    // Standard input works the same way, with stdin.aac as the default name.
    process_result from_stdin =
        run_tamberlo({"-S", "-f", "2", "-b", "128", "-o", "-", "-"}, process_input::from_file(wav));
    ASSERT_TRUE(from_stdin.exited_with(0)) << from_stdin.err;
    // The piped output already equals the file, so this ties all three ways together.
    EXPECT_TRUE(from_stdin.out == piped.out);
}

TEST(Refusals, EncoderRefusalsLeaveNoOutput)
{
    std::string dir = scratch_dir();
    struct row {
        const char* name;
        pcm16 input;
        std::vector<std::string> args;
        const char* message;
    };
    // Each row passes the command line and is turned down later, hence status 2 and not the 1 of a
    // bad option. The bandwidth is 2^32 - 1, the largest 32-bit value.
    const row rows[] = {
        {"rate44", make_multitone(44, 2, 441), {"-b", "128"}, "ERROR: unsupported sample rate\n"},
        {"seven", make_multitone(48000, 7, 4800), {"-b", "128"}, "ERROR: unsupported channel layout\n"},
        {"profile156", make_multitone(44100, 2, 4410), {"-p", "156", "-b", "64"},
         "ERROR: unsupported profile\n"},
        // Found by scripts/sweep-encoder: the library died of an assertion.
        {"bandwidth", make_multitone(22050, 1, 4410), {"-b", "320", "-f", "7", "-w", "4294967295"},
         "ERROR: unsupported bandwidth\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string wav = input_wav(dir, std::string(r.name) + ".wav", r.input);
        std::string out = dir + "/" + r.name + ".m4a";
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"-o", out, wav});
        process_result run = run_tamberlo(args);
        EXPECT_TRUE(run.exited_with(2));
        EXPECT_EQ(run.err, r.message);
        // scratch_dir() empties the directory first, so a file found here can only come from this
        // run.
        EXPECT_FALSE(exists(out));
    }
}

TEST(Refusals, OutputOverInputIsRefused)
{
    std::string dir = scratch_dir();
    pcm16 input = make_multitone(44100, 2, 4410);
    std::string wav = input_wav(dir, "in.wav", input);
    std::vector<uint8_t> before = read_file_bytes(wav);

    // The output is spelled as dir/../name/in.wav, which differs from the input path as text but
    // leads to the same file. Comparing the two strings would not be enough to notice it.
    process_result same = run_tamberlo({"-b", "128", "-o", dir + "/../" +
                                        std::filesystem::path(dir).filename().string() + "/in.wav",
                                        wav});
    EXPECT_TRUE(same.exited_with(2));
    EXPECT_NE(same.err.find("ERROR: "), std::string::npos);
    EXPECT_NE(same.err.find("in.wav"), std::string::npos);
    // One line only: -S is not given, so any progress output with a newline of its own would show
    // up here.
    EXPECT_EQ(std::count(same.err.begin(), same.err.end(), '\n'), 1);
    // Opening the output for writing would already have emptied the input, so its bytes are
    // compared with those read before.
    EXPECT_EQ(read_file_bytes(wav), before);

    // A WAV named x.m4a in the current directory would become its own output.
    std::string disguised = input_wav(dir, "x.m4a", input);
    // Without -o the name is derived, and x.m4a with the default transport gives x.m4a again. The
    // cd happens in the child shell, so the test's own directory stays put, and exec makes the
    // exit status the program's. The directory and the binary arrive as $1 and $2, which avoids
    // quoting them.
    process_result derived = run_process(
        {"sh", "-c", "cd \"$1\" && exec \"$2\" -S -b 128 x.m4a", "sh", dir, TAMBERLO_BINARY});
    EXPECT_TRUE(derived.exited_with(2));
    EXPECT_NE(derived.err.find("x.m4a"), std::string::npos);
    // The copy taken from in.wav serves here too, as both files were written from the same
    // samples.
    EXPECT_EQ(read_file_bytes(disguised), before);
}

TEST(Refusals, UnopenableOutput)
{
    std::string dir = scratch_dir();
    std::string wav = input_wav(dir, "in.wav", make_multitone(44100, 2, 4410));
    process_result run = run_tamberlo({"-b", "128", "-o", dir + "/missing/out.m4a", wav});
    EXPECT_TRUE(run.exited_with(2));
    // The end of the line is the system's text for ENOENT. An exact match also shows that no
    // progress was printed before the output was opened.
    EXPECT_EQ(run.err, "ERROR: " + dir + "/missing/out.m4a: No such file or directory\n");
}

TEST(FullDevice, WriteFailuresEndWithStatusTwo)
{
    std::string dir = scratch_dir();
    struct row {
        const char* name;
        int64_t frames;
        std::vector<std::string> args;
        const char* message;
    };
    // /dev/full accepts being opened but fails each write with ENOSPC, so what varies is when the
    // failure is noticed. At 128 kbit/s, 20 s make about 320000 bytes, while 4410 frames make
    // roughly 1600, which fits in a usual stdio buffer.
    const row rows[] = {
        // Long enough that the stream's buffer fills during the encode.
        {"long_adts", 44100 * 20, {"-f", "2"}, "ERROR: fwrite(): No space left on device\n"},
        // Short: every byte is still in the buffer when the output is closed.
        {"short_adts", 4410, {"-f", "2"}, "ERROR: fwrite(): No space left on device\n"},
        {"long_adif", 44100 * 20, {"-f", "1"}, "ERROR: fwrite(): No space left on device\n"},
        {"long_latm_mcp1", 44100 * 20, {"-f", "6"}, "ERROR: fwrite(): No space left on device\n"},
        {"long_latm_mcp0", 44100 * 20, {"-f", "7"}, "ERROR: fwrite(): No space left on device\n"},
        {"long_loas", 44100 * 20, {"-f", "10"}, "ERROR: fwrite(): No space left on device\n"},
        {"short_loas", 4410, {"-f", "10"}, "ERROR: fwrite(): No space left on device\n"},
        {"long_m4a", 44100 * 20, {}, "ERROR: failed to write m4a sample\n"},
        {"long_m4a_moov_first", 44100 * 20, {"--moov-before-mdat"},
         "ERROR: failed to write m4a sample\n"},
        // Every sample still fits the writer's chunk: the failure comes at the end.
        {"short_m4a", 4410, {}, "ERROR: failed to finalize m4a\n"},
        {"short_m4a_moov_first", 4410, {"--moov-before-mdat"}, "ERROR: failed to finalize m4a\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string wav = input_wav(dir, std::string(r.name) + ".wav",
                                    make_noise_bursts(44100, 2, r.frames));
        std::vector<std::string> args = {"-S", "-b", "128", "-o", "/dev/full"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.push_back(wav);
        process_result run = run_tamberlo(args);
        EXPECT_TRUE(run.exited_with(2)) << run.err;
        // Only the start is compared, so further lines may follow the first error. substr() from
        // position 0 is valid even if the text is shorter.
        EXPECT_EQ(run.err.substr(0, std::strlen(r.message)), r.message) << run.err;
    }
}

TEST(Interrupt, SlowPipeStopsCleanly)
{
    std::string dir = scratch_dir();
    pcm16 input = make_multitone(44100, 2, 44100 * 60);
    std::string wav = wav_bytes(input);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        // The signal number in the name gives each round its own file. Otherwise the wait for
        // 32000 bytes could be satisfied by the output of the round before.
        std::string out = dir + "/live" + std::to_string(signal) + ".aac";
        // 3 s go in at once; the signal comes once 2 s at 128 kbit/s are out.
        process_result run =
            interrupt_while_feeding({"-S", "-f", "2", "-b", "128", "-o", out, "-"}, wav,
                                    44 + 3 * 44100 * 4, out, 32000, signal);
        // Being interrupted is a normal end: the program finishes the file and exits with 0.
        ASSERT_TRUE(run.exited_with(0)) << run.err;
        auto decoded = ffmpeg_decode(out);
        ASSERT_TRUE(decoded);
        EXPECT_GE(decoded->frames(), 2 * 44100);
        // The remaining 57 s of audio arrive in 2455 pieces with a pause of 2 ms after each, about
        // 5 s in all. A program that ignored the signal would read them to the end and decode to
        // about 60 s, above this limit.
        EXPECT_LT(decoded->frames(), 50 * 44100);
        EXPECT_GT(find_best_lag(input, *decoded, 0, 0, 8192).correlation, 0.95);
    }
}

TEST(Progress, ShortRunPrintsOnlyTheSummary)
{
    std::string dir = scratch_dir();
    std::string wav = input_wav(dir, "in.wav", make_multitone(44100, 2, 44100));
    process_result run = run_tamberlo({"-b", "128", "-f", "2", "-o", dir + "/o.aac", wav});
    ASSERT_TRUE(run.exited_with(0));
    // The 29 characters stop at the opening parenthesis, because what follows depends on the speed
    // of the machine.
    ASSERT_EQ(run.err.substr(0, 29), "\r[100%] 00:01.000/00:01.000 (");
    // Each drawing of the line begins with a carriage return, so one means that nothing was shown
    // before the final state.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\r'), 1) << run.err;
    EXPECT_NE(run.err.find("\n44100/44100 samples processed in "), std::string::npos) << run.err;

    process_result silent = run_tamberlo({"-S", "-b", "128", "-f", "2", "-o", dir + "/s.aac", wav});
    ASSERT_TRUE(silent.exited_with(0));
    EXPECT_EQ(silent.err, "");

    // Past two seconds of audio, the line is refreshed on the way.
    std::string longer = input_wav(dir, "long.wav", make_multitone(44100, 2, 44100 * 5));
    process_result progress = run_tamberlo({"-b", "128", "-f", "2", "-o", dir + "/l.aac", longer});
    ASSERT_TRUE(progress.exited_with(0));
    // Two of the five seconds are 40%, so the first refresh comes at two seconds.
    EXPECT_EQ(progress.err.substr(0, 6), "\r[40%]");
    // Three drawings fit refreshes at 2 s and 4 s plus the closing one.
    EXPECT_EQ(std::count(progress.err.begin(), progress.err.end(), '\r'), 3) << progress.err;
}

TEST(CommandLine, HelpAndRefusalsExitWithOne)
{
    process_result help = run_tamberlo({"--help"});
    EXPECT_TRUE(help.exited_with(1));
    // The version is written out here and in the next test, so both need changing along with it.
    // The 15 characters include the newline.
    EXPECT_EQ(help.out.substr(0, 15), "tamberlo 0.6.2\n");
    process_result none = run_tamberlo({});
    EXPECT_TRUE(none.exited_with(1));
    EXPECT_EQ(none.out, help.out);
    process_result refused = run_tamberlo({"-m", "6", "x.wav"});
    EXPECT_TRUE(refused.exited_with(1));
    EXPECT_EQ(refused.err, "invalid arg for bitrate-mode\n");
    // A directory is a well-formed argument but not a readable input, so the run gets past the
    // command line and ends with 2, not 1.
    process_result unsupported = run_tamberlo({"-b", "128", TAMBERLO_TEST_TMP});
    EXPECT_TRUE(unsupported.exited_with(2));
}

TEST(CommandLine, VersionExitsWithZero)
{
    // The same "-m 6" is refused in the test above; here --version wins, although it comes last.
    process_result version = run_tamberlo({"-m", "6", "x.wav", "--version"});
    EXPECT_TRUE(version.exited_with(0));
    // The library version is asked for inside the test process, so the test and the program must
    // be linked with the same libfdk-aac.
    EXPECT_EQ(version.out, "tamberlo 0.6.2\nlibfdk-aac " + std::string(encoder_lib_info().versionStr) + "\n");
    EXPECT_EQ(version.err, "");
}

} // namespace
