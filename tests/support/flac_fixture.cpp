/*
 * Generates repeatable integer PCM, packs it as WAV or raw bytes, and feeds it to the flac tool as
 * a file or through a pipe. Both images come from one packing routine, so they hold the same
 * audio. The tool functions return an empty optional on success and the failure text otherwise, so
 * a result that holds a value means failure.
 */
#include "flac_fixture.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

#include "process.hpp"
#include "wav_fixture.hpp"

namespace flac_fixture {

audio make_audio(int rate, int channels, int bits, int64_t frames, uint32_t seed)
{
    audio pcm;
    pcm.rate = rate;
    pcm.channels = channels;
    pcm.bits = bits;
    pcm.samples.resize(static_cast<size_t>(frames * channels));
    // The largest positive sample: 16 bits give 32768 - 1 = 32767.
    const double peak = std::ldexp(1.0, bits - 1) - 1;
    // The xorshift steps below would stay at zero forever from a zero state, so seed 0 produces
    // the same audio as seed 1.
    uint32_t noise = seed ? seed : 1;
    for (int64_t i = 0; i < frames; ++i) {
        double t = double(i) / rate;
        for (int c = 0; c < channels; ++c) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            // The amplitudes add up to 0.95, so the product with peak cannot leave the sample
            // range; at 16 bits it stays within 31129. Channel 0 has tones at 331 and 2113 Hz,
            // channel 1 at 428 and 2164 Hz.
            double x = 0.6 * std::sin(2 * std::numbers::pi * (331.0 + 97 * c) * t) +
                       0.3 * std::sin(2 * std::numbers::pi * (2113.0 + 51 * c) * t) +
                       0.05 * (int32_t(noise) / 2147483648.0);
            pcm.samples[size_t(i * channels + c)] = static_cast<int32_t>(std::lround(x * peak));
        }
    }
    return pcm;
}

namespace {

bytes sample_bytes(const audio& pcm)
{
    // Rounds up to whole bytes: 12 bits take 2, 20 take 3. The shift below then moves a 12-bit
    // sample up by 4, so 1 becomes 0x0010.
    const unsigned width = unsigned(pcm.bits + 7) / 8;
    bytes out;
    out.reserve(pcm.samples.size() * width);
    for (int32_t s : pcm.samples) {
        // 8-bit WAV is unsigned; everything else signed, significant bits on top.
        uint32_t word = uint32_t(s) << (8 * width - pcm.bits);
        // Flipping the top bit maps signed to unsigned: -128 becomes 0 and 0 becomes 128.
        if (width == 1)
            word ^= 0x80;
        for (unsigned b = 0; b < width; ++b)
            out.push_back(uint8_t(word >> (8 * b)));
    }
    return out;
}

} // namespace

bytes wav_image(const audio& pcm, uint32_t mask)
{
    const uint16_t container = uint16_t((pcm.bits + 7) / 8 * 8);
    // Only the extensible form is given pcm.bits beside the container size; 20-bit audio in plain
    // form is described as 24-bit.
    wav_fixture::fmt_fields fmt =
        mask ? wav_fixture::extensible(uint16_t(pcm.channels), uint32_t(pcm.rate), container,
                                       uint16_t(pcm.bits), mask)
             : wav_fixture::pcm(uint16_t(pcm.channels), uint32_t(pcm.rate), container);
    return wav_fixture::builder().fmt(fmt).data(sample_bytes(pcm)).build();
}

bytes raw_image(const audio& pcm)
{
    bytes out = sample_bytes(pcm);
    // Undoes the unsigned flip made for 8-bit WAV, since raw input is declared signed to flac.
    if (pcm.bits == 8)
        for (uint8_t& b : out)
            b ^= 0x80;
    return out;
}

std::optional<std::string> run_tool(const std::vector<std::string>& argv)
{
    test_support::process_result r = test_support::run_process(argv);
    if (r.exited_with(0))
        return std::nullopt;
    return argv[0] + " failed: " + r.err;
}

std::optional<std::string> encode_file(const std::string& wav_path, const std::string& flac_path,
                                       const std::vector<std::string>& args)
{
    // -f lets flac overwrite an output file left from an earlier run.
    std::vector<std::string> argv = {"flac", "-s", "-f"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-o", flac_path, wav_path});
    return run_tool(argv);
}

std::optional<std::string> encode_piped(const audio& pcm, const std::string& flac_path)
{
    const bytes raw = raw_image(pcm);
    // Raw input has no header, so the format goes on the command line. Output to a pipe cannot be
    // rewound to fill in totals known only at the end.
    test_support::process_result r = test_support::run_process(
        {"flac", "-s", "--force-raw-format", "--endian=little", "--sign=signed",
         "--channels=" + std::to_string(pcm.channels), "--bps=" + std::to_string(pcm.bits),
         "--sample-rate=" + std::to_string(pcm.rate), "-c", "-"},
        test_support::process_input::from_bytes(std::string(raw.begin(), raw.end())));
    if (!r.exited_with(0))
        return "flac failed: " + r.err;
    write_file(flac_path, bytes(r.out.begin(), r.out.end()));
    return std::nullopt;
}

bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, just as an empty file does.
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& contents)
{
    wav_fixture::write_file(path, contents);
}

} // namespace flac_fixture
