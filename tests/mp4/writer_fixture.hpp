// Shared set-up for the writer tests: a writer over a given sink with a
// fixed creation time, and synthetic frames whose bytes tell them apart.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mp4/m4a_writer.hpp"

inline constexpr uint64_t FIXED_TIME = 3786912000;  // 2024-01-01, seconds since 1904
inline constexpr uint8_t AAC_LC_44100_STEREO[2] = {0x12, 0x10};

struct writer_setup {
    uint32_t timescale = 44100;
    uint32_t frame_duration = 1024;
    uint32_t flags = 0;
    uint32_t bitrate_mode = 0;
};

inline std::unique_ptr<m4a_writer> started_writer(m4a_io& io, const writer_setup& setup = {})
{
    auto writer = m4a_writer::create(io, setup.timescale);
    writer->set_creation_time(FIXED_TIME);
    writer->tracks[0].channel_count = 2;
    writer->set_decoder_config(AAC_LC_44100_STEREO);
    writer->tracks[0].frame_duration = setup.frame_duration;
    writer->tracks[0].bitrate_mode = setup.bitrate_mode;
    writer->flags = setup.flags;
    writer->begin();
    return writer;
}

// Frame i: 200 + i % 13 bytes, each byte a function of i and its place.
inline std::vector<uint8_t> synthetic_frame(uint32_t i)
{
    std::vector<uint8_t> frame(200 + i % 13);
    for (size_t k = 0; k < frame.size(); ++k)
        frame[k] = uint8_t(i * 31 + k);
    return frame;
}

inline std::vector<uint8_t> write_frames(m4a_writer& writer, uint32_t count)
{
    std::vector<uint8_t> media;
    for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> frame = synthetic_frame(i);
        writer.write_sample(frame);
        media.insert(media.end(), frame.begin(), frame.end());
    }
    return media;
}
