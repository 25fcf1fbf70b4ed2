/*
 * Makes repeatable test signals and turns them into WAV bytes. Both generators compute samples as
 * doubles, scale them by an amplitude and store them interleaved through one saturating
 * conversion. The noise path runs from a seeded generator through two low-pass filters in series
 * to an envelope, while a generator of its own decides where bursts and gaps fall. The WAV image
 * is built whole in memory, and writing a file only copies that image to disk.
 */
#include "signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace test_support {

namespace {

// Full scale is 32767 on both sides, so 0.3 gives 9830 and -1.0 gives -32767. Clamping comes
// before the cast, so a value beyond full scale saturates instead of wrapping to the other sign.
int16_t to_s16(double x)
{
    return static_cast<int16_t>(std::lround(std::clamp(x * 32767.0, -32768.0, 32767.0)));
}

// Deterministic on every standard library, unlike the <random> distributions.
class xorshift {
public:
    // A state of zero would stay zero through every shift and xor, so seed 0 is replaced by a
    // nonzero constant.
    explicit xorshift(uint32_t seed) : state_(seed ? seed : 0x9E3779B9u) {}
    uint32_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    double uniform() { return next() / 4294967296.0; }  // [0, 1)
    // Both ends are included: for 30 and 32 the product lies in [0, 3) and truncates to 0, 1 or 2.
    int64_t between(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(uniform() * static_cast<double>(hi - lo + 1)); }

private:
    uint32_t state_;
};

// Second-order low-pass (RBJ cookbook, Q = 1/sqrt 2).
class lowpass {
public:
    // Dividing every coefficient by a0 here leaves no division per sample. The gain for a constant
    // input is 1.
    lowpass(double cutoff, double rate)
    {
        double w = 2 * std::numbers::pi * cutoff / rate;
        double alpha = std::sin(w) / std::numbers::sqrt2;
        double a0 = 1 + alpha;
        b0_ = (1 - std::cos(w)) / 2 / a0;
        b1_ = (1 - std::cos(w)) / a0;
        b2_ = b0_;
        a1_ = -2 * std::cos(w) / a0;
        a2_ = (1 - alpha) / a0;
    }
    // The last two inputs and outputs carry over between calls, so each stream needs its own
    // instance, fed in order. The older value must be moved before the newer one overwrites it.
    double operator()(double x)
    {
        double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

private:
    double b0_, b1_, b2_, a1_, a2_;
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

void put_le(std::string& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

pcm16 make_multitone(int rate, int channels, int64_t frames, double amplitude)
{
    // Frequencies with no common small divisor, all below 5 kHz so that
    // even low-rate SBR cores keep them.
    static constexpr double tones[][3] = {
        {261.7, 1013.3, 3271.9}, {329.1, 1427.9, 2713.3}, {197.3, 887.1, 4111.7},
        {451.9, 1733.3, 3011.1}, {283.3, 1187.9, 2399.3}, {367.7, 1549.1, 3623.9},
        {223.9, 947.3, 2861.7},  {409.1, 1301.3, 3877.1},
    };
    pcm16 pcm{std::vector<int16_t>(static_cast<size_t>(frames * channels)), rate, channels};
    for (int c = 0; c < channels; ++c) {
        // The sets repeat after eight channels, so channel 8 sounds like channel 0.
        const auto& f = tones[c % std::size(tones)];
        for (int64_t i = 0; i < frames; ++i) {
            // Time comes from the frame index rather than a running sum, so rounding errors do not
            // build up.
            double t = static_cast<double>(i) / rate;
            double x = 0;
            for (double freq : f)
                x += std::sin(2 * std::numbers::pi * freq * t) / 3;
            pcm.samples[static_cast<size_t>(i * channels + c)] = to_s16(amplitude * x);
        }
    }
    return pcm;
}

pcm16 make_noise_bursts(int rate, int channels, int64_t frames, uint32_t seed, double amplitude)
{
    // The samples start as zeros, so the gaps between bursts are never written.
    pcm16 pcm{std::vector<int16_t>(static_cast<size_t>(frames * channels)), rate, channels};
    // Timing has its own generator, so burst positions do not depend on the channel count.
    xorshift timing(seed);
    std::vector<xorshift> noise;
    std::vector<lowpass> filters;
    for (int c = 0; c < channels; ++c) {
        noise.emplace_back(seed * 7919u + static_cast<uint32_t>(c) + 1);
        // Channel c owns filters 2c and 2c + 1. At 8000 Hz the cutoff is 2000 Hz rather than 4000.
        filters.emplace_back(std::min(4000.0, rate / 4.0), rate);
        filters.emplace_back(std::min(4000.0, rate / 4.0), rate);
    }
    // At 44100 Hz this is 22 frames; the minimum of 1 avoids a division by zero at very low rates.
    const int64_t ramp = std::max<int64_t>(1, rate / 2000);  // 0.5 ms onset
    int64_t i = timing.between(rate * 30 / 1000, rate * 200 / 1000);
    while (i < frames) {
        int64_t burst = timing.between(rate * 40 / 1000, rate * 160 / 1000);
        for (int64_t k = 0; k < burst && i + k < frames; ++k) {
            // The gain rises from 1/ramp, holds at 1 and falls back to 1/ramp on the last frame. A
            // burst cut off by the end of the signal gets no fall.
            double envelope = std::min({1.0, static_cast<double>(k + 1) / ramp, static_cast<double>(burst - k) / ramp});
            for (int c = 0; c < channels; ++c) {
                double white = 2 * noise[c].uniform() - 1;
                double x = filters[2 * c + 1](filters[2 * c](white));
                // The filter passes about a third of the white noise's level.
                pcm.samples[static_cast<size_t>((i + k) * channels + c)] = to_s16(amplitude * envelope * 2.5 * x);
            }
        }
        i += burst + timing.between(rate * 30 / 1000, rate * 200 / 1000);
    }
    return pcm;
}

std::string wav_bytes(const pcm16& pcm)
{
    uint32_t data_size = static_cast<uint32_t>(pcm.samples.size() * 2);
    uint32_t block_align = static_cast<uint32_t>(pcm.channels) * 2;
    std::string out;
    out.reserve(44 + data_size);
    out += "RIFF";
    // The 36 bytes are the form type (4), the fmt chunk (8 + 16) and the data chunk's header (8).
    put_le(out, 36 + data_size, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);                                                 // fmt size
    put_le(out, 1, 2);                                                  // PCM
    put_le(out, static_cast<uint32_t>(pcm.channels), 2);                // channels
    put_le(out, static_cast<uint32_t>(pcm.rate), 4);                    // sample rate
    put_le(out, static_cast<uint32_t>(pcm.rate) * block_align, 4);      // byte rate
    put_le(out, block_align, 2);                                        // block align
    put_le(out, 16, 2);                                                 // bits per sample
    out += "data";
    put_le(out, data_size, 4);
    for (int16_t s : pcm.samples)
        put_le(out, static_cast<uint16_t>(s), 2);
    return out;
}

bool write_wav(const std::string& path, const pcm16& pcm)
{
    std::string bytes = wav_bytes(pcm);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs first so that the file is closed even after a short write, and its result
    // catches errors that show only when buffered data is flushed.
    return std::fclose(f) == 0 && ok;
}

}  // namespace test_support
