// Comparing decoded audio with the signal that was encoded.
#pragma once

#include <cstdint>

#include "signals.hpp"

namespace test_support {

// Throughout, lag L pairs reference frame i with decoded frame i + L: a
// decoder that delays the signal by D frames has its best lag at D.

struct lag_match {
    int64_t lag = 0;
    double correlation = 0;  // normalised, -1..1; 0 when nothing overlaps
};

// The lag in [min_lag, max_lag] with the highest normalised correlation of
// one channel (computed by FFT over the whole overlap).
lag_match find_best_lag(const pcm16& reference, const pcm16& decoded, int channel, int64_t min_lag,
                        int64_t max_lag);

// Normalised correlation of one channel over the frames both cover at lag.
double correlation_at(const pcm16& reference, const pcm16& decoded, int channel, int64_t lag);

// Signal-to-noise ratio in dB of decoded against reference at lag, over
// reference frames [start, start + count) clipped to what both cover; all
// channels when channel is -1. Infinite for identical signals, NaN when no
// frame is covered or the reference is silent there.
double snr_db(const pcm16& reference, const pcm16& decoded, int64_t lag, int64_t start, int64_t count,
              int channel = -1);

}  // namespace test_support
