// Measures what a whole tamberlo run costs on top of the encoder library's
// own work on the same PCM, and how its memory grows with the input.
//
//   tamberlo_bench PROGRAM [minutes]
//
// The baseline feeds the same PCM, already in memory, straight to
// libfdk-aac with the same settings. Times are CPU seconds (user + system),
// best of three runs.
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
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int RATE = 44100;
constexpr int CHANNELS = 2;

std::vector<int16_t> make_pcm(int64_t frames)
{
    std::vector<int16_t> pcm(static_cast<size_t>(frames * CHANNELS));
    uint32_t noise = 12345;
    for (int64_t i = 0; i < frames; ++i) {
        double t = double(i) / RATE;
        for (int c = 0; c < CHANNELS; ++c) {
            noise = noise * 1664525u + 1013904223u;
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

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The library alone: AAC LC 128 kbit/s, afterburner on, as tamberlo sets it
// up for the transport (0 raw for M4A, 2 ADTS), one frame per call.
[[gnu::noinline]] double library_only(const std::vector<int16_t>& pcm, uint32_t transport,
                                      size_t* output_bytes)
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
    aacEncoder_SetParam(h, AACENC_TRANSMUX, transport);
    aacEncoder_SetParam(h, AACENC_SIGNALING_MODE, transport == 0 ? 1 : 0);
    aacEncEncode(h, nullptr, nullptr, nullptr, nullptr);
    AACENC_InfoStruct info{};
    aacEncInfo(h, &info);

    std::vector<uint8_t> out(2 * 768);
    double start = cpu_seconds();
    size_t total = 0;
    size_t at = 0;
    for (;;) {
        INT samples = INT(std::min<size_t>(info.frameLength * CHANNELS, pcm.size() - at));
        void* in_ptr = const_cast<int16_t*>(pcm.data() + at);
        INT in_id = IN_AUDIO_DATA, in_size = samples * 2, in_el = 2;
        void* out_ptr = out.data();
        INT out_id = OUT_BITSTREAM_DATA, out_size = INT(out.size()), out_el = 1;
        AACENC_BufDesc in{1, &in_ptr, &in_id, &in_size, &in_el};
        AACENC_BufDesc ob{1, &out_ptr, &out_id, &out_size, &out_el};
        AACENC_InArgs ia{samples ? samples : -1, 0};
        AACENC_OutArgs oa{};
        if (aacEncEncode(h, &in, &ob, &ia, &oa) != AACENC_OK && samples == 0)
            break;
        total += size_t(oa.numOutBytes);
        at += size_t(oa.numInSamples);
        if (samples == 0 && oa.numOutBytes == 0)
            break;
    }
    double elapsed = cpu_seconds() - start;
    aacEncClose(&h);
    *output_bytes = total;
    return elapsed;
}

struct child_cost {
    double cpu = 0;
    long max_rss_kib = 0;
};

child_cost run_program(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(2);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(2);
    }
    child_cost cost;
    cost.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    cost.max_rss_kib = usage.ru_maxrss;
    return cost;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--generate") {
        std::vector<int16_t> pcm = make_pcm(std::atoll(argv[2]));
        write_wav(argv[3], pcm);
        write_wav(argv[4], std::vector<int16_t>(pcm.begin(), pcm.begin() + pcm.size() / 10));
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [minutes]\n", argv[0]);
        return 2;
    }
    const std::string program = argv[1];
    const double minutes = argc > 2 ? std::atof(argv[2]) : 10;
    const std::string dir = "/tmp/tamberlo-bench-" + std::to_string(getpid());
    if (std::system(("mkdir -p " + dir).c_str()) != 0)
        return 2;

    const int64_t frames = int64_t(minutes * 60 * RATE);
    const std::string wav = dir + "/in.wav";
    const std::string short_wav = dir + "/short.wav";
    // The inputs are made by a child of this process: a child's peak memory
    // counts what it shared with its parent before exec, so this process
    // stays small while it starts the program.
    run_program({argv[0], "--generate", std::to_string(frames), wav, short_wav});

    double adts = 1e9, m4a = 1e9;
    for (int round = 0; round < 3; ++round) {
        adts = std::min(adts, run_program({program, "-S", "-f", "2", "-b", "128", "-o",
                                           dir + "/out.aac", wav}).cpu);
        m4a = std::min(m4a, run_program({program, "-S", "-b", "128", "-o", dir + "/out.m4a", wav}).cpu);
    }
    long rss_short = run_program({program, "-S", "-b", "128", "-o", dir + "/s.m4a", short_wav}).max_rss_kib;
    long rss_long = run_program({program, "-S", "-b", "128", "-o", dir + "/l.m4a", wav}).max_rss_kib;

    std::vector<int16_t> pcm = make_pcm(frames);  // what in.wav holds
    double library_adts = 1e9, library_raw = 1e9;
    size_t library_bytes = 0;
    for (int round = 0; round < 3; ++round) {
        library_adts = std::min(library_adts, library_only(pcm, 2, &library_bytes));
        library_raw = std::min(library_raw, library_only(pcm, 0, &library_bytes));
    }

    std::printf("input: %.1f min of 44.1 kHz stereo, AAC LC 128 kbit/s\n", minutes);
    std::printf("library only:   %.3f s CPU for ADTS, %.3f s for raw frames\n", library_adts,
                library_raw);
    std::printf("tamberlo ADTS:  %.3f s CPU, %+.2f%% over the library\n", adts,
                100 * (adts - library_adts) / library_adts);
    std::printf("tamberlo M4A:   %.3f s CPU, %+.2f%% over the library\n", m4a,
                100 * (m4a - library_raw) / library_raw);
    std::printf("max RSS: %ld KiB for %.1f min, %ld KiB for %.1f min\n", rss_short, minutes / 10,
                rss_long, minutes);
    return std::system(("rm -rf " + dir).c_str()) == 0 ? 0 : 2;
}
