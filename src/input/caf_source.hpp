// The bottom stage for Core Audio Format files holding linear PCM.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "input/sample_source.hpp"

// Receives one "info" entry: key and value are NUL-terminated, length is the
// value's. After the last entry of each chunk it is called once with a null
// key and value and length 0.
using caf_tag_callback = std::function<void(const char* key, const char* value, int64_t length)>;

// The largest channel count a CAF file may have here; the channel map has
// one entry per channel.
inline constexpr unsigned CAF_MAX_CHANNELS = 8;

class caf_source final : public sample_source {
public:
    // on_tag may be empty: the entries are then dropped.
    caf_source(std::unique_ptr<byte_source> stream, caf_tag_callback on_tag);

    // Reads from the first byte of the file up to the first sample byte,
    // handing the info entries before the data to the callback. 0 with
    // format, channel map and data offset filled and data_length set to the
    // data's byte size (-1 when the file leaves it open), or -1. Prints
    // nothing.
    int parse_caf_header(int64_t& data_length);
    // Sets the total frame count after a successful header parse.
    void set_length(int64_t data_length);

    const sample_format& format() const override { return format_; }
    int64_t length() const override { return frames_total_; }
    int64_t position() const override { return frames_read_; }
    // Frames in ascending speaker order. The read that returns 0 hands the
    // info entries stored after the data to the callback.
    int64_t read(void* buffer, uint32_t nframes) override;

    int64_t data_offset() const { return data_offset_; }
    // For output channel k, the file's channel that goes there.
    const std::array<uint8_t, CAF_MAX_CHANNELS>& channel_map() const { return channel_map_; }

private:
    int parse_desc_chunk(int64_t size);
    int parse_chan_chunk(int64_t size);
    int layout_from_labels(std::span<uint32_t> labels);
    int read_info_chunk(int64_t size);
    void read_trailing_chunks();
    void choose_reorder();
    void reorder(unsigned char* frames, size_t count) const;

    sample_format format_{};
    int64_t frames_total_ = PCM_LENGTH_UNKNOWN;
    int64_t frames_read_ = 0;
    int64_t data_offset_ = -1;
    std::unique_ptr<byte_source> stream_;
    caf_tag_callback on_tag_;
    std::array<uint8_t, CAF_MAX_CHANNELS> channel_map_{0, 1, 2, 3, 4, 5, 6, 7};
    // Byte k of an output frame is byte reorder_[k] of the file's frame;
    // empty when the file's order is kept.
    std::vector<uint8_t> reorder_;
};
