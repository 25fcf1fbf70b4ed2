#include "input/soft_clipper.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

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

// The first index of the trailing same-sign run, which stays held back
// because its half wave may go on in the next block.
uint32_t judgeable_limit(const float* x, uint32_t count)
{
    if (count == 0)
        return 0;
    float last = x[count - 1];
    uint32_t s = count;
    while (s > 0 && x[s - 1] * last > 0.0f)
        --s;
    return s;
}

void shape_range(float* x, uint32_t begin, uint32_t end, float peak, bool positive)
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

void shape_half_waves(float* x, uint32_t shaped, uint32_t limit)
{
    uint32_t f = shaped;
    while (f < limit) {
        uint32_t g = f;
        while (g < limit && !(x[g] > 1.0f || x[g] < -1.0f))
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
      lanes_(channels_)
{
}

int64_t soft_clipper::read(void* buffer, uint32_t nframes)
{
    if (nframes == 0 || channels_ == 0)
        return 0;
    auto* out = static_cast<float*>(buffer);
    for (;;) {
        if (!grow_pow2(input_, uint64_t{nframes} * channels_))
            return -1;
        uint32_t got = 0;
        while (got < nframes) {
            int64_t n = source_->read(input_.data() + size_t{got} * channels_, nframes - got);
            if (n <= 0)
                break;  // a failing source is the end of the input
            got += static_cast<uint32_t>(n);
        }

        uint32_t ready = nframes;
        for (unsigned c = 0; c < channels_; ++c) {
            clip_lane& lane = lanes_[c];
            if (!grow_pow2(lane.pending, uint64_t{lane.count} + got))
                return -1;
            float* x = lane.pending.data();
            for (uint32_t i = 0; i < got; ++i) {
                float v = input_[size_t{i} * channels_ + c];
                x[lane.count + i] = v > 3.0f ? 3.0f : v < -3.0f ? -3.0f : v;  // NaN passes
            }
            lane.count += got;
            uint32_t limit = got == 0 ? lane.count : judgeable_limit(x, lane.count);
            limit = std::max(limit, lane.shaped);
            shape_half_waves(x, lane.shaped, limit);
            lane.shaped = limit;
            ready = std::min(ready, lane.shaped);
        }

        if (ready > 0) {
            for (unsigned c = 0; c < channels_; ++c) {
                clip_lane& lane = lanes_[c];
                for (uint32_t i = 0; i < ready; ++i)
                    out[size_t{i} * channels_ + c] = lane.pending[i];
                std::copy(lane.pending.begin() + ready, lane.pending.begin() + lane.count,
                          lane.pending.begin());
                lane.count -= ready;
                lane.shaped -= ready;
            }
            frames_out_ += ready;
            return ready;
        }
        if (lanes_[0].count == 0)
            return 0;
    }
}
