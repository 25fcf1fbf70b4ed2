// ffmpeg and ffprobe as independent decoders and inspectors of our output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "signals.hpp"

namespace test_support {

struct ffprobe_stream {
    std::string codec_type;   // "audio"
    std::string codec_name;   // "aac", "pcm_s16le"
    std::string profile;      // "LC", "HE-AAC", "HE-AACv2", "LD", "ELD" ...
    int sample_rate = 0;
    int channels = 0;
    std::string channel_layout;
    std::string time_base;    // "1/44100"
    std::string duration;     // as printed, e.g. "10.000000"; empty when absent
    double duration_seconds = -1;  // -1 when absent
    int64_t duration_ts = -1;      // in time_base units; -1 when absent
    int64_t nb_frames = -1;        // packets for AAC; -1 when absent
    int64_t bit_rate = -1;
    std::map<std::string, std::string> tags;
};

struct ffprobe_info {
    std::vector<ffprobe_stream> streams;
    std::string format_name;                  // "mov,mp4,m4a,3gp,3g2,mj2", "aac", "loas", "wav"
    double format_duration = -1;
    std::map<std::string, std::string> tags;  // container metadata as ffmpeg names it

    const ffprobe_stream* audio() const;      // the first audio stream
};

// Runs ffprobe; nullopt (with the reason in *error) if it fails.
std::optional<ffprobe_info> ffprobe(const std::string& path, std::string* error = nullptr);

// The first audio stream decoded by ffmpeg to interleaved s16 at its own rate
// and channel count (any edit list in an M4A file applied).
std::optional<pcm16> ffmpeg_decode(const std::string& path, std::string* error = nullptr);

}  // namespace test_support
