// The stage interface of the PCM input chain and the byte stream below it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>

inline constexpr uint32_t PCM_SINT = 1;
inline constexpr uint32_t PCM_UINT = 2;
inline constexpr uint32_t PCM_FLOAT = 4;
inline constexpr uint32_t PCM_BIG_ENDIAN = 8;

// Total length of an input whose size is not known.
inline constexpr int64_t PCM_LENGTH_UNKNOWN = std::numeric_limits<int64_t>::max();

struct sample_format {
    uint32_t sample_type = 0;       // PCM_SINT / PCM_UINT / PCM_FLOAT, maybe | PCM_BIG_ENDIAN
    uint32_t sample_rate = 0;       // frames per second
    uint8_t bits_per_channel = 0;   // significant bits of one sample
    uint8_t bytes_per_frame = 0;    // bytes of one whole frame
    uint8_t channels_per_frame = 0;
    uint32_t channel_mask = 0;      // WAVE speaker bits, 0 = not specified
};

// One stage of the input chain. Each stage owns the stage below it; the
// destructor is the chain's destroy. Counts are frames.
class sample_source {
public:
    virtual ~sample_source() = default;

    // The format of the frames this stage delivers; stable for its lifetime.
    virtual const sample_format& format() const = 0;
    // Total frames of the input, PCM_LENGTH_UNKNOWN when not available.
    virtual int64_t length() const = 0;
    // Input frames consumed so far.
    virtual int64_t position() const = 0;
    // Up to nframes frames into buffer; 0 at the end, -1 on failure.
    virtual int64_t read(void* buffer, uint32_t nframes) = 0;
    // True once the input ended on an error that must end the run rather
    // than count as its end; the failing stage has said why.
    virtual bool failed() const { return false; }
};

// The byte stream under the container readers. seek and tell are optional:
// pipes have no seek, and callers must ask before using them.
class byte_source {
public:
    virtual ~byte_source() = default;

    // Bytes read (fewer at the end of the stream), 0 at the end, -1 on error.
    virtual int64_t read(void* buffer, uint32_t nbytes) = 0;
    virtual bool has_seek() const { return false; }
    virtual bool has_tell() const { return false; }
    // origin: 0 from the start, 1 from the current position, 2 from the end.
    virtual int seek(int64_t /*offset*/, int /*origin*/) { return -1; }
    virtual int64_t tell() { return -1; }
};

// A byte_source over an open stdio stream (not owned). seekable is false for
// pipes and consoles.
class file_byte_source final : public byte_source {
public:
    file_byte_source(FILE* file, bool seekable) : file_(file), seekable_(seekable) {}

    int64_t read(void* buffer, uint32_t nbytes) override;
    bool has_seek() const override { return seekable_; }
    bool has_tell() const override { return true; }
    int seek(int64_t offset, int origin) override;
    int64_t tell() override;

private:
    FILE* file_;
    bool seekable_;
};
