// FLAC test streams made at test time by the flac and metaflac tools, from
// PCM of any depth generated here, with the same audio as a WAV image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flac_fixture {

using bytes = std::vector<uint8_t>;

// Interleaved integer samples of bits significant bits (8 to 32).
struct audio {
    int rate = 44100;
    int channels = 2;
    int bits = 16;
    std::vector<int32_t> samples;

    int64_t frames() const { return channels ? static_cast<int64_t>(samples.size()) / channels : 0; }
};

// Tones and a little noise, different on every channel, near full scale.
audio make_audio(int rate, int channels, int bits, int64_t frames, uint32_t seed = 1);

// A WAV image of the audio: plain PCM when mask is 0, else extensible with
// that mask. Containers of bits rounded up to bytes.
bytes wav_image(const audio& pcm, uint32_t mask = 0);
// The samples as raw little-endian signed bytes, as flac's raw input takes them.
bytes raw_image(const audio& pcm);

// Runs a tool (looked up in PATH); the reason when it failed.
std::optional<std::string> run_tool(const std::vector<std::string>& argv);

// flac on a WAV file: flac -s -f [args] -o flac_path wav_path.
std::optional<std::string> encode_file(const std::string& wav_path, const std::string& flac_path,
                                       const std::vector<std::string>& args = {});
// flac reading raw samples from a pipe and writing to standard output, which
// leaves STREAMINFO without total samples and MD5 signature.
std::optional<std::string> encode_piped(const audio& pcm, const std::string& flac_path);

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& contents);

} // namespace flac_fixture
