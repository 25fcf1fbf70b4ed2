// Faults end to end: broken and short inputs, an unreadable input, standard
// input closing early, an output pipe closed by its reader, interrupts. Each
// run ends with a clear message and the documented status, never a crash.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <utility>

#include "e2e.hpp"
#include "support/aiff_fixture.hpp"
#include "support/caf_fixture.hpp"
#include "support/flac_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace {

using namespace e2e;
using wav_fixture::bytes;

const std::string BROKEN = "ERROR: broken / unsupported input file\n";
const std::string UNSUPPORTED = "ERROR: unsupported input file\n";

bytes sample_bytes(const pcm16& pcm)
{
    bytes out;
    for (int16_t s : pcm.samples) {
        out.push_back(uint8_t(s));
        out.push_back(uint8_t(uint16_t(s) >> 8));
    }
    return out;
}

std::string as_string(const bytes& b)
{
    return std::string(b.begin(), b.end());
}

// One file of each container, and where its samples start.
struct container_case {
    const char* name;
    bytes file;
    size_t data_offset;
};

std::vector<container_case> containers(const bytes& samples)
{
    using namespace wav_fixture;
    std::vector<container_case> cases;
    auto add = [&](const char* name, bytes file) {
        const size_t offset = file.size() - samples.size();
        cases.push_back({name, std::move(file), offset});
    };
    add("wav", builder().fmt(pcm(2, 44100, 16)).chunk("LIST", {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'a', 'b', 'c'})
                   .data(samples).build());
    add("wav_extensible", builder().fmt(extensible(2, 44100, 16, 16, 0x3)).data(samples).build());
    const uint64_t frames = samples.size() / 4;
    add("rf64", builder("RF64")
                    .ds64(4 + 36 + 24 + 8 + samples.size(), samples.size(), frames)
                    .fmt(pcm(2, 44100, 16))
                    .data(samples, 0xFFFFFFFF)
                    .build());
    add("caf", caf_fixture::builder()
                   .desc(caf_fixture::lpcm(2, 44100, 16))
                   .info({{"title", "T"}})
                   .data(samples)
                   .build());
    bytes big_endian = samples;
    for (size_t i = 0; i + 1 < big_endian.size(); i += 2)
        std::swap(big_endian[i], big_endian[i + 1]);
    add("aiff", aiff_fixture::builder()
                    .comm(aiff_fixture::comm(2, 16, uint32_t(frames)))
                    .text("NAME", "T")
                    .ssnd(big_endian)
                    .build());
    return cases;
}

// Where the audio frames of a FLAC stream begin: past "fLaC" and every
// metadata block.
size_t flac_frames_offset(const bytes& file)
{
    size_t at = 4;
    for (bool last = false; !last && at + 4 <= file.size();) {
        last = file[at] & 0x80;
        at += 4 + (size_t(file[at + 1]) << 16 | size_t(file[at + 2]) << 8 | file[at + 3]);
    }
    return at;
}

// A FLAC stream of the samples (16-bit stereo at 44.1 kHz) made by the flac
// tool in dir, with a comment and, if asked, a picture ahead of the audio.
bytes flac_of(const std::string& dir, const pcm16& pcm, const std::string& name,
              std::vector<std::string> args, bool picture)
{
    flac_fixture::audio audio{pcm.rate, pcm.channels, 16, {pcm.samples.begin(), pcm.samples.end()}};
    const std::string wav = dir + "/" + name + ".wav", flac = dir + "/" + name + ".flac";
    const std::string cover = dir + "/cover.png";
    flac_fixture::write_file(cover, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
    flac_fixture::write_file(wav, flac_fixture::wav_image(audio));
    args.insert(args.end(), {"-T", "TITLE=T"});
    if (picture)
        args.push_back("--picture=3|image/png||1x1x24|" + cover);
    auto why = flac_fixture::encode_file(wav, flac, args);
    EXPECT_FALSE(why) << *why;
    return flac_fixture::read_file(flac);
}

// Cut anywhere before its first sample, a file is refused, from disk and
// from a pipe, and no output is left behind.
TEST(TruncatedInput, EveryHeaderOffsetIsRefused)
{
    std::string dir = scratch_dir();
    const bytes samples = sample_bytes(make_multitone(44100, 2, 4410));
    for (const container_case& c : containers(samples)) {
        ASSERT_GT(c.data_offset, 40u) << c.name;
        for (size_t cut = 0; cut < c.data_offset; ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            const bytes head(c.file.begin(), c.file.begin() + ptrdiff_t(cut));
            const std::string& message = cut == 0 ? UNSUPPORTED : BROKEN;
            const std::string in = dir + "/in", out = dir + "/out.m4a";
            wav_fixture::write_file(in, head);

            process_result disk = run_tamberlo({"-S", "-b", "128", "-o", out, in});
            EXPECT_TRUE(disk.exited_with(2)) << disk.err;
            EXPECT_EQ(disk.err, message);
            process_result pipe = run_tamberlo({"-S", "-b", "128", "-o", out, "-"},
                                               process_input::from_bytes(as_string(head)));
            EXPECT_TRUE(pipe.exited_with(2)) << pipe.err;
            EXPECT_EQ(pipe.err, message);
            EXPECT_FALSE(exists(out));
        }
    }

    // FLAC: anywhere in its metadata (comments, picture), as libFLAC finds
    // it; no padding, so that the cuts are all in blocks that matter.
    const bytes flac = flac_of(dir, make_multitone(44100, 2, 4410), "flac", {"--no-padding"}, true);
    ASSERT_GT(flac_frames_offset(flac), 60u);
    for (size_t cut = 0; cut < flac_frames_offset(flac); ++cut) {
        SCOPED_TRACE("flac cut at " + std::to_string(cut));
        const bytes head(flac.begin(), flac.begin() + ptrdiff_t(cut));
        const std::string in = dir + "/in", out = dir + "/out.m4a";
        wav_fixture::write_file(in, head);
        for (bool piped : {false, true}) {
            process_result run =
                piped ? run_tamberlo({"-S", "-b", "128", "-o", out, "-"},
                                     process_input::from_bytes(as_string(head)))
                      : run_tamberlo({"-S", "-b", "128", "-o", out, in});
            EXPECT_TRUE(run.exited_with(2)) << run.err;
            EXPECT_EQ(run.err.rfind("ERROR: ", 0), 0u) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_FALSE(exists(out));
        }
    }
}

// The gapless values of an M4A file agree with the audio in it: ffmpeg,
// which skips the priming, returns the input's first `length` frames and
// then the padding. Returns the declared values.
gapless_info expect_true_gapless(const std::string& path, const pcm16& input)
{
    auto file = read_m4a(path);
    EXPECT_TRUE(file);
    if (!file)
        return {};
    auto smpb = itunsmpb(*file);
    EXPECT_TRUE(smpb);
    if (!smpb)
        return {};
    EXPECT_EQ(smpb->priming + smpb->length + smpb->padding, file->media_duration);
    EXPECT_LE(smpb->length, uint64_t(input.frames()));
    EXPECT_LT(smpb->padding, 2048u + 1024u);  // a wrapped value would be near 2^32
    if (!file->edits.empty()) {
        EXPECT_EQ(file->edits[0].media_time, int64_t(smpb->priming));
        EXPECT_EQ(file->edits[0].segment_duration, smpb->length);
    }
    std::string error;
    auto decoded = ffmpeg_decode(path, &error);
    EXPECT_TRUE(decoded) << error;
    if (!decoded)
        return *smpb;
    EXPECT_EQ(uint64_t(decoded->frames()), smpb->length + smpb->padding);
    if (smpb->length >= 8192) {
        EXPECT_EQ(find_best_lag(input, *decoded, 0, -2048, 2048).lag, 0);
        // The last declared frames are still the input's.
        EXPECT_GT(snr_db(input, *decoded, 0, int64_t(smpb->length) - 2048, 2048), 20.0);
    }
    return *smpb;
}

// A header that promises more samples than follow: the run encodes what is
// there and says so in its gapless values.
TEST(ShortData, EncodesWhatIsThereWithTrueGaplessValues)
{
    std::string dir = scratch_dir();
    const pcm16 input = make_multitone(44100, 2, 44100);
    const bytes samples = sample_bytes(input);
    const size_t present = 20000;
    for (const container_case& c : containers(samples)) {
        SCOPED_TRACE(c.name);
        const bytes cut(c.file.begin(), c.file.begin() + ptrdiff_t(c.data_offset + 4 * present));
        const std::string in = dir + "/" + c.name, out = dir + "/" + c.name + ".m4a";
        wav_fixture::write_file(in, cut);
        for (bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "pipe" : "disk");
            process_result run =
                piped ? run_tamberlo({"-S", "-b", "128", "-o", out, "-"},
                                     process_input::from_bytes(as_string(cut)))
                      : run_tamberlo({"-S", "-b", "128", "-o", out, in});
            ASSERT_TRUE(run.exited_with(0)) << run.err;
            EXPECT_EQ(expect_true_gapless(out, input).length, present);
        }
    }

    // FLAC: a stream whose STREAMINFO counts a second but whose frames end,
    // cleanly at a frame boundary, after five blocks of 4096. The first
    // frames of the whole second are those of the short encoding. No
    // picture: ffmpeg applies an iTunSMPB that follows cover art to the
    // picture's stream and would not skip the priming.
    const int64_t blocks = 5 * 4096;
    const bytes whole = flac_of(dir, input, "whole", {"-b", "4096"}, false);
    pcm16 start = input;
    start.samples.resize(size_t(2 * blocks));
    const bytes part = flac_of(dir, start, "part", {"-b", "4096"}, false);
    const size_t cut = flac_frames_offset(whole) + part.size() - flac_frames_offset(part);
    ASSERT_LT(cut, whole.size());
    ASSERT_TRUE(std::equal(part.begin() + ptrdiff_t(flac_frames_offset(part)), part.end(),
                           whole.begin() + ptrdiff_t(flac_frames_offset(whole))));
    const bytes cut_flac(whole.begin(), whole.begin() + ptrdiff_t(cut));
    const std::string in = dir + "/cut.flac", out = dir + "/cut.m4a";
    wav_fixture::write_file(in, cut_flac);
    for (bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "flac pipe" : "flac disk");
        process_result run = piped ? run_tamberlo({"-S", "-b", "128", "-o", out, "-"},
                                                  process_input::from_bytes(as_string(cut_flac)))
                                   : run_tamberlo({"-S", "-b", "128", "-o", out, in});
        ASSERT_TRUE(run.exited_with(0)) << run.err;
        EXPECT_EQ(run.err, "WARNING: " + std::string(piped ? "-" : in) +
                               ": decoded audio does not match the MD5 signature\n");
        EXPECT_EQ(expect_true_gapless(out, input).length, uint64_t(blocks));
    }
}

// Standard input that ends before the header does, or after part of the
// audio, or that is not open at all.
TEST(StandardInput, ClosedEarly)
{
    std::string dir = scratch_dir();
    const pcm16 input = make_multitone(44100, 2, 2 * 44100);
    const std::string wav = wav_bytes(input);
    const std::string out = dir + "/out.m4a";
    struct row {
        const char* name;
        size_t sent;
        int status;
        std::string message;
    };
    const row rows[] = {
        {"nothing", 0, 2, UNSUPPORTED},
        {"inside the header", 20, 2, BROKEN},
        {"after the header", 44, 0, ""},
        {"after half a second", 44 + 22050 * 4, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove(out);
        process_result run = run_tamberlo({"-S", "-b", "128", "-o", out, "-"},
                                          process_input::from_bytes(wav.substr(0, r.sent)));
        EXPECT_TRUE(run.exited_with(r.status)) << run.err;
        EXPECT_EQ(run.err, r.message);
        if (r.status == 0 && r.sent > 44) {
            EXPECT_EQ(expect_true_gapless(out, input).length, (r.sent - 44) / 4);
        }
    }

    // No standard input at all: reading it fails at once.
    process_result closed = run_process(
        {"sh", "-c", "exec \"$0\" -S -b 128 -f 2 -o \"$1\" - <&-", TAMBERLO_BINARY, dir + "/x.aac"});
    EXPECT_TRUE(closed.exited_with(2)) << closed.err;
    EXPECT_EQ(closed.err, "ERROR: -: Bad file descriptor\n");
}

// An input that cannot be opened, or whose reads fail.
TEST(UnreadableInput, EndsWithItsReason)
{
    std::string dir = scratch_dir();
    std::string wav = input_wav(dir, "locked.wav", make_multitone(44100, 2, 4410));
    ASSERT_EQ(chmod(wav.c_str(), 0), 0);
    // Root reads any file, so the run drops to an unprivileged user.
    std::vector<std::string> as_user;
    if (geteuid() == 0)
        as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> args = as_user;
    args.insert(args.end(), {TAMBERLO_BINARY, "-S", "-b", "128", "-o", dir + "/out.m4a", wav});
    process_result locked = run_process(args);
    EXPECT_TRUE(locked.exited_with(2)) << locked.err;
    EXPECT_EQ(locked.err, "ERROR: " + wav + ": Permission denied\n");

    // /proc/self/mem opens, but reading its first page fails (EIO).
    process_result failing = run_tamberlo({"-S", "-b", "128", "-o", dir + "/out.m4a", "/proc/self/mem"});
    EXPECT_TRUE(failing.exited_with(2)) << failing.err;
    EXPECT_EQ(failing.err, "ERROR: /proc/self/mem: Input/output error\n");
    EXPECT_FALSE(exists(dir + "/out.m4a"));

    // A directory opens for reading too; its first read fails.
    process_result directory = run_tamberlo({"-S", "-b", "128", "-o", dir + "/out.m4a", dir});
    EXPECT_TRUE(directory.exited_with(2)) << directory.err;
    EXPECT_EQ(directory.err, "ERROR: " + dir + ": Is a directory\n");
    EXPECT_FALSE(exists(dir + "/out.m4a"));
}

// A reader that goes away ends the run at once by SIGPIPE, as it ends any
// filter: the input here never ends, so anything else would hang. Where
// SIGPIPE was ignored by the parent, the write error ends the run.
TEST(OutputPipe, ClosedByItsReaderEndsTheRun)
{
    const std::string pipeline =
        "{ \"$0\" -S -R --raw-rate 44100 --raw-channels 2 -b 128 -f 2 -o - - </dev/zero;"
        "  echo \"status $?\" >&2; } | head -c 1000 >/dev/null";
    process_result by_signal =
        run_process({"sh", "-c", pipeline, TAMBERLO_BINARY}, {}, std::chrono::seconds(60));
    EXPECT_FALSE(by_signal.timed_out);
    EXPECT_EQ(by_signal.err, "status " + std::to_string(128 + SIGPIPE) + "\n");

    process_result ignored = run_process({"sh", "-c", "trap '' PIPE; " + pipeline, TAMBERLO_BINARY},
                                         {}, std::chrono::seconds(60));
    EXPECT_FALSE(ignored.timed_out);
    EXPECT_EQ(ignored.err, "ERROR: fwrite(): Broken pipe\nstatus 2\n");
}

// An interrupt before the first samples, among the first frames, and late in
// a run whose movie box goes first: every file is complete and its gapless
// values describe the audio that reached the encoder.
TEST(Interrupt, EveryPointLeavesTrueGaplessValues)
{
    std::string dir = scratch_dir();
    const pcm16 input = make_multitone(44100, 2, 44100 * 60);
    const std::string wav = wav_bytes(input);
    struct row {
        const char* name;
        size_t first_bytes;       // sent before the signal
        std::uintmax_t min_output;  // output bytes that show the run under way
        std::vector<std::string> extra;
    };
    const row rows[] = {
        // The output file exists once the encoder is set up; the first
        // bytes stay in buffers for a while.
        {"before_audio", 44, 0, {}},
        {"first_frames", 44 + 22050 * 4, 0, {"-G", "2"}},
        {"late_moov_first", 44 + 3 * 44100 * 4, 32000, {"--moov-before-mdat"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string out = dir + "/" + r.name + ".m4a";
        std::vector<std::string> args = {"-S", "-b", "128", "-o", out};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        args.push_back("-");
        process_result run = interrupt_while_feeding(args, wav, r.first_bytes, out, r.min_output);
        ASSERT_TRUE(run.exited_with(0)) << run.err;
        gapless_info g = expect_true_gapless(out, input);
        EXPECT_LT(g.length, uint64_t(input.frames()));
        if (r.min_output > 0) {
            EXPECT_GE(g.length, uint64_t(44100));
        }
        if (!r.extra.empty() && r.extra[0] == "--moov-before-mdat") {
            auto file = read_m4a(out);
            ASSERT_TRUE(file);
            EXPECT_EQ(file->top_level(), (std::vector<std::string>{"ftyp", "moov", "free", "free", "mdat"}));
        }
    }
}

} // namespace
