/*
 * Tests a reader that puts one predicted block before its input and one after it, and the linear
 * predictor that fills those blocks. Generated frames go through a memory_sample_source into an
 * extrapolater, and drain collects the samples together with the result of each read. Those
 * results show the pattern: a lead-in as long as the request, the input one call late, a tail,
 * then 0. The predictor is also compared sample by sample with a plain reference version.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "input/extrapolater.hpp"
#include "input_test_support.hpp"

namespace {

// Channel 0: a sine of the given amplitude; channel 1: silence.
std::vector<int16_t> sine_frames(int64_t first, int64_t count, double amplitude = 12000.0)
{
    std::vector<int16_t> out;
    for (int64_t i = first; i < first + count; ++i) {
        // The phase depends only on the absolute frame number, so a call starting at -100 or at
        // the input's length gives the true signal before or after it. One period is 2 * pi /
        // 0.05, about 126 frames.
        out.push_back(static_cast<int16_t>(std::lround(amplitude * std::sin(0.05 * static_cast<double>(i) + 0.3))));
        out.push_back(0);
    }
    return out;
}

std::unique_ptr<extrapolater> over(const std::vector<int16_t>& frames, uint32_t max_read = UINT32_MAX,
                                   bool fail_at_end = false)
{
    return std::make_unique<extrapolater>(
        memory_sample_source::of(make_format(PCM_SINT, 16, 2, 4), frames, max_read, fail_at_end));
}

std::vector<int16_t> slice(const std::vector<int16_t>& v, size_t first_frame, size_t frames)
{
    // Positions are in frames, and a stereo frame takes two values: frame 1024 starts at index
    // 2048.
    return {v.begin() + static_cast<ptrdiff_t>(2 * first_frame),
            v.begin() + static_cast<ptrdiff_t>(2 * (first_frame + frames))};
}

// How well channel 0 keeps the phase of the true continuation: the share of
// clearly non-zero frames with the right sign (the damped predictor fades, so
// amplitudes are not compared). Channel 1 must stay silent.
double follows(const std::vector<int16_t>& got, const std::vector<int16_t>& truth)
{
    int counted = 0, agreeing = 0;
    for (size_t i = 0; i < got.size(); i += 2) {
        // 3000 is a quarter of the default amplitude. Closer to a zero crossing, a tiny phase
        // error would flip the sign and count as a miss.
        if (std::abs(truth[i]) > 3000) {
            ++counted;
            // A zero would pass the sign test wherever the truth is negative, so it is ruled out
            // separately.
            agreeing += (got[i] > 0) == (truth[i] > 0) && got[i] != 0;
        }
        EXPECT_EQ(got[i + 1], 0) << "frame " << i / 2;
    }
    // Returns 0 if nothing was counted, so an empty comparison fails the tests' lower bound.
    return counted ? double(agreeing) / counted : 0.0;
}

bool all_zero(const std::vector<int16_t>& v)
{
    return std::all_of(v.begin(), v.end(), [](int16_t s) { return s == 0; });
}

TEST(Extrapolater, EmptyInputGivesTwoBlocksOfSilence)
{
    auto x = over({});
    auto out = drain<int16_t>(*x, 256);
    // Even with no input there is a lead-in and a tail, both as long as the request. Neither
    // counts towards the position.
    EXPECT_EQ(out.results, (std::vector<int64_t>{256, 256, 0}));
    EXPECT_TRUE(all_zero(out.samples));
    EXPECT_EQ(x->position(), 0);
}

TEST(Extrapolater, InputsTooShortToPredictFromGetSilence)
{
    // 63 is the longest input here that gets silence; the next test shows that 64 frames are
    // enough for a prediction.
    for (int64_t frames : {1, 10, 63}) {
        SCOPED_TRACE(frames);
        auto input = sine_frames(0, frames);
        auto x = over(input, 4);
        auto out = drain<int16_t>(*x, 1024);
        EXPECT_EQ(out.results, (std::vector<int64_t>{1024, frames, 1024, 0}));
        EXPECT_TRUE(all_zero(slice(out.samples, 0, 1024)));
        EXPECT_EQ(slice(out.samples, 1024, static_cast<size_t>(frames)), input);
        EXPECT_TRUE(all_zero(slice(out.samples, 1024 + static_cast<size_t>(frames), 1024)));
    }
}

// The predicted blocks continue the sine backwards and forwards in time.
TEST(Extrapolater, PredictsBothEndsOfAShortInput)
{
    for (int64_t frames : {64, 100}) {
        SCOPED_TRACE(frames);
        auto input = sine_frames(0, frames);
        // The source gives 30 frames at a time, yet 64 must arrive from one read, so the block is
        // gathered from 30 + 30 + 4.
        auto x = over(input, 30);
        auto out = drain<int16_t>(*x, 1024);
        ASSERT_EQ(out.results, (std::vector<int64_t>{1024, frames, 1024, 0}));
        // Compares the end of the lead-in, the part next to the input, as the prediction fades
        // with distance.
        EXPECT_GT(follows(slice(out.samples, 1024 - 100, 100), sine_frames(-100, 100)), 0.95);
        EXPECT_EQ(slice(out.samples, 1024, static_cast<size_t>(frames)), input);
        EXPECT_GT(follows(slice(out.samples, 1024 + static_cast<size_t>(frames), 100), sine_frames(frames, 100)), 0.95);
        EXPECT_EQ(x->position(), frames);
        EXPECT_EQ(x->read(out.samples.data(), 1024), 0);
    }
}

// 1034 frames in blocks of 1024: the last block holds only 10 frames, so the
// tail is predicted from the previous block joined to it.
TEST(Extrapolater, ShortLastBlockIsJoinedToThePreviousOne)
{
    auto input = sine_frames(0, 1034);
    auto x = over(input, 100);
    auto out = drain<int16_t>(*x, 1024);
    ASSERT_EQ(out.results, (std::vector<int64_t>{1024, 1024, 10, 1024, 0}));
    EXPECT_EQ(slice(out.samples, 1024, 1034), input);

    std::vector<int16_t> tail(2 * 1024);
    // The expected tail uses the joined history of 1024 + 10 frames; 10 alone would be too few to
    // predict from.
    lpc_extrapolate(input.data(), 1034, 2, tail.data(), 1024);
    EXPECT_EQ(slice(out.samples, 2058, 1024), tail);
    EXPECT_GT(follows(slice(out.samples, 2058, 300), sine_frames(1034, 300)), 0.95);

    // The lead-in is the reversed prediction from the reversed first block.
    auto first = slice(input, 0, 1024);
    std::vector<int16_t> reversed;
    for (size_t i = 1024; i-- > 0;)
        reversed.insert(reversed.end(), {first[2 * i], first[2 * i + 1]});
    std::vector<int16_t> lead(2 * 1024);
    lpc_extrapolate(reversed.data(), 1024, 2, lead.data(), 1024);
    for (size_t i = 0; i < 1024; ++i) {
        // Time runs backwards in the prediction, so its first frame, lead frame 0, belongs
        // directly before the input at output frame 1023.
        ASSERT_EQ(out.samples[2 * i], lead[2 * (1023 - i)]) << "frame " << i;
    }
    EXPECT_EQ(x->position(), 1034);
}

TEST(Extrapolater, FullBlocksPassThroughOneCallLate)
{
    auto input = sine_frames(0, 3 * 512);
    auto x = over(input, 512);
    auto out = drain<int16_t>(*x, 512);
    // The input ends exactly on a block boundary, so no short block appears and the tail starts at
    // frame 512 + 1536 = 2048.
    ASSERT_EQ(out.results, (std::vector<int64_t>{512, 512, 512, 512, 512, 0}));
    EXPECT_EQ(slice(out.samples, 512, 1536), input);
    EXPECT_GT(follows(slice(out.samples, 2048, 200), sine_frames(1536, 200)), 0.95);
}

TEST(Extrapolater, SilentInputGetsSilentEnds)
{
    std::vector<int16_t> input(2 * 300, 0);
    auto x = over(input);
    auto out = drain<int16_t>(*x, 256);
    // 300 frames split into 256 + 44, with a block of silence on either side.
    EXPECT_EQ(out.results, (std::vector<int64_t>{256, 256, 44, 256, 0}));
    EXPECT_TRUE(all_zero(out.samples));
}

TEST(Extrapolater, TailCanBeTakenInSmallerPieces)
{
    auto x = over(sine_frames(0, 100));
    int16_t buffer[2 * 1024];
    EXPECT_EQ(x->read(buffer, 1024), 1024);
    EXPECT_EQ(x->read(buffer, 1024), 100);
    // The tail is 1024 frames long, as set by the earlier requests, and is handed out across
    // calls: 300 now, then the remaining 724 although 1000 are asked for.
    EXPECT_EQ(x->read(buffer, 300), 300);
    EXPECT_EQ(x->read(buffer, 1000), 724);
    EXPECT_EQ(x->read(buffer, 1000), 0);
    EXPECT_EQ(x->read(buffer, 1000), 0);
}

TEST(Extrapolater, FailingSourceEndsTheInputWithoutAnError)
{
    auto input = sine_frames(0, 200);
    auto x = over(input, 50, true);
    auto out = drain<int16_t>(*x, 128);
    // The error is reported as a normal end: 200 frames arrive as 128 + 72, the tail follows, and
    // the last result is 0 rather than -1.
    EXPECT_EQ(out.results, (std::vector<int64_t>{128, 128, 72, 128, 0}));
    EXPECT_EQ(slice(out.samples, 128, 200), input);
}

TEST(ExtrapolaterDeathTest, RequestSmallerThanTheBlockReadAheadStops)
{
    auto x = over(sine_frames(0, 1000));
    int16_t buffer[2 * 200];
    ASSERT_EQ(x->read(buffer, 200), 200);
    // The first read has already fetched a block of 200 frames, which must fit whole into the next
    // request. Unlike the tail, it cannot be taken in pieces.
    EXPECT_DEATH(x->read(buffer, 100), "bp->count <= nframes");
}

TEST(LpcExtrapolate, SilentHistoryPredictsSilence)
{
    std::vector<int16_t> history(2 * 64, 0);
    // Filled with ones, so zeros afterwards prove that the predictor wrote the whole output.
    std::vector<int16_t> out(2 * 50, 1);
    lpc_extrapolate(history.data(), 64, 2, out.data(), 50);
    EXPECT_TRUE(all_zero(out));
}

} // namespace

namespace {

// The predictor as documented, written out plainly with its order as a
// parameter: autocorrelation and Levinson-Durbin in double precision,
// bandwidth expansion by 0.99 per delay, the recursion in single precision.
std::vector<int16_t> reference_prediction(const std::vector<int16_t>& x, unsigned order,
                                          uint32_t n)
{
    std::vector<double> r(order + 1), a(order, 0.0);
    for (unsigned k = 0; k <= order; ++k) {
        double sum = 0;
        for (size_t i = 0; i + k < x.size(); ++i)
            sum += double(x[i]) * double(x[i + k]);
        // 1073741824 is 32768 squared, which brings the products of 16-bit samples to the scale of
        // samples within -1 to 1.
        r[k] = sum / 1073741824.0;
    }
    // For silence the error is 0 and the threshold 1e-10, so the loop below does not run and the
    // coefficients stay 0.
    double error = r[0] * 1.0000000001, threshold = r[0] * 1e-9 + 1e-10;
    for (unsigned m = 0; m < order && threshold <= error; ++m) {
        double acc = r[m + 1];
        for (unsigned j = 0; j < m; ++j)
            acc += a[j] * r[m - j];
        const double k = -acc / error;
        a[m] = k;
        for (unsigned j = 0; j < m / 2; ++j) {
            // Both old values are needed for both updates, so they are saved before either is
            // overwritten.
            const double low = a[j], high = a[m - 1 - j];
            a[j] = low + k * high;
            a[m - 1 - j] = high + k * low;
        }
        // With an odd m the middle coefficient is its own partner: for m = 3 the loop updates a[0]
        // and a[2], and a[1] is scaled here.
        if (m % 2 == 1)
            a[(m - 1) / 2] *= 1.0 + k;
        error *= 1.0 - k * k;
    }
    std::vector<float> c(order);
    double damp = 0.99;
    // Later delays are damped more: the first coefficient is multiplied by 0.99, the 32nd by 0.99
    // to the power of 32, about 0.72.
    for (unsigned j = 0; j < order; ++j, damp *= 0.99)
        c[j] = float(a[j] * damp);
    // The recursion always starts from the last 32 samples.
    std::vector<float> y;
    // Needs at least 32 samples, or the unsigned subtraction would wrap around; the order must not
    // exceed 32 either.
    for (size_t i = x.size() - 32; i < x.size(); ++i)
        y.push_back(float(x[i]) * (1.0f / 32768.0f));
    std::vector<int16_t> out;
    for (uint32_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (unsigned j = 0; j < order; ++j)
            sum += c[j] * y[y.size() - 1 - j];
        // The unclamped value is fed back into the recursion; clamping and rounding affect only
        // the 16-bit output.
        y.push_back(-sum);
        out.push_back(int16_t(std::nearbyint(std::clamp(32768.0 * double(-sum), -32768.0, 32767.0))));
    }
    return out;
}

// A mix of twelve tones with a little noise, as music would give: its
// prediction depends on every one of the 32 coefficients.
TEST(LpcExtrapolate, ToneMixUsesAnOrderOf32)
{
    std::vector<int16_t> history;
    uint32_t noise = 1;
    for (int i = 0; i < 2048; ++i) {
        double v = 0;
        for (int k = 0; k < 12; ++k)
            v += 2000.0 * std::sin((0.04 + 0.17 * k) * i + k);
        // Unsigned arithmetic wraps at 32 bits, so the noise is the same on every run. Its top
        // byte gives -512 to 508, and with twelve tones of 2000 the sum stays below 24512, inside
        // the 16-bit range.
        noise = noise * 1664525u + 1013904223u;
        v += double(int(noise >> 24) - 128) * 4.0;
        history.push_back(static_cast<int16_t>(std::lround(v)));
    }
    std::vector<int16_t> out(512);
    lpc_extrapolate(history.data(), 2048, 1, out.data(), 512);
    EXPECT_EQ(out, reference_prediction(history, 32, 512));
    // Shows that this signal can tell the orders apart; if 16 gave the same output as 32, the
    // comparison above would not prove the order.
    ASSERT_NE(reference_prediction(history, 32, 512), reference_prediction(history, 16, 512));
}

} // namespace
