// Test signals as interleaved 16-bit PCM, and WAV files holding them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct pcm16 {
    std::vector<int16_t> samples;  // interleaved
    int rate = 0;
    int channels = 0;

    int64_t frames() const { return channels > 0 ? static_cast<int64_t>(samples.size()) / channels : 0; }
    int16_t at(int64_t frame, int channel) const { return samples[static_cast<size_t>(frame * channels + channel)]; }
};

// A sum of sines at non-harmonic frequencies (a different set per channel,
// so a channel swap shows), each at a share of the peak amplitude (0..1).
pcm16 make_multitone(int rate, int channels, int64_t frames, double amplitude = 0.3);

// Low-passed noise in bursts of 40..160 ms with silence of 30..200 ms
// between them; the sharp onsets give cross-correlation one clear peak. The
// signal starts with silence. Channels carry different noise.
pcm16 make_noise_bursts(int rate, int channels, int64_t frames, uint32_t seed = 1, double amplitude = 0.3);

// A canonical 16-bit PCM WAV image (44-byte header).
std::string wav_bytes(const pcm16& pcm);
bool write_wav(const std::string& path, const pcm16& pcm);

}  // namespace test_support
