// The bottom stage for RIFF WAVE and RF64 files, and for headerless raw PCM.
#pragma once

#include <cstdint>
#include <memory>

#include "input/sample_source.hpp"

class wave_source final : public sample_source {
public:
    // ignore_length: read to the end of the stream whatever the header says.
    wave_source(std::unique_ptr<byte_source> stream, bool ignore_length);
    // Raw PCM: the format is given, there is no header.
    wave_source(std::unique_ptr<byte_source> stream, const sample_format& raw_format);

    // Reads the header from the current position up to the first sample
    // byte. 0 with format and data offset filled and data_length set to the
    // stated data size (0 when none is stated), or -1. Prints nothing.
    int parse_wave_header(uint64_t& data_length);
    // Sets the total frame count after a successful header parse.
    void set_length(uint64_t data_length);
    // Sets the total frame count of raw PCM from the stream's size.
    void set_raw_length();

    const sample_format& format() const override { return format_; }
    int64_t length() const override { return frames_total_; }
    int64_t position() const override { return frames_read_; }
    int64_t read(void* buffer, uint32_t nframes) override;

    int64_t data_offset() const { return data_offset_; }

private:
    int parse_format_chunk(uint32_t size);
    void length_from_stream_size(int64_t start);

    sample_format format_{};
    int64_t frames_total_ = PCM_LENGTH_UNKNOWN;
    int64_t frames_read_ = 0;
    // 64 bits, so a data chunk far into a large RF64 file keeps its offset.
    int64_t data_offset_ = -1;
    bool ignore_length_ = false;
    std::unique_ptr<byte_source> stream_;
};
