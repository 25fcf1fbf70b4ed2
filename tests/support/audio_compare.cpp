/*
 * The decoded signal is matched to its reference in two ways: by normalised correlation, which
 * ignores gain, and by signal-to-noise ratio, which does not. find_best_lag tries a whole range of
 * lags through one FFT correlation, while correlation_at and snr_db sum directly at a lag the
 * caller gives. All of them take their frame range from overlap_at, so they agree on which frames
 * a lag pairs up. The functions share no state.
 */
#include "audio_compare.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace test_support {

namespace {

using complex = std::complex<double>;

// In-place iterative radix-2 FFT; size is a power of two.
void fft(std::vector<complex>& a, bool inverse)
{
    const size_t n = a.size();
    // Reorders the input by bit-reversed index, as the butterflies below expect. j tracks the
    // reversal of i by adding one from the top bit down: with n = 8, i = 1 gives j = 4 and i = 3
    // gives j = 6. Swapping only when i < j keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Each pass merges transforms of len / 2 points into transforms of len points. Only the sign
    // of the angle separates forward from inverse.
    for (size_t len = 2; len <= n; len <<= 1) {
        double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
        complex step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            complex w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                complex u = a[i + k];
                complex v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
    // The passes alone scale a forward and inverse pair by n, so the inverse divides it out and
    // correlation values keep the scale of the samples.
    if (inverse)
        for (auto& x : a)
            x /= static_cast<double>(n);
}

// Pulls one channel out of the interleaved samples. A channel the signal lacks gives an empty
// vector, which find_best_lag treats as nothing to match.
std::vector<double> channel_of(const pcm16& pcm, int channel)
{
    std::vector<double> x(static_cast<size_t>(pcm.frames()));
    if (channel < 0 || channel >= pcm.channels)
        return {};
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = pcm.samples[i * static_cast<size_t>(pcm.channels) + static_cast<size_t>(channel)];
    return x;
}

// Prefix sums of squares, so the energy of any range is one subtraction.
std::vector<double> energy_prefix(const std::vector<double>& x)
{
    std::vector<double> e(x.size() + 1, 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        e[i + 1] = e[i] + x[i] * x[i];
    return e;
}

// Reference frames [first, last) overlap decoded frames [first + lag, last + lag).
struct overlap {
    int64_t first, last;
};

// With 10 reference and 8 decoded frames, lag 3 gives [0, 5) and lag -2 gives [2, 10). When
// nothing overlaps, last is raised to first, so the range is empty and not negative.
overlap overlap_at(int64_t ref_frames, int64_t dec_frames, int64_t lag)
{
    int64_t first = std::max<int64_t>(0, -lag);
    int64_t last = std::min(ref_frames, dec_frames - lag);
    return {first, std::max(first, last)};
}

double normalise(double dot, double energy_ref, double energy_dec)
{
    // Silence on either side makes the denominator zero; the result is then 0 instead of a
    // division by zero.
    double denominator = std::sqrt(energy_ref * energy_dec);
    return denominator > 0 ? dot / denominator : 0.0;
}

}  // namespace

lag_match find_best_lag(const pcm16& reference, const pcm16& decoded, int channel, int64_t min_lag,
                        int64_t max_lag)
{
    std::vector<double> ref = channel_of(reference, channel);
    std::vector<double> dec = channel_of(decoded, channel);
    lag_match best;
    if (ref.empty() || dec.empty() || min_lag > max_lag)
        return best;
    const auto nr = static_cast<int64_t>(ref.size());
    const auto nd = static_cast<int64_t>(dec.size());

    // r[L] = sum ref[i] dec[i + L]: the circular correlation of the padded
    // signals holds it at index L for L >= 0 and at n + L for L < 0.
    size_t n = 1;
    // n must reach the sum of both lengths, or negative lags would wrap onto positive ones. With 3
    // and 4 frames n is 8: lags 0 to 3 sit at indices 0 to 3, lags -1 and -2 at 7 and 6.
    while (n < ref.size() + dec.size())
        n <<= 1;
    std::vector<complex> a(n), b(n);
    std::copy(ref.begin(), ref.end(), a.begin());
    std::copy(dec.begin(), dec.end(), b.begin());
    fft(a, false);
    fft(b, false);
    // Conjugating the reference spectrum turns the product into a correlation; without it the
    // inverse would yield a convolution.
    for (size_t i = 0; i < n; ++i)
        a[i] = std::conj(a[i]) * b[i];
    fft(a, true);

    std::vector<double> er = energy_prefix(ref), ed = energy_prefix(dec);
    best.correlation = -std::numeric_limits<double>::infinity();
    // The range is clamped to lags where at least one frame overlaps, which also keeps the index
    // into a within bounds.
    for (int64_t lag = std::max(min_lag, -nr + 1); lag <= std::min(max_lag, nd - 1); ++lag) {
        overlap o = overlap_at(nr, nd, lag);
        if (o.last <= o.first)
            continue;
        double dot = a[static_cast<size_t>(lag >= 0 ? lag : static_cast<int64_t>(n) + lag)].real();
        double c = normalise(dot, er[o.last] - er[o.first], ed[o.last + lag] - ed[o.first + lag]);
        // The strict comparison keeps the smallest lag when several tie.
        if (c > best.correlation) {
            best.correlation = c;
            best.lag = lag;
        }
    }
    // No lag in the requested range overlapped, so the result goes back to its defaults rather
    // than returning minus infinity.
    if (best.correlation == -std::numeric_limits<double>::infinity())
        best = {};
    return best;
}

double correlation_at(const pcm16& reference, const pcm16& decoded, int channel, int64_t lag)
{
    if (channel < 0 || channel >= reference.channels || channel >= decoded.channels)
        return 0;
    overlap o = overlap_at(reference.frames(), decoded.frames(), lag);
    double dot = 0, er = 0, ed = 0;
    for (int64_t i = o.first; i < o.last; ++i) {
        double r = reference.at(i, channel), d = decoded.at(i + lag, channel);
        dot += r * d;
        er += r * r;
        ed += d * d;
    }
    return normalise(dot, er, ed);
}

double snr_db(const pcm16& reference, const pcm16& decoded, int64_t lag, int64_t start, int64_t count,
              int channel)
{
    // Only channels present in both signals can be compared, so a negative channel sums over the
    // smaller of the two counts.
    const int channels = std::min(reference.channels, decoded.channels);
    if (channel >= channels || start < 0 || count < 0)
        return std::numeric_limits<double>::quiet_NaN();
    overlap o = overlap_at(reference.frames(), decoded.frames(), lag);
    int64_t first = std::max(o.first, start);
    int64_t last = std::min(o.last, start + count);
    double signal = 0, noise = 0;
    for (int64_t i = first; i < last; ++i) {
        for (int c = channel < 0 ? 0 : channel; c < (channel < 0 ? channels : channel + 1); ++c) {
            double r = reference.at(i, c), d = decoded.at(i + lag, c);
            signal += r * r;
            noise += (r - d) * (r - d);
        }
    }
    if (last <= first || signal == 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (noise == 0)
        return std::numeric_limits<double>::infinity();
    // signal and noise are sums of squares, hence the factor 10: a ratio of 100 gives 20 dB.
    return 10 * std::log10(signal / noise);
}

}  // namespace test_support
