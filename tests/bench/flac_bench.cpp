// Measures what encoding a FLAC file costs against decoding it with flac
// into a pipe, and against libFLAC and libfdk-aac doing their parts alone.
//
//   tamberlo_flac_bench PROGRAM [minutes, default 1]
//
// Makes a 16-bit stereo FLAC file with the flac tool, then times (CPU
// seconds, user + system, best of seven):
//   tamberlo in.flac                   ADTS, AAC LC 128 kbit/s
//   flac -dc in.flac | tamberlo -      both processes
//   libFLAC decoding in.flac (MD5 checked, as tamberlo does) + libfdk-aac
//   encoding the decoded PCM, each in this process.
#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <fdk-aac/aacenc_lib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Synthesizes PCM, stores it as WAV and has the flac tool compress it; then each round times four
// workloads and the lowest time of each is kept. Child processes are charged through the usage
// that wait4 returns, the in-process library runs through this process's own CPU clock. The
// libFLAC run also fills the sample buffer that the libfdk-aac run encodes, so it has to come
// first in a round. Ratios are printed only after the two encoded files compare equal.
extern char** environ;

namespace {

constexpr int RATE = 44100;
constexpr int CHANNELS = 2;

// The seed is fixed, so the same length gives the same samples on every run. The channels differ
// in their low tone, 220 Hz and 330 Hz, and in their noise, since the generator steps once per
// sample of each channel.
std::vector<int16_t> make_pcm(int64_t frames)
{
    std::vector<int16_t> pcm(static_cast<size_t>(frames * CHANNELS));
    uint32_t noise = 12345;
    for (int64_t i = 0; i < frames; ++i) {
        double t = double(i) / RATE;
        for (int c = 0; c < CHANNELS; ++c) {
            noise = noise * 1664525u + 1013904223u;
            // The amplitudes add up to at most 0.25 + 0.1 + 0.05 = 0.4, about 13107 after scaling,
            // so the cast to 16 bits needs no clipping.
            double x = 0.25 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) +
                       0.1 * std::sin(2 * M_PI * 3150.0 * t) + 0.05 * (int32_t(noise) / 2147483648.0);
            pcm[size_t(i * CHANNELS + c)] = int16_t(std::lrint(x * 32767));
        }
    }
    return pcm;
}

void write_wav(const std::string& path, const std::vector<int16_t>& pcm)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    auto u32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [f](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    uint32_t bytes = uint32_t(pcm.size() * 2);
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the samples.
    u32(36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(CHANNELS);
    u32(RATE);
    u32(RATE * CHANNELS * 2);
    u16(CHANNELS * 2);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(bytes);
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    std::fclose(f);
}

// This clock covers all threads of this process but not its children, so the spawned programs
// don't leak into the library timings.
double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double cpu_of(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A negative descriptor leaves the child with the one it inherits. The program is looked up in
// PATH, which is how plain "flac" is found.
pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd)
{
    std::vector<char*> argv;
    // The pointers borrow the strings in args, so the loop has to go by reference; a copy would
    // die with each pass and leave them dangling.
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// wait4 reports the usage of this one child, so earlier children don't add to the figure. A death
// by signal counts as failure just like a nonzero exit code.
double reap(pid_t pid)
{
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a child failed (status %d)\n", status);
        std::exit(2);
    }
    return cpu_of(usage);
}

double run(const std::vector<std::string>& args)
{
    return reap(spawn(args, -1, -1));
}

// flac -dc in | program - ; the CPU of both.
double run_piped(const std::string& program, const std::string& flac, const std::string& out)
{
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(2);
    pid_t decoder = spawn({"flac", "-s", "-d", "-c", flac}, -1, fds[1]);
    pid_t encoder = spawn({program, "-S", "-f", "2", "-b", "128", "-o", out, "-"}, fds[0], -1);
    close(fds[0]);
    close(fds[1]);
    // Both children are started before the first wait: a pipe holds only a limited amount, so a
    // decoder without a reader would block and never exit.
    return reap(decoder) + reap(encoder);
}

struct decoded {
    std::vector<int16_t> pcm;
};

// libFLAC delivers one buffer per channel; this interleaves them, so left 1 2 and right 7 8 are
// stored as 1 7 2 8. The narrowing loses nothing because the input is 16-bit.
FLAC__StreamDecoderWriteStatus keep_block(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const channels[], void* data)
{
    auto& out = static_cast<decoded*>(data)->pcm;
    for (uint32_t i = 0; i < frame->header.blocksize; ++i)
        for (uint32_t c = 0; c < frame->header.channels; ++c)
            out.push_back(int16_t(channels[c][i]));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC refuses to initialize a decoder that has no error callback.
void ignore_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

// libFLAC alone: decodes the file with MD5 checking; the samples are kept
// for the encoder baseline (the store is counted, it is a fraction of a
// percent).
[[gnu::noinline]] double flac_only(const std::string& flac, decoded& out)
{
    // Clearing keeps the capacity reserved in main, so the timed decoding doesn't pay for
    // reallocations.
    out.pcm.clear();
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    FLAC__stream_decoder_set_md5_checking(d, true);
    double start = cpu_seconds();
    FLAC__stream_decoder_init_file(d, flac.c_str(), keep_block, nullptr, ignore_error, &out);
    FLAC__stream_decoder_process_until_end_of_stream(d);
    // The MD5 comparison happens in finish, so its result is read here and the clock stops only
    // afterwards.
    bool md5_ok = FLAC__stream_decoder_finish(d);
    double elapsed = cpu_seconds() - start;
    FLAC__stream_decoder_delete(d);
    if (!md5_ok)
        std::exit(2);
    return elapsed;
}

// libfdk-aac alone: AAC LC 128 kbit/s ADTS, afterburner on, as tamberlo
// sets it up, one frame per call.
[[gnu::noinline]] double fdk_only(const std::vector<int16_t>& pcm)
{
    HANDLE_AACENCODER h = nullptr;
    aacEncOpen(&h, 0, 0);
    aacEncoder_SetParam(h, AACENC_AOT, 2);
    aacEncoder_SetParam(h, AACENC_BITRATE, 128000);
    aacEncoder_SetParam(h, AACENC_SAMPLERATE, RATE);
    aacEncoder_SetParam(h, AACENC_CHANNELMODE, MODE_2);
    aacEncoder_SetParam(h, AACENC_CHANNELORDER, 1);
    aacEncoder_SetParam(h, AACENC_AFTERBURNER, 1);
    aacEncoder_SetParam(h, AACENC_SBR_MODE, 0);
    aacEncoder_SetParam(h, AACENC_TRANSMUX, 2);
    aacEncoder_SetParam(h, AACENC_SIGNALING_MODE, 0);
    // A call with null arguments applies the parameters set above; the frame length read next
    // depends on it.
    aacEncEncode(h, nullptr, nullptr, nullptr, nullptr);
    AACENC_InfoStruct info{};
    aacEncInfo(h, &info);

    std::vector<uint8_t> out(2 * 768);
    double start = cpu_seconds();
    size_t at = 0;
    for (;;) {
        // Counts samples over both channels. With 1024 per frame, one minute (5292000 samples)
        // goes in as 2583 calls of 2048 and one of 2016; after that the count is 0.
        INT samples = INT(std::min<size_t>(info.frameLength * CHANNELS, pcm.size() - at));
        void* in_ptr = const_cast<int16_t*>(pcm.data() + at);
        INT in_id = IN_AUDIO_DATA, in_size = samples * 2, in_el = 2;
        void* out_ptr = out.data();
        INT out_id = OUT_BITSTREAM_DATA, out_size = INT(out.size()), out_el = 1;
        AACENC_BufDesc in{1, &in_ptr, &in_id, &in_size, &in_el};
        AACENC_BufDesc ob{1, &out_ptr, &out_id, &out_size, &out_el};
        // -1 marks the end of the input and makes the encoder hand out the frames it still holds
        // back.
        AACENC_InArgs ia{samples ? samples : -1, 0};
        AACENC_OutArgs oa{};
        // While flushing, the encoder reports its end with a code other than AACENC_OK, which ends
        // the loop.
        if (aacEncEncode(h, &in, &ob, &ia, &oa) != AACENC_OK && samples == 0)
            break;
        // Advances by what the encoder consumed, which can be less than was offered.
        at += size_t(oa.numInSamples);
        if (samples == 0 && oa.numOutBytes == 0)
            break;
    }
    double elapsed = cpu_seconds() - start;
    aacEncClose(&h);
    return elapsed;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [minutes]\n", argv[0]);
        return 2;
    }
    const std::string program = argv[1];
    const double minutes = argc > 2 ? std::atof(argv[2]) : 1;
    const std::string dir = "/tmp/tamberlo-flac-bench-" + std::to_string(getpid());
    if (std::system(("mkdir -p " + dir).c_str()) != 0)
        return 2;
    const std::string wav = dir + "/in.wav", flac = dir + "/in.flac";
    write_wav(wav, make_pcm(int64_t(minutes * 60 * RATE)));
    run({"flac", "-s", "-f", "-o", flac, wav});

    constexpr int ROUNDS = 7;
    // Starts far above any real time, so the first round always replaces it.
    double direct = 1e9, piped = 1e9, flac_alone = 1e9, fdk_alone = 1e9;
    decoded pcm;
    pcm.pcm.reserve(size_t(minutes * 60 * RATE) * CHANNELS);
    for (int round = 0; round < ROUNDS; ++round) {
        direct = std::min(direct, run({program, "-S", "-f", "2", "-b", "128", "-o", dir + "/direct.aac", flac}));
        piped = std::min(piped, run_piped(program, flac, dir + "/piped.aac"));
        flac_alone = std::min(flac_alone, flac_only(flac, pcm));
        fdk_alone = std::min(fdk_alone, fdk_only(pcm.pcm));
    }
    // The times are comparable only if both routes encoded the same samples. A mismatch ends the
    // run before any figure is printed and leaves the directory in place.
    if (slurp(dir + "/direct.aac") != slurp(dir + "/piped.aac")) {
        std::fprintf(stderr, "the FLAC file and the pipe gave different ADTS output\n");
        return 2;
    }
    // The yardstick for both ratios: with parts at 2.000 s, a direct run of 2.100 s prints as
    // 1.0500x.
    const double parts = flac_alone + fdk_alone;
    std::printf("input: %.1f min of 44.1 kHz stereo 16-bit FLAC, AAC LC 128 kbit/s ADTS\n", minutes);
    std::printf("libFLAC alone %.3f s + libfdk-aac alone %.3f s = %.3f s CPU\n", flac_alone, fdk_alone, parts);
    std::printf("tamberlo in.flac:            %.3f s CPU, %.4fx the libraries alone\n", direct, direct / parts);
    std::printf("flac -dc in.flac | tamberlo: %.3f s CPU, %.4fx the libraries alone\n", piped, piped / parts);
    return std::system(("rm -rf " + dir).c_str()) == 0 ? 0 : 2;
}
