// Measures what tamberlo costs on top of the encoder library's own work on
// the same PCM, for every input kind, against its peers.
//
//   tamberlo_bench PROGRAM [--rounds N] [--seconds S] [--short-seconds S]
//                  [--memory] [--no-callgrind]
//
// Every input holds the same music-like 16-bit signal in another layout, so
// every kind is measured against one floor: libfdk-aac fed that 16-bit PCM
// from memory with tamberlo's settings (the helper mode --floor). CPU times
// (user + system of the child and its children) are medians over rounds that
// alternate all commands; instruction counts come from callgrind on the
// short input, which stays stable on a loaded machine.
//
// Helper modes, run as children:
//   tamberlo_bench --generate DIR SECONDS    writes the inputs into DIR
//   tamberlo_bench --floor WAV AOT BITRATE TRANSPORT
//   tamberlo_bench --flac-floor FLAC         libFLAC decoding alone
//   tamberlo_bench --checksums PROGRAM       SHA-256 of the ADTS output per input kind
#include <FLAC/stream_decoder.h>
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
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int RATE = 44100;
constexpr int CHANNELS = 2;

// ---------------------------------------------------------------- signal

class lcg {
public:
    uint32_t next() { return state_ = state_ * 1664525u + 1013904223u; }
    double uniform() { return next() / 4294967296.0; }

private:
    uint32_t state_ = 12345;
};

// Notes of a pentatonic scale with six decaying harmonics each, a new note
// every 120..600 ms on alternating sides, over a bed of soft noise with
// bursts like a hi-hat. Peaks stay near half of full scale.
std::vector<int16_t> make_music(int64_t frames)
{
    std::vector<double> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
    lcg random;
    constexpr double scale[] = {0, 2, 4, 7, 9};
    int64_t at = 0;
    while (at < frames) {
        int64_t length = int64_t((0.12 + 0.48 * random.uniform()) * RATE);
        double step = scale[random.next() % 5] + 12.0 * (random.next() % 3);
        double frequency = 110.0 * std::pow(2.0, step / 12.0);
        double pan = random.uniform();
        double decay = 2.0 + 6.0 * random.uniform();
        int64_t ring = std::min<int64_t>(frames - at, 2 * length);
        for (int64_t i = 0; i < ring; ++i) {
            double t = double(i) / RATE;
            double envelope = std::min(1.0, t * 200.0) * std::exp(-decay * t);
            double x = 0;
            for (int h = 1; h <= 6; ++h)
                x += std::sin(2 * std::numbers::pi * frequency * h * t) / h;
            x *= 0.2 * envelope;
            left[size_t(at + i)] += x * (1 - pan);
            right[size_t(at + i)] += x * pan;
        }
        at += length;
    }
    std::vector<int16_t> pcm(size_t(frames) * CHANNELS);
    double burst = 0;
    for (int64_t i = 0; i < frames; ++i) {
        if (i % (RATE / 4) == 0)
            burst = 0.08;
        burst *= 0.9995;
        double noise[CHANNELS];
        for (double& n : noise)
            n = (0.01 + burst) * (2 * random.uniform() - 1);
        double l = left[size_t(i)] + noise[0], r = right[size_t(i)] + noise[1];
        pcm[size_t(i) * 2] = int16_t(std::lrint(std::clamp(l, -1.0, 1.0) * 32767));
        pcm[size_t(i) * 2 + 1] = int16_t(std::lrint(std::clamp(r, -1.0, 1.0) * 32767));
    }
    return pcm;
}

// ---------------------------------------------------------------- layouts

// One stored sample from a 16-bit one, appended in file order.
using store_sample = std::function<void(std::string&, int16_t)>;

void put_le(std::string& out, uint64_t value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        out.push_back(char(value >> (8 * i)));
}

template <typename T>
void put_float(std::string& out, T value)
{
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

struct layout {
    const char* name;
    uint16_t format_tag;  // 1 integer PCM, 3 IEEE float
    unsigned bytes;       // per sample
    store_sample store;
};

const std::vector<layout>& layouts()
{
    static const std::vector<layout> table = {
        {"s16", 1, 2, [](std::string& o, int16_t s) { put_le(o, uint16_t(s), 2); }},
        {"s24", 1, 3, [](std::string& o, int16_t s) { put_le(o, uint32_t(s) << 8, 3); }},
        {"s32", 1, 4, [](std::string& o, int16_t s) { put_le(o, uint32_t(s) << 16, 4); }},
        {"f32", 3, 4, [](std::string& o, int16_t s) { put_float(o, float(s) / 32768.0f); }},
        {"f64", 3, 8, [](std::string& o, int16_t s) { put_float(o, double(s) / 32768.0); }},
        {"u8", 1, 1, [](std::string& o, int16_t s) { o.push_back(char((s >> 8) + 128)); }},
        // Peaks at 1.25 of full scale: the soft clipper reshapes the overs.
        {"f32hot", 3, 4, [](std::string& o, int16_t s) { put_float(o, float(s) / 32768.0f * 2.5f); }},
        // Below the 16 bits: values that need rounding, truncating and
        // clipping, for the output checksums only.
        {"s24fine", 1, 3,
         [r = lcg()](std::string& o, int16_t s) mutable { put_le(o, uint32_t(s) << 8 | (r.next() >> 24), 3); }},
        {"f32fine", 3, 4,
         [r = lcg()](std::string& o, int16_t s) mutable {
             put_float(o, float((s + r.uniform()) / 32768.0 * 2.6));
         }},
        {"f64fine", 3, 8,
         [r = lcg()](std::string& o, int16_t s) mutable { put_float(o, (s + r.uniform()) / 32768.0 * 2.6); }},
    };
    return table;
}

std::string wav_image(const std::vector<int16_t>& pcm, const layout& l)
{
    std::string data;
    data.reserve(pcm.size() * l.bytes);
    for (int16_t s : pcm)
        l.store(data, s);
    std::string out = "RIFF";
    put_le(out, 36 + data.size(), 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, l.format_tag, 2);
    put_le(out, CHANNELS, 2);
    put_le(out, RATE, 4);
    put_le(out, uint64_t(RATE) * CHANNELS * l.bytes, 4);
    put_le(out, CHANNELS * l.bytes, 2);
    put_le(out, 8 * l.bytes, 2);
    out += "data";
    put_le(out, data.size(), 4);
    return out + data;
}

bool write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// Writes every layout, or only the one named by only.
int generate(const std::string& dir, double seconds, const std::string& only = "")
{
    std::vector<int16_t> pcm = make_music(int64_t(seconds * RATE));
    for (const layout& l : layouts())
        if ((only.empty() || only == l.name) && !write_file(dir + "/" + l.name + ".wav", wav_image(pcm, l)))
            return 2;
    if (!only.empty())
        return 0;
    std::string raw;
    for (int16_t s : pcm)
        put_le(raw, uint16_t(s), 2);
    return write_file(dir + "/s16.raw", raw) ? 0 : 2;
}

// ---------------------------------------------------------------- floor

// The samples of a WAV file written by generate(), read in one go: the
// floor's CPU time should be the library's.
std::vector<int16_t> read_wav16(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    auto size = static_cast<size_t>(in.tellg());
    std::vector<int16_t> pcm(size > 44 ? (size - 44) / 2 : 0);
    in.seekg(44);
    in.read(reinterpret_cast<char*>(pcm.data()), std::streamsize(pcm.size() * 2));
    return pcm;
}

} // namespace

// The library alone, set up as tamberlo sets it up for these settings, one
// frame per call. Not static and never inlined: callgrind counts only this
// function (--toggle-collect=floor_encode).
extern "C" [[gnu::noinline]] size_t floor_encode(const int16_t* pcm, size_t samples, unsigned aot,
                                                 unsigned bitrate, unsigned transport)
{
    HANDLE_AACENCODER h = nullptr;
    aacEncOpen(&h, 0, 0);
    aacEncoder_SetParam(h, AACENC_AOT, aot);
    aacEncoder_SetParam(h, AACENC_BITRATE, bitrate);
    aacEncoder_SetParam(h, AACENC_SAMPLERATE, RATE);
    aacEncoder_SetParam(h, AACENC_CHANNELMODE, MODE_2);
    aacEncoder_SetParam(h, AACENC_BANDWIDTH, 0);
    aacEncoder_SetParam(h, AACENC_CHANNELORDER, 1);
    aacEncoder_SetParam(h, AACENC_AFTERBURNER, 1);
    aacEncoder_SetParam(h, AACENC_SBR_MODE, 0);
    aacEncoder_SetParam(h, AACENC_TRANSMUX, transport);
    aacEncoder_SetParam(h, AACENC_SIGNALING_MODE, transport == 0 ? 1 : 0);
    aacEncEncode(h, nullptr, nullptr, nullptr, nullptr);
    AACENC_InfoStruct info{};
    aacEncInfo(h, &info);

    std::vector<uint8_t> out(CHANNELS * 768);
    size_t total = 0, at = 0;
    for (;;) {
        INT n = INT(std::min<size_t>(info.frameLength * CHANNELS, samples - at));
        void* in_ptr = const_cast<int16_t*>(pcm + at);
        INT in_id = IN_AUDIO_DATA, in_size = n * 2, in_el = 2;
        void* out_ptr = out.data();
        INT out_id = OUT_BITSTREAM_DATA, out_size = INT(out.size()), out_el = 1;
        AACENC_BufDesc in{1, &in_ptr, &in_id, &in_size, &in_el};
        AACENC_BufDesc ob{1, &out_ptr, &out_id, &out_size, &out_el};
        AACENC_InArgs ia{n ? n : -1, 0};
        AACENC_OutArgs oa{};
        if (aacEncEncode(h, &in, &ob, &ia, &oa) != AACENC_OK && n == 0)
            break;
        total += size_t(oa.numOutBytes);
        at += size_t(oa.numInSamples);
        if (n == 0 && oa.numOutBytes == 0)
            break;
    }
    aacEncClose(&h);
    return total;
}

namespace {

// The samples are not kept: libFLAC's own work (with the MD5 check) is the floor.
FLAC__StreamDecoderWriteStatus drop_block(const FLAC__StreamDecoder*, const FLAC__Frame*,
                                          const FLAC__int32* const[], void*)
{
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void ignore_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

} // namespace

// libFLAC alone, checking the MD5 sum as tamberlo does. Counted by
// callgrind like floor_encode.
extern "C" [[gnu::noinline]] bool flac_decode_floor(const char* path)
{
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    FLAC__stream_decoder_set_md5_checking(d, true);
    bool ok = FLAC__stream_decoder_init_file(d, path, drop_block, nullptr, ignore_error, nullptr) ==
                  FLAC__STREAM_DECODER_INIT_STATUS_OK &&
              FLAC__stream_decoder_process_until_end_of_stream(d);
    ok = FLAC__stream_decoder_finish(d) && ok;
    FLAC__stream_decoder_delete(d);
    return ok;
}

namespace {

// ---------------------------------------------------------------- running

struct cost {
    double cpu = 0;      // seconds, user + system, the child and its children
    long max_rss_kib = 0;
    uint64_t read_bytes = 0, written_bytes = 0;  // through read and write calls
};

// rchar and wchar of this process, which include its reaped children's.
std::pair<uint64_t, uint64_t> io_counts()
{
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0, r = 0, w = 0;
    while (in >> key >> value) {
        if (key == "rchar:")
            r = value;
        else if (key == "wchar:")
            w = value;
    }
    return {r, w};
}

std::optional<cost> run_shell(const std::string& command)
{
    // A plain command replaces the shell, so the shell costs nothing.
    std::string line = command.find('|') == std::string::npos ? "exec " + command : command;
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    auto before = io_counts();
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return std::nullopt;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    auto after = io_counts();
    cost c;
    c.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    c.max_rss_kib = usage.ru_maxrss;
    c.read_bytes = after.first - before.first;
    c.written_bytes = after.second - before.second;
    return c;
}

// Instructions executed, counted by callgrind. prefix goes before valgrind
// (the feeding end of a pipe), toggle limits the count to one function.
std::optional<double> instructions(const std::string& prefix, const std::string& command,
                                   const std::string& out_file, const std::string& toggle = "")
{
    std::string line = prefix + "valgrind -q --tool=callgrind --callgrind-out-file=" + out_file +
                       (toggle.empty() ? "" : " --toggle-collect=" + toggle) + " " + command;
    if (!run_shell(line))
        return std::nullopt;
    std::ifstream in(out_file);
    std::string text;
    std::optional<double> total;
    while (std::getline(in, text)) {
        if (text.rfind("totals:", 0) == 0 || text.rfind("summary:", 0) == 0)
            total = std::strtod(text.c_str() + text.find(':') + 1, nullptr);
    }
    return total;
}

// The payload size of the top-level mdat box of an MP4 file, 0 when none.
uint64_t media_data_size(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char head[16];
    while (in.read(reinterpret_cast<char*>(head), 8)) {
        uint64_t size = uint64_t{head[0]} << 24 | head[1] << 16 | head[2] << 8 | head[3];
        uint64_t header = 8;
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(head + 8), 8))
                return 0;
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = size << 8 | head[i];
            header = 16;
        }
        if (size < header)
            return 0;
        if (std::memcmp(head + 4, "mdat", 4) == 0)
            return size - header;
        in.seekg(std::streamoff(size - header), std::ios::cur);
    }
    return 0;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------- cases

// A command template; {in} is the input directory, {out} the output
// directory, {tam} the program, {self} this benchmark.
struct command_row {
    const char* id;
    const char* what;
    const char* command;
    const char* callgrind_prefix;  // the feeding end of a pipe, when the input comes from one
    const char* callgrind_command; // nullptr: no instruction count
    const char* toggle;            // count only this function
};

constexpr const char* FLOOR_LC = "{self} --floor {in}/s16.wav 2 128000 0";
constexpr const char* FLOOR_ADTS = "{self} --floor {in}/s16.wav 2 128000 2";
constexpr const char* FLOOR_HE = "{self} --floor {in}/s16.wav 5 64000 0";

const std::vector<command_row>& commands()
{
    static const std::vector<command_row> table = {
        {"floor_lc", "library alone, LC 128 kbit/s, raw frames", FLOOR_LC, "", FLOOR_LC, "floor_encode"},
        {"floor_adts", "library alone, LC 128 kbit/s, ADTS", FLOOR_ADTS, "", FLOOR_ADTS, "floor_encode"},
        {"floor_he", "library alone, HE-AAC 64 kbit/s", FLOOR_HE, "", FLOOR_HE, "floor_encode"},
        {"s16", "16-bit WAV", "{tam} -S -b 128 -o {out}/s16.m4a {in}/s16.wav", "",
         "{tam} -S -b 128 -o {out}/cg.m4a {in}/s16.wav", ""},
        {"s24", "24-bit WAV", "{tam} -S -b 128 -o {out}/s24.m4a {in}/s24.wav", "",
         "{tam} -S -b 128 -o {out}/cg.m4a {in}/s24.wav", ""},
        {"s32", "32-bit integer WAV", "{tam} -S -b 128 -o {out}/s32.m4a {in}/s32.wav", "",
         "{tam} -S -b 128 -o {out}/cg.m4a {in}/s32.wav", ""},
        {"f32", "32-bit float WAV", "{tam} -S -b 128 -o {out}/f32.m4a {in}/f32.wav", "",
         "{tam} -S -b 128 -o {out}/cg.m4a {in}/f32.wav", ""},
        {"f64", "64-bit float WAV", "{tam} -S -b 128 -o {out}/f64.m4a {in}/f64.wav", "",
         "{tam} -S -b 128 -o {out}/cg.m4a {in}/f64.wav", ""},
        {"f32hot", "32-bit float WAV, peaks at 1.25 (soft clipped)",
         "{tam} -S -b 128 -o {out}/f32hot.m4a {in}/f32hot.wav", "",
         "{tam} -S -b 128 -o {out}/cg.m4a {in}/f32hot.wav", ""},
        {"pipe", "raw 16-bit PCM from a pipe",
         "cat {in}/s16.raw | {tam} -S -R -b 128 -o {out}/pipe.m4a -", "cat {in}/s16.raw | ",
         "{tam} -S -R -b 128 -o {out}/cg.m4a -", ""},
        {"caf", "CAF, 16-bit", "{tam} -S -b 128 -o {out}/caf.m4a {in}/s16.caf", "",
         "{tam} -S -b 128 -o {out}/cg.m4a {in}/s16.caf", ""},
        {"aiff", "AIFF, 16-bit", "{tam} -S -b 128 -o {out}/aiff.m4a {in}/s16.aiff", "",
         "{tam} -S -b 128 -o {out}/cg.m4a {in}/s16.aiff", ""},
        {"adts", "16-bit WAV to ADTS", "{tam} -S -f 2 -b 128 -o {out}/s16.aac {in}/s16.wav", "",
         "{tam} -S -f 2 -b 128 -o {out}/cg.aac {in}/s16.wav", ""},
        {"he", "16-bit WAV, HE-AAC 64 kbit/s", "{tam} -S -p 5 -b 64 -o {out}/he.m4a {in}/s16.wav", "",
         "{tam} -S -p 5 -b 64 -o {out}/cg.m4a {in}/s16.wav", ""},
        {"moov", "16-bit WAV, --moov-before-mdat",
         "{tam} -S -b 128 --moov-before-mdat -o {out}/moov.m4a {in}/s16.wav", "",
         "{tam} -S -b 128 --moov-before-mdat -o {out}/cg.m4a {in}/s16.wav", ""},
        {"flac", "FLAC", "{tam} -S -b 128 -o {out}/flac.m4a {in}/s16.flac", "",
         "{tam} -S -b 128 -o {out}/cg.m4a {in}/s16.flac", ""},
        {"floor_flac", "libFLAC decoding alone", "{self} --flac-floor {in}/s16.flac", "",
         "{self} --flac-floor {in}/s16.flac", "flac_decode_floor"},
        {"flac_pipe", "flac -dc | tamberlo -",
         "flac -dcs {in}/s16.flac | {tam} -S -b 128 -o {out}/flacpipe.m4a -", "", nullptr, ""},
        {"ffmpeg", "ffmpeg's aac encoder, 128 kbit/s",
         "ffmpeg -nostdin -v error -y -i {in}/s16.wav -c:a aac -b:a 128k {out}/ffmpeg.m4a", "", nullptr, ""},
    };
    return table;
}

// Cases measured against a floor: the command, its floor, the target ratio
// of instructions (0: none).
struct ratio_row {
    const char* id;
    const char* floor;
    double target;
};

constexpr ratio_row RATIOS[] = {
    {"s16", "floor_lc", 1.01},   {"s24", "floor_lc", 1.015},  {"s32", "floor_lc", 1.015},
    {"f32", "floor_lc", 1.015},  {"f64", "floor_lc", 1.015},  {"f32hot", "floor_lc", 0},
    {"pipe", "floor_lc", 1.015}, {"caf", "floor_lc", 1.015},  {"aiff", "floor_lc", 1.015},
    {"adts", "floor_adts", 0},   {"he", "floor_he", 1.01},    {"moov", "s16", 0},
};

std::string expand(std::string text, const std::map<std::string, std::string>& vars)
{
    for (const auto& [key, value] : vars) {
        std::string mark = "{" + key + "}";
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), value);
    }
    return text;
}

// The container and FLAC copies of the 16-bit WAV, made by the peers.
void convert_inputs(const std::string& dir)
{
    std::string in = dir + "/s16.wav";
    std::string quiet = " >/dev/null 2>&1";
    (void)!std::system(("ffmpeg -nostdin -v error -y -i " + in + " -c:a pcm_s16be " + dir + "/s16.aiff" + quiet).c_str());
    (void)!std::system(("ffmpeg -nostdin -v error -y -i " + in + " -c:a pcm_s16le -f caf " + dir + "/s16.caf" + quiet).c_str());
    (void)!std::system(("flac -s -f -o " + dir + "/s16.flac " + in + quiet).c_str());
}

// SHA-256 of the ADTS output for every input kind, to show that a change
// leaves every output byte as it was.
int checksums(const std::string& program)
{
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0)
        return 2;
    const std::string dir = "/tmp/tamberlo-checksums-" + std::to_string(getpid());
    if (std::system(("mkdir -p " + dir).c_str()) != 0 || !run_shell(std::string(exe) + " --generate " + dir + " 20"))
        return 2;
    convert_inputs(dir);
    const std::string adts = program + " -S -f 2 -b 128 -o " + dir + "/out.aac ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s16.wav", adts + dir + "/s16.wav"},
        {"s24.wav", adts + dir + "/s24.wav"},
        {"s24fine.wav", adts + dir + "/s24fine.wav"},
        {"s32.wav", adts + dir + "/s32.wav"},
        {"f32.wav", adts + dir + "/f32.wav"},
        {"f32hot.wav", adts + dir + "/f32hot.wav"},
        {"f32fine.wav", adts + dir + "/f32fine.wav"},
        {"f64.wav", adts + dir + "/f64.wav"},
        {"f64fine.wav", adts + dir + "/f64fine.wav"},
        {"u8.wav", adts + dir + "/u8.wav"},
        {"s16.raw from a pipe", "cat " + dir + "/s16.raw | " + adts + "-R -"},
        {"s16.aiff", adts + dir + "/s16.aiff"},
        {"s16.caf", adts + dir + "/s16.caf"},
        {"s16.flac", adts + dir + "/s16.flac"},
        {"s16.wav HE-AAC", program + " -S -f 2 -p 5 -b 64 -o " + dir + "/out.aac " + dir + "/s16.wav"},
    };
    for (const auto& [name, command] : cases) {
        std::string line = "rm -f " + dir + "/out.aac; " + command + " 2>/dev/null && printf '%s %s\\n' \"$(sha256sum < " +
                           dir + "/out.aac | cut -c1-64)\" '" + name + "' || echo 'fails: " + name + "'";
        if (std::system(line.c_str()) != 0)
            return 2;
    }
    return std::system(("rm -rf " + dir).c_str()) == 0 ? 0 : 2;
}

struct options {
    std::string program;
    int rounds = 9;
    double seconds = 120;
    double short_seconds = 20;
    bool memory = false;
    bool callgrind = true;
};

int bench(const options& opt)
{
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0)
        return 2;
    const std::string self = exe;
    const std::string dir = "/tmp/tamberlo-bench-" + std::to_string(getpid());
    const std::string long_dir = dir + "/long", short_dir = dir + "/short", out_dir = dir + "/out";
    if (std::system(("mkdir -p " + long_dir + " " + short_dir + " " + out_dir).c_str()) != 0)
        return 2;
    for (auto [d, s] : {std::pair{long_dir, opt.seconds}, std::pair{short_dir, opt.short_seconds}}) {
        if (!run_shell(self + " --generate " + d + " " + std::to_string(s)))
            return 2;
        convert_inputs(d);
    }
    std::map<std::string, std::string> vars = {{"tam", opt.program}, {"self", self}, {"out", out_dir}};

    // A command that fails on the short input (a container this build
    // cannot read, a missing peer) is left out and named.
    std::vector<const command_row*> active;
    vars["in"] = short_dir;
    for (const command_row& row : commands()) {
        if (run_shell(expand(row.command, vars) + " 2>/dev/null"))
            active.push_back(&row);
        else
            std::printf("left out: %s (%s fails)\n", row.id, row.what);
    }

    // CPU time: every round runs every command once, in turn.
    std::map<std::string, std::vector<double>> cpu;
    std::map<std::string, cost> last;
    vars["in"] = long_dir;
    for (int round = 0; round < opt.rounds; ++round) {
        for (const command_row* row : active) {
            auto c = run_shell(expand(row->command, vars));
            if (!c) {
                std::fprintf(stderr, "%s failed\n", row->id);
                return 2;
            }
            cpu[row->id].push_back(c->cpu);
            last[row->id] = *c;
        }
        std::fprintf(stderr, "round %d of %d done\n", round + 1, opt.rounds);
    }
    auto med = [&](const std::string& id) { return cpu.count(id) ? median(cpu[id]) : NAN; };

    // Instructions on the short input.
    std::map<std::string, double> ins;
    if (opt.callgrind) {
        vars["in"] = short_dir;
        for (const command_row* row : active) {
            if (!row->callgrind_command)
                continue;
            auto n = instructions(expand(row->callgrind_prefix, vars), expand(row->callgrind_command, vars),
                                  out_dir + "/callgrind." + row->id, row->toggle);
            if (n)
                ins[row->id] = *n;
            else
                std::fprintf(stderr, "callgrind failed for %s\n", row->id);
        }
    }
    auto ins_of = [&](const std::string& id) { return ins.count(id) ? ins[id] : NAN; };

    std::printf("\ninput: %.0f s (CPU rounds) and %.0f s (callgrind) of 44.1 kHz stereo, %d rounds\n\n",
                opt.seconds, opt.short_seconds, opt.rounds);
    std::printf("| case | against | CPU s (median) | CPU ratio | instructions | instruction ratio | target |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|\n");
    auto what = [](const std::string& id) {
        for (const command_row& row : commands())
            if (row.id == id)
                return std::string(row.what);
        return id;
    };
    for (const command_row* row : active) {
        if (std::string(row->id).rfind("floor", 0) == 0)
            std::printf("| %s | | %.3f | | %.4g | | |\n", row->what, med(row->id), ins_of(row->id));
    }
    for (const ratio_row& r : RATIOS) {
        if (!cpu.count(r.id))
            continue;
        char target[16] = "";
        if (r.target > 0)
            std::snprintf(target, sizeof target, "%.3f", r.target);
        std::printf("| %s | %s | %.3f | %.4f | %.4g | %.4f | %s |\n", what(r.id).c_str(), r.floor, med(r.id),
                    med(r.id) / med(r.floor), ins_of(r.id), ins_of(r.id) / ins_of(r.floor), target);
    }

    if (cpu.count("flac") && cpu.count("floor_flac")) {
        double sum = med("floor_flac") + med("floor_lc");
        std::printf("| FLAC, 16-bit | libFLAC + floor_lc | %.3f | %.4f | %.4g | %.4f | %s |\n", med("flac"),
                    med("flac") / sum, ins_of("flac"), ins_of("flac") / (ins_of("floor_flac") + ins_of("floor_lc")),
                    "1.030 (CPU)");
        std::printf("| flac -dc \\| tamberlo - | | %.3f | | | | |\n", med("flac_pipe"));
        std::printf("\nFLAC: tamberlo in.flac takes %.4f x the CPU of flac -dc in.flac | tamberlo - (target <= 1)\n",
                    med("flac") / med("flac_pipe"));
    }
    if (cpu.count("ffmpeg"))
        std::printf("ffmpeg's aac encoder: %.3f s CPU, %.2f x tamberlo's (16-bit WAV to M4A)\n", med("ffmpeg"),
                    med("ffmpeg") / med("s16"));
    std::printf("tamberlo, 16-bit WAV to M4A: %.0f x realtime in CPU time\n", opt.seconds / med("s16"));
    if (last.count("moov")) {
        const cost& m = last["moov"];
        const cost& p = last["s16"];
        std::printf("--moov-before-mdat: %+lld bytes read, %+lld bytes written over the plain run; "
                    "the media data are %llu bytes\n",
                    (long long)(m.read_bytes - p.read_bytes), (long long)(m.written_bytes - p.written_bytes),
                    (unsigned long long)media_data_size(out_dir + "/moov.m4a"));
    }

    if (opt.memory) {
        // Peak memory may grow only by the sample tables: 8 bytes per
        // output frame and the chunk rows.
        const std::string mem_dir = dir + "/memory";
        // ADTS output keeps no tables: its peak shows what the input
        // chain and the encoder hold.
        long rss[2] = {}, rss_adts[2] = {};
        double minutes[2] = {10, 60};
        for (int i = 0; i < 2; ++i) {
            if (std::system(("mkdir -p " + mem_dir).c_str()) != 0 ||
                !run_shell(self + " --generate " + mem_dir + " " + std::to_string(minutes[i] * 60) + " s16"))
                return 2;
            auto c = run_shell(opt.program + " -S -b 128 -o " + out_dir + "/mem.m4a " + mem_dir + "/s16.wav");
            auto a = run_shell(opt.program + " -S -f 2 -b 128 -o " + out_dir + "/mem.aac " + mem_dir + "/s16.wav");
            if (!c || !a)
                return 2;
            rss[i] = c->max_rss_kib;
            rss_adts[i] = a->max_rss_kib;
            (void)!std::system(("rm -rf " + mem_dir).c_str());
        }
        double tables_kib = 8.0 * (minutes[1] - minutes[0]) * 60 * RATE / 1024 / 1024;
        std::printf("peak memory, M4A: %ld KiB for 10 min, %ld KiB for 60 min (%+ld KiB; the sample sizes of "
                    "the 50 extra minutes take %.0f KiB, held in an array that doubles)\n",
                    rss[0], rss[1], rss[1] - rss[0], tables_kib);
        std::printf("peak memory, ADTS: %ld KiB for 10 min, %ld KiB for 60 min (%+ld KiB)\n", rss_adts[0],
                    rss_adts[1], rss_adts[1] - rss_adts[0]);
    }
    return std::system(("rm -rf " + dir).c_str()) == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--generate")
        return generate(argv[2], std::atof(argv[3]), argc == 5 ? argv[4] : "");
    if (argc == 3 && std::string(argv[1]) == "--checksums")
        return checksums(argv[2]);
    if (argc == 6 && std::string(argv[1]) == "--floor") {
        std::vector<int16_t> pcm = read_wav16(argv[2]);
        size_t bytes = floor_encode(pcm.data(), pcm.size(), unsigned(std::atoi(argv[3])),
                                    unsigned(std::atoi(argv[4])), unsigned(std::atoi(argv[5])));
        return bytes > 0 ? 0 : 2;
    }
    if (argc == 3 && std::string(argv[1]) == "--flac-floor") {
        return flac_decode_floor(argv[2]) ? 0 : 2;
    }
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr,
                     "usage: %s PROGRAM [--rounds N] [--seconds S] [--short-seconds S] [--memory] "
                     "[--no-callgrind]\n",
                     argv[0]);
        return 2;
    }
    options opt;
    opt.program = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            opt.rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            opt.seconds = std::atof(argv[++i]);
        else if (a == "--short-seconds" && i + 1 < argc)
            opt.short_seconds = std::atof(argv[++i]);
        else if (a == "--memory")
            opt.memory = true;
        else if (a == "--no-callgrind")
            opt.callgrind = false;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    return bench(opt);
}
