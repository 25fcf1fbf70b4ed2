// The bottom stage for AIFF and AIFF-C files: big-endian chunks, integer
// samples in either byte order or big-endian floats.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "input/sample_source.hpp"
#include "tags/tag_mapper.hpp"

class aiff_source final : public sample_source {
public:
    // ignore_length: read to the end of the stream whatever the header says.
    // The text chunks (NAME, AUTH, "(c) ", ANNO) go to mapper when it is set.
    aiff_source(std::unique_ptr<byte_source> stream, bool ignore_length, tag_mapper* mapper);

    // Reads the header from the current position up to the first sample
    // byte and sets the format and the length. 0, or -1 for a file that is
    // refused. Prints nothing.
    int parse_aiff_header();

    const sample_format& format() const override { return format_; }
    int64_t length() const override { return frames_total_; }
    int64_t position() const override { return frames_read_; }
    // At the end of the samples, the text chunks after them are read too.
    int64_t read(void* buffer, uint32_t nframes) override;

    int64_t data_offset() const { return data_offset_; }

private:
    int parse_comm_chunk(uint32_t size, bool aifc, uint32_t& frames);
    int parse_sound_header(uint32_t size, uint32_t comm_frames);
    int read_text_chunk(const char* key, uint32_t size);
    int skip_chunk(uint32_t size);
    void read_trailing_chunks();
    // Whether n more bytes are there; always true when the size is unknown.
    bool fits(uint64_t n);

    sample_format format_{};
    int64_t frames_total_ = PCM_LENGTH_UNKNOWN;
    int64_t frames_read_ = 0;
    int64_t data_offset_ = -1;
    int64_t stream_size_ = -1;  // -1 when the stream cannot tell (a pipe)
    // Bytes of the sound chunk after the frames counted in frames_total, pad
    // included; unset when the samples run to the end of the stream.
    std::optional<uint64_t> sound_tail_;
    bool trailing_done_ = false;
    bool ignore_length_ = false;
    tag_mapper* mapper_ = nullptr;
    std::unique_ptr<byte_source> stream_;
};

// The sample rate held in an 80-bit IEEE extended number, truncated to whole
// hertz; nullopt for a rate below 1 Hz, at or above 2^32, or not a number.
std::optional<uint32_t> extended_to_rate(const std::array<uint8_t, 10>& bytes);
