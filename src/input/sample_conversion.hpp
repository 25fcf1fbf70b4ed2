// The two stages that bring any stored layout to signed 16-bit samples:
// the unpacker widens to host-order 32-bit words (full-scale integers or
// floats), the narrower reduces those to 16 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "input/sample_source.hpp"

// Converts count samples; in holds stored samples, out receives 32-bit words.
// Buffers need no particular alignment.
using unpack_routine = void (*)(const unsigned char* in, unsigned char* out, size_t count);
using narrow_routine = void (*)(const unsigned char* in, int16_t* out, size_t count);

// The routine for a stored layout, nullptr when there is none.
unpack_routine find_unpack_routine(uint32_t sample_type, unsigned bytes_per_sample);

class sample_unpacker final : public sample_source {
public:
    explicit sample_unpacker(std::unique_ptr<sample_source> source);

    const sample_format& format() const override { return format_; }
    int64_t length() const override { return source_->length(); }
    int64_t position() const override { return source_->position(); }
    int64_t read(void* buffer, uint32_t nframes) override;
    bool failed() const override { return source_->failed(); }

private:
    std::unique_ptr<sample_source> source_;
    sample_format format_;
    unpack_routine unpack_;
    std::vector<unsigned char> work_;
};

class sample_narrower final : public sample_source {
public:
    explicit sample_narrower(std::unique_ptr<sample_source> source);

    const sample_format& format() const override { return format_; }
    int64_t length() const override { return source_->length(); }
    int64_t position() const override { return source_->position(); }
    int64_t read(void* buffer, uint32_t nframes) override;
    bool failed() const override { return source_->failed(); }

private:
    std::unique_ptr<sample_source> source_;
    sample_format format_;
    narrow_routine narrow_;
    std::vector<unsigned char> work_;
};

// Fills work with up to nframes frames of frame_bytes each from source, calling
// again after short reads; a failing source counts as the end. Grows work to
// exactly what is needed. Returns the frames obtained, or -1 when work cannot
// grow.
int64_t read_frames(sample_source& source, std::vector<unsigned char>& work, uint32_t nframes,
                    size_t frame_bytes);
