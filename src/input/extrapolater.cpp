/*
 * Runs one block behind its source: the first read fetches a block but returns a lead-in predicted
 * backwards from it, later reads deliver the pending block while fetching the next, and the end of
 * the input produces a lead-out that is drained until empty. Two blocks alternate through
 * current_, which names the one to fill next while the other holds audio still to be delivered.
 * Prediction is linear and per channel, and silence replaces it when there is too little history.
 */
#include "input/extrapolater.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr unsigned LPC_ORDER = 32;

// A violated caller contract; stops release builds too.
[[noreturn]] void contract_failed(const char* expression)
{
    std::fprintf(stderr, "%s:%d: extrapolater::read: Assertion `%s' failed.\n", __FILE__,
                 __LINE__, expression);
    std::abort();
}

// Autocorrelation, Levinson-Durbin and a slight bandwidth expansion; a[j]
// belongs to delay j + 1.
void lpc_coefficients(const int16_t* x, size_t stride, uint32_t length, float* coefficients)
{
    double r[LPC_ORDER + 1];
    for (unsigned k = 0; k <= LPC_ORDER; ++k) {
        double sum = 0.0;
        for (uint32_t i = 0; i + k < length; ++i)
            sum += static_cast<double>(x[i * stride]) * static_cast<double>(x[(i + k) * stride]);
        // The square of 1/32768, as if the samples had been scaled to the range -1 to 1; the
        // absolute part of the threshold below relies on this scale.
        r[k] = sum * (1.0 / 1073741824.0);  // 2^-30
    }

    double a[LPC_ORDER] = {};
    double error = r[0] * 1.0000000001;
    // The absolute part covers silence: with r[0] = 0 the error is 0, below 1e-10, so the loop
    // stops at once with zero coefficients and never divides by zero.
    double threshold = r[0] * 1e-9 + 1e-10;
    for (unsigned m = 0; m < LPC_ORDER; ++m) {
        if (threshold > error) {
            std::fill(a + m, a + LPC_ORDER, 0.0);
            break;
        }
        double acc = r[m + 1];
        for (unsigned j = 0; j < m; ++j)
            acc += a[j] * r[m - j];
        double k = -acc / error;
        a[m] = k;
        // Mirrored entries are updated in pairs because each needs the other's old value. For m =
        // 3 that is a[0] with a[2], and the middle a[1] is scaled after the loop.
        for (unsigned j = 0; j < m / 2; ++j) {
            double low = a[j], high = a[m - 1 - j];
            a[j] = low + k * high;
            a[m - 1 - j] = high + k * low;
        }
        if (m % 2 == 1)
            a[(m - 1) / 2] *= 1.0 + k;
        error *= 1.0 - k * k;
    }

    // Delay d ends up scaled by 0.99 to the power d, which pulls the predictor's poles inward so
    // that long extrapolations tend to fade rather than ring.
    double damp = 0.99;
    for (unsigned j = 0; j < LPC_ORDER; ++j) {
        coefficients[j] = static_cast<float>(a[j] * damp);
        damp *= 0.99;
    }
}

int16_t to_s16(float y)
{
    double v = 32768.0 * static_cast<double>(y);
    // Tested first because clamp lets NaN through and converting it to an integer is undefined.
    if (std::isnan(v))
        return 0;
    v = std::clamp(v, -32768.0, 32767.0);
    return static_cast<int16_t>(std::nearbyint(v));  // halves to even
}

} // namespace

// Samples are interleaved. history_frames must be at least LPC_ORDER, or the unsigned subtraction
// that finds the tail wraps; the callers here compare with MIN_HISTORY first. When memory runs out
// the output is silence.
void lpc_extrapolate(const int16_t* history, uint32_t history_frames, unsigned channels,
                     int16_t* out, uint32_t nframes)
{
    std::vector<float> y;
    try {
        y.resize(size_t{nframes} + LPC_ORDER);
    } catch (const std::bad_alloc&) {
        std::fill(out, out + size_t{nframes} * channels, int16_t{0});
        return;
    }
    for (unsigned c = 0; c < channels; ++c) {
        float a[LPC_ORDER];
        lpc_coefficients(history + c, channels, history_frames, a);

        const int16_t* tail = history + size_t{history_frames - LPC_ORDER} * channels + c;
        for (unsigned i = 0; i < LPC_ORDER; ++i)
            y[i] = static_cast<float>(tail[size_t{i} * channels]) * (1.0f / 32768.0f);
        for (uint32_t i = 0; i < nframes; ++i) {
            float sum = 0.0f;
            // a[0] goes with the newest sample: for i = 0 the loop reads y[31] down to y[0].
            for (unsigned j = 0; j < LPC_ORDER; ++j)
                sum += a[j] * y[LPC_ORDER + i - 1 - j];
            // The prediction is fed back unrounded and unclamped; only the copy in out is limited
            // to 16 bits.
            y[LPC_ORDER + i] = -sum;
            out[size_t{i} * channels + c] = to_s16(y[LPC_ORDER + i]);
        }
    }
}

// The format is read through source_, since the parameter has been moved from; source_ must
// therefore be initialised before channels_, and the source must be non-null with its format
// already set.
extrapolater::extrapolater(std::unique_ptr<sample_source> source)
    : source_(std::move(source)), channels_(source_->format().channels_per_frame)
{
}

bool extrapolater::grow(block_buffer& block, uint64_t frames)
{
    uint64_t need = frames * channels_;
    // Storage is never shrunk, so samples.size() is capacity and count alone tells how many frames
    // are valid.
    if (block.samples.size() >= need)
        return true;
    try {
        block.samples.reserve(need);
        block.samples.resize(need);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// Reads up to nframes frames into the block; 0 also when it cannot grow.
uint32_t extrapolater::read_block(block_buffer& block, uint32_t nframes)
{
    if (!grow(block, nframes))
        return 0;
    uint32_t got = 0;
    while (got < nframes) {
        int64_t n = source_->read(block.samples.data() + size_t{got} * channels_, nframes - got);
        if (n <= 0)
            break;  // a failing source is the end of the input
        got += static_cast<uint32_t>(n);
    }
    return got;
}

// n frames of silence, or as many as the block can hold when it cannot grow.
void extrapolater::fill_silence(block_buffer& block, uint32_t nframes)
{
    if (!grow(block, nframes))
        nframes = channels_ ? static_cast<uint32_t>(block.samples.size() / channels_) : 0;
    std::fill_n(block.samples.begin(), size_t{nframes} * channels_, int16_t{0});
    block.count = nframes;
}

// Whole frames are swapped, so channels keep their places: L0 R0 L1 R1 becomes L1 R1 L0 R0.
void extrapolater::reverse_frames(int16_t* samples, uint32_t frames) const
{
    if (frames < 2)
        return;
    for (uint32_t i = 0, j = frames - 1; i < j; ++i, --j)
        std::swap_ranges(samples + size_t{i} * channels_, samples + size_t{i + 1} * channels_,
                         samples + size_t{j} * channels_);
}

int64_t extrapolater::read(void* buffer, uint32_t nframes)
{
    // Answered before the state is looked at, as a zero request in the pass state would fail the
    // check against the pending block.
    if (nframes == 0)
        return 0;
    auto* out = static_cast<int16_t*>(buffer);
    switch (state_) {
    case state::state_begin:
        return read_begin(out, nframes);
    case state::state_pass:
        return read_pass(out, nframes);
    case state::state_drain:
        return read_drain(out, nframes);
    case state::state_end:
        break;
    }
    return 0;
}

int64_t extrapolater::read_begin(int16_t* out, uint32_t nframes)
{
    block_buffer& block = blocks_[current_];
    uint32_t got = read_block(block, nframes);
    if (got > 0) {
        block.count = got;
        // The filled block is now blocks_[current_ ^ 1], where read_pass looks for it. On empty
        // input there is no flip, and read_drain finds the silence in blocks_[current_].
        current_ ^= 1;
    }
    if (got >= MIN_HISTORY) {
        // Predicting the reversed start runs the signal backwards in time.
        reverse_frames(block.samples.data(), got);
        lpc_extrapolate(block.samples.data(), got, channels_, out, nframes);
        // The frame nearest the input was predicted first and has to come last. The block itself
        // is turned back too, because read_pass delivers it next.
        reverse_frames(out, nframes);
        reverse_frames(block.samples.data(), got);
    } else {
        std::fill_n(out, size_t{nframes} * channels_, int16_t{0});
    }
    if (got > 0) {
        state_ = state::state_pass;
    } else {
        fill_silence(block, nframes);  // the lead-out of an empty input
        state_ = state::state_drain;
    }
    return nframes;
}

int64_t extrapolater::read_pass(int16_t* out, uint32_t nframes)
{
    block_buffer* bp = &blocks_[current_ ^ 1];
    block_buffer& next = blocks_[current_];
    // The pending block is delivered whole, so a request must not be smaller than it: with 1024
    // frames pending, asking for 512 aborts.
    if (!(bp->count <= nframes))
        contract_failed("bp->count <= nframes");
    uint32_t t = bp->count;
    // Copied out before anything else, since joining the blocks below rewrites bp.
    std::copy_n(bp->samples.begin(), size_t{t} * channels_, out);

    uint32_t got = read_block(next, nframes);
    if (got > 0) {
        next.count = got;
        current_ ^= 1;
        return t;
    }

    // The input has ended: next still holds the block delivered before bp.
    uint32_t w = next.count;
    if (t >= MIN_HISTORY && grow(next, nframes)) {
        lpc_extrapolate(bp->samples.data(), t, channels_, next.samples.data(), nframes);
        next.count = nframes;
    } else if (t < MIN_HISTORY && w > 0 && grow(*bp, uint64_t{w} + t) &&
               grow(next, std::max<uint64_t>(uint64_t{w} + t, nframes))) {
        // Too short to predict from alone: join the block before it.
        size_t ws = size_t{w} * channels_, ts = size_t{t} * channels_;
        // Moves the t frames up by w, back to front because the ranges may overlap, to make room
        // for the older block. With w = 1024 and t = 10 the joined history is 1034 frames.
        std::copy_backward(bp->samples.begin(), bp->samples.begin() + ts,
                           bp->samples.begin() + ws + ts);
        std::copy_n(next.samples.begin(), ws, bp->samples.begin());
        bp->count = w + t;
        if (bp->count >= MIN_HISTORY) {
            lpc_extrapolate(bp->samples.data(), bp->count, channels_, next.samples.data(),
                            nframes);
            next.count = nframes;
        } else {
            fill_silence(next, nframes);
        }
    } else {
        fill_silence(next, nframes);
    }
    state_ = state::state_drain;
    // Still the size of the last input block, even when bp->count has grown to w + t.
    return t;
}

int64_t extrapolater::read_drain(int16_t* out, uint32_t nframes)
{
    block_buffer& block = blocks_[current_];
    uint32_t k = std::min(nframes, block.count);
    size_t ks = size_t{k} * channels_;
    size_t held = size_t{block.count} * channels_;
    std::copy_n(block.samples.begin(), ks, out);
    // What is left moves to the front for the next call. A lead-out of 1000 frames read 400 at a
    // time gives 400, 400 and 200, and the last of these sets the end state.
    std::copy(block.samples.begin() + ks, block.samples.begin() + held, block.samples.begin());
    block.count -= k;
    if (block.count == 0)
        state_ = state::state_end;
    return k;
}
