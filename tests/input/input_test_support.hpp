// Test doubles for the input chain: an in-memory byte stream and an
// in-memory sample source, both able to act like a pipe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "input/sample_source.hpp"

class memory_byte_source final : public byte_source {
public:
    struct options {
        bool seekable = true;
        uint32_t max_read = UINT32_MAX;  // smaller: partial reads like a pipe
        int64_t error_at = -1;           // a read starting here fails
    };

    explicit memory_byte_source(std::vector<uint8_t> data) : data_(std::move(data)) {}
    memory_byte_source(std::vector<uint8_t> data, options opts)
        : data_(std::move(data)), opts_(opts)
    {
    }

    int64_t read(void* buffer, uint32_t nbytes) override
    {
        ++reads;
        if (opts_.error_at >= 0 && static_cast<int64_t>(pos_) >= opts_.error_at)
            return -1;
        size_t n = std::min<size_t>({nbytes, opts_.max_read, data_.size() - std::min(pos_, data_.size())});
        if (opts_.error_at >= 0)
            n = std::min<size_t>(n, static_cast<size_t>(opts_.error_at) - pos_);
        if (n > 0)
            std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        bytes_read += n;
        return static_cast<int64_t>(n);
    }
    bool has_seek() const override { return opts_.seekable; }
    bool has_tell() const override { return true; }
    int seek(int64_t offset, int origin) override
    {
        if (!opts_.seekable)
            return -1;
        ++seeks;
        int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(pos_)
                                                     : static_cast<int64_t>(data_.size());
        // Like lseek, refuse a position that would overflow or go negative.
        if (offset > std::numeric_limits<int64_t>::max() - base || base + offset < 0)
            return -1;
        pos_ = static_cast<size_t>(base + offset);
        return 0;
    }
    int64_t tell() override { return static_cast<int64_t>(pos_); }

    size_t pos() const { return pos_; }
    int reads = 0;
    int seeks = 0;
    size_t bytes_read = 0;

private:
    std::vector<uint8_t> data_;
    options opts_{};
    size_t pos_ = 0;
};

// Delivers stored frames in chunks of at most max_read frames, then 0 (or -1
// when fail_at_end is set).
class memory_sample_source final : public sample_source {
public:
    memory_sample_source(sample_format format, std::vector<uint8_t> data,
                         uint32_t max_read = UINT32_MAX, bool fail_at_end = false)
        : format_(format), data_(std::move(data)), max_read_(max_read), fail_at_end_(fail_at_end)
    {
    }
    template <typename T>
    static std::unique_ptr<memory_sample_source> of(sample_format format, const std::vector<T>& v,
                                                    uint32_t max_read = UINT32_MAX,
                                                    bool fail_at_end = false)
    {
        std::vector<uint8_t> bytes(v.size() * sizeof(T));
        if (!bytes.empty())
            std::memcpy(bytes.data(), v.data(), bytes.size());
        return std::make_unique<memory_sample_source>(format, std::move(bytes), max_read,
                                                      fail_at_end);
    }

    const sample_format& format() const override { return format_; }
    int64_t length() const override
    {
        return static_cast<int64_t>(data_.size() / format_.bytes_per_frame);
    }
    int64_t position() const override { return static_cast<int64_t>(pos_ / format_.bytes_per_frame); }
    int64_t read(void* buffer, uint32_t nframes) override
    {
        ++reads;
        size_t frame = format_.bytes_per_frame;
        size_t left = (data_.size() - pos_) / frame;
        size_t n = std::min<size_t>({nframes, max_read_, left});
        if (n == 0)
            return fail_at_end_ ? -1 : 0;
        std::memcpy(buffer, data_.data() + pos_, n * frame);
        pos_ += n * frame;
        return static_cast<int64_t>(n);
    }
    int reads = 0;

private:
    sample_format format_;
    std::vector<uint8_t> data_;
    uint32_t max_read_;
    bool fail_at_end_;
    size_t pos_ = 0;
};

inline sample_format make_format(uint32_t type, uint8_t bits, uint8_t channels, uint8_t bytes_per_frame,
                                 uint32_t rate = 44100, uint32_t mask = 0)
{
    sample_format f;
    f.sample_type = type;
    f.sample_rate = rate;
    f.bits_per_channel = bits;
    f.bytes_per_frame = bytes_per_frame;
    f.channels_per_frame = channels;
    f.channel_mask = mask;
    return f;
}

// Everything a source delivers when asked for n frames per call (T is the
// sample type of its format, or uint8_t for the stored bytes), and the
// result of every call (until the first 0 or -1, which is included).
template <typename T>
struct drained {
    std::vector<T> samples;
    std::vector<int64_t> results;
};

template <typename T>
drained<T> drain(sample_source& source, uint32_t n, size_t max_calls = 100000)
{
    drained<T> out;
    size_t per_frame = source.format().bytes_per_frame / sizeof(T);
    std::vector<T> buffer(size_t{n} * per_frame);
    for (size_t call = 0; call < max_calls; ++call) {
        int64_t got = source.read(buffer.data(), n);
        out.results.push_back(got);
        if (got <= 0)
            break;
        out.samples.insert(out.samples.end(), buffer.begin(),
                           buffer.begin() + static_cast<ptrdiff_t>(got * per_frame));
    }
    return out;
}

// Distinct bytes with no repeating pattern shorter than 256: sample data
// whose every byte shows where it landed.
inline std::vector<uint8_t> ramp(size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(i * 7 + 1);
    return out;
}
