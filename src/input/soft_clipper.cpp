#include "input/soft_clipper.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <span>

namespace {

// Grows v to the smallest power of two not below need; false when it cannot.
bool grow_pow2(std::vector<float>& v, uint64_t need)
{
    if (v.size() >= need)
        return true;
    try {
        auto capacity = std::bit_ceil(need);
        v.reserve(capacity);
        v.resize(capacity);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// One channel of interleaved frames: sample i is x[i * stride].
struct channel_view {
    float* x;
    size_t stride;
    float& operator[](uint32_t i) const { return x[size_t{i} * stride]; }
};

// The first index of the trailing same-sign run, which stays held back
// because its half wave may go on in the next block.
uint32_t judgeable_limit(channel_view x, uint32_t count)
{
    if (count == 0)
        return 0;
    float last = x[count - 1];
    uint32_t s = count;
    while (s > 0 && x[s - 1] * last > 0.0f)
        --s;
    return s;
}

bool is_over(float v)
{
    return v > 1.0f || v < -1.0f;
}

// Whether any sample is beyond full scale; one branch-free pass the
// compiler vectorises (NaN is no over: its magnitude compares false).
bool has_overs(std::span<const float> samples)
{
    unsigned any = 0;
    for (float v : samples)
        any |= std::fabs(v) > 1.0f;
    return any != 0;
}

void limit_to_three(std::span<float> samples)
{
    for (float& v : samples)
        v = v > 3.0f ? 3.0f : v < -3.0f ? -3.0f : v;  // NaN passes
}

void shape_range(channel_view x, uint32_t begin, uint32_t end, float peak, bool positive)
{
    float p = peak;
    if (p < 2.0f) {
        float l = (p - 1.0f) / (p * p);
        if (positive)
            l = -l;
        for (uint32_t i = begin; i < end; ++i)
            x[i] = std::fma(x[i], x[i] * l, x[i]);
    } else {
        float k = (p - 2.0f) / (p * p * p);
        float m = (3.0f - 2.0f * p) / (p * p);
        if (!positive)
            m = -m;
        for (uint32_t i = begin; i < end; ++i) {
            float v = x[i];
            x[i] = std::fma(v * v, std::fma(k, v, m), v);
        }
    }
}

} // namespace

void shape_half_waves(float* samples, size_t stride, uint32_t shaped, uint32_t limit)
{
    channel_view x{samples, stride};
    uint32_t f = shaped;
    while (f < limit) {
        uint32_t g = f;
        while (g < limit && !is_over(x[g]))
            ++g;
        if (g == limit)
            return;
        uint32_t start = g;
        while (start > shaped && !(x[start - 1] * x[g] < 0.0f))
            --start;
        float h = x[g];
        float p = std::fabs(h);
        uint32_t e = g;
        while (e < limit && !(x[e] * h < 0.0f)) {
            if (std::fabs(x[e]) > p) {
                p = std::fabs(x[e]);
                h = x[e];
            }
            ++e;
        }
        shape_range(x, start, e, p, h > 0.0f);
        f = e;
    }
}

soft_clipper::soft_clipper(std::unique_ptr<sample_source> source)
    : source_(std::move(source)), channels_(source_->format().channels_per_frame),
      shaped_(channels_, 0)
{
}

int64_t soft_clipper::read(void* buffer, uint32_t nframes)
{
    if (nframes == 0 || channels_ == 0)
        return 0;
    auto* out = static_cast<float*>(buffer);
    const size_t channels = channels_;
    for (;;) {
        // The source writes straight behind the held frames.
        if (!grow_pow2(pending_, (uint64_t{count_} + nframes) * channels))
            return -1;
        float* frames = pending_.data();
        float* fresh = frames + size_t{count_} * channels;
        uint32_t got = 0;
        while (got < nframes) {
            int64_t n = source_->read(fresh + size_t{got} * channels, nframes - got);
            if (n <= 0)
                break;  // a failing source is the end of the input
            got += static_cast<uint32_t>(n);
        }
        std::span<float> block(fresh, size_t{got} * channels);
        // Without an over, limiting to 3 and shaping leave every sample as
        // it is, so a block of such samples is only judged.
        bool overs = has_overs(block);
        if (overs)
            limit_to_three(block);
        count_ += got;

        uint32_t ready = nframes;
        bool shape = overs || overs_held_;
        overs_held_ = false;
        for (unsigned c = 0; c < channels_; ++c) {
            channel_view x{frames + c, channels};
            uint32_t limit = got == 0 ? count_ : judgeable_limit(x, count_);
            limit = std::max(limit, shaped_[c]);
            if (shape) {
                shape_half_waves(frames + c, channels, shaped_[c], limit);
                for (uint32_t i = limit; i < count_ && !overs_held_; ++i)
                    overs_held_ = is_over(x[i]);
            }
            shaped_[c] = limit;
            ready = std::min(ready, limit);
        }

        if (ready > 0) {
            size_t delivered = size_t{ready} * channels;
            std::copy_n(frames, delivered, out);
            std::copy(frames + delivered, frames + size_t{count_} * channels, frames);
            count_ -= ready;
            for (uint32_t& s : shaped_)
                s -= ready;
            frames_out_ += ready;
            return ready;
        }
        if (count_ == 0)
            return 0;
    }
}
