/*
 * Checks the stage that bends float signals above full scale back into range. The clipper works
 * per channel on half waves, the runs of samples without a sign change: if the peak of one exceeds
 * 1, the whole run is reshaped by a curve chosen from that peak, otherwise it passes unchanged. A
 * run can therefore be delivered only once its end is known, which the tests observe through the
 * position of the source below. Expected values come from a double-precision copy of the curves,
 * with one test demanding bit-exact single-precision results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/soft_clipper.hpp"
#include "input_test_support.hpp"

namespace {

// Builds a clipper over an in-memory source that returns at most max_read frames per call. If
// below is given, it receives a pointer to that source; the clipper owns it, so the pointer is
// valid only while the clipper lives.
std::unique_ptr<soft_clipper> over(const std::vector<float>& samples, uint8_t channels = 1,
                                   uint32_t max_read = UINT32_MAX, memory_sample_source** below = nullptr)
{
    auto source = memory_sample_source::of(
        make_format(PCM_FLOAT, 32, channels, static_cast<uint8_t>(4 * channels)), samples, max_read);
    // Has to be taken before the move below empties source.
    if (below)
        *below = source.get();
    return std::make_unique<soft_clipper>(std::move(source));
}

// The curve for a half wave with peak magnitude p, in double precision.
double curve(double x, double p, bool positive)
{
    // The quadratic sends the peak to p - (p - 1) = 1; for p = 1.5 the factor is 0.2222 and 1.5 -
    // 0.2222 * 2.25 = 1. Its slope at the peak is (2 - p) / p, which would turn negative above 2,
    // so larger peaks need the cubic.
    if (p < 2) {
        double l = (p - 1) / (p * p);
        return x + (positive ? -l : l) * x * x;
    }
    // The cubic also meets 1 at the peak, as p + (3 - 2p) + (p - 2) = 1, and is flat there. At p =
    // 2 its k is 0 and its m is -1/4, the same curve as the quadratic.
    double k = (p - 2) / (p * p * p);
    double m = (3 - 2 * p) / (p * p);
    return x + (positive ? m : -m) * x * x + k * x * x * x;
}

void expect_near_all(const std::vector<float>& got, const std::vector<double>& want)
{
    // Must be fatal, since the loop indexes both vectors by the size of the first.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 2e-6) << "sample " << i;
}

TEST(SoftClipper, SignalWithinFullScalePassesUnchanged)
{
    std::vector<float> input;
    for (int i = 0; i < 1000; ++i)
        input.push_back(static_cast<float>(std::sin(i * 0.1)));
    // Exactly full scale in either direction does not count as over and must stay as it is.
    input[500] = 1.0f;
    input[501] = -1.0f;
    // The 1000 samples are 500 stereo frames. Source reads of 37 frames against requests of 64
    // keep the two from lining up.
    auto clipper = over(input, 2, 37);
    auto out = drain<float>(*clipper, 64);
    EXPECT_EQ(out.samples, input);
    EXPECT_EQ(clipper->position(), 500);
    EXPECT_EQ(clipper->length(), 500);
}

// One input and its expected output; entries written as 1.0 or -1.0 mark the peaks, which get a
// stricter comparison.
struct shape_case {
    const char* name;
    std::vector<float> input;
    std::vector<double> expected;
    bool whole_only = false;  // a zero at the end of a read makes what came before final
};

std::vector<shape_case> shape_cases()
{
    std::vector<shape_case> cases;
    cases.push_back({"quadratic_positive_peak_1_5",
                     {-0.2f, 0.5f, 1.5f, 0.5f, -0.3f},
                     {-0.2, curve(0.5, 1.5, true), 1.0, curve(0.5, 1.5, true), -0.3}});
    cases.push_back({"cubic_negative_peak_2_5",
                     {0.4f, -0.5f, -2.5f, -1.2f, 0.1f},
                     {0.4, curve(-0.5, 2.5, false), -1.0, curve(-1.2, 2.5, false), 0.1}});
    // Values beyond 3 are cut to 3 before shaping, so 10 counts as a peak of 3 and gives 1. Its
    // neighbour 2 follows the curve for 3: 2 - 4/3 + 8/27, about 0.963.
    cases.push_back({"limited_to_three_first",
                     {-0.1f, 10.0f, 2.0f, -0.1f},
                     {-0.1, 1.0, curve(2.0, 3.0, true), -0.1}});
    cases.push_back({"limited_to_minus_three_first",
                     {0.1f, -4.0f, -2.0f, 0.1f},
                     {0.1, -1.0, curve(-2.0, 3.0, false), 0.1}});
    // A zero does not end the run, so 0.5 and 0.25 are both shaped by the peak 1.5 that lies
    // between the zeros.
    cases.push_back({"zeros_belong_to_the_half_wave",
                     {-0.5f, 0.5f, 0.0f, 1.5f, 0.0f, 0.25f, -0.5f},
                     {-0.5, curve(0.5, 1.5, true), 0.0, 1.0, 0.0, curve(0.25, 1.5, true), -0.5},
                     true});
    cases.push_back({"two_half_waves_each_by_its_own_peak",
                     {0.5f, 1.25f, -0.5f, -2.0f, -0.5f, 0.5f},
                     {curve(0.5, 1.25, true), 1.0, curve(-0.5, 2.0, false), -1.0, curve(-0.5, 2.0, false), 0.5}});
    cases.push_back({"peak_at_the_end_of_the_input",
                     {-0.5f, 0.5f, 1.75f},
                     {-0.5, curve(0.5, 1.75, true), 1.0}});
    return cases;
}

// Each case read whole, and again in pieces of one frame from a source that
// delivers one frame per call: a half wave across reads is shaped as one.
TEST(SoftClipper, HalfWavesAboveFullScaleAreReshaped)
{
    for (const auto& c : shape_cases()) {
        SCOPED_TRACE(c.name);
        // n is both the request size and the source's limit per read, so 1 splits each half wave
        // over many calls.
        for (uint32_t n : {64u, 1u}) {
            if (n == 1 && c.whole_only)
                continue;
            auto clipper = over(c.input, 1, n);
            auto out = drain<float>(*clipper, n);
            expect_near_all(out.samples, c.expected);
            for (size_t i = 0; i < c.expected.size(); ++i) {
                if (std::fabs(c.expected[i]) == 1.0) {
                    EXPECT_FLOAT_EQ(out.samples[i], static_cast<float>(c.expected[i])) << "peak at " << i;
                }
            }
            EXPECT_EQ(clipper->position(), static_cast<int64_t>(c.input.size()));
        }
    }
}

TEST(SoftClipper, PeaksMapToFullScale)
{
    // The values run from just above full scale, across the change of curve at 2, up to the input
    // limit at 3.
    for (float peak : {1.0001f, 1.1f, 1.5f, 1.999f, 2.0f, 2.5f, 2.9999f, 3.0f}) {
        for (float sign : {1.0f, -1.0f}) {
            SCOPED_TRACE(peak * sign);
            // Small neighbours of the opposite sign make the peak a half wave of its own.
            auto clipper = over({-0.1f * sign, sign * peak, -0.1f * sign});
            auto out = drain<float>(*clipper, 8);
            ASSERT_EQ(out.samples.size(), 3u);
            // Single precision may land one step beside full scale; these
            // two come out exact.
            if (peak == 1.5f || peak == 2.5f)
                EXPECT_EQ(out.samples[1], sign);
            else
                EXPECT_FLOAT_EQ(out.samples[1], sign);
        }
    }
}

// The curves are evaluated with fused multiply-adds; the samples here are
// ones where that differs from separate rounding in the last bit.
TEST(SoftClipper, CurvesUseFusedMultiplyAdd)
{
    // One peak for each curve: 1.7 is below 2 and takes the quadratic, 2.6 takes the cubic.
    for (float peak : {1.7f, 2.6f}) {
        SCOPED_TRACE(peak);
        std::vector<float> input = {-0.1f};
        for (int i = 1; i < 200; ++i)
            input.push_back(peak * static_cast<float>(std::sin(i * 3.14159265 / 200)));
        // Sets the crest to the exact peak, so that the clipper finds the same value from which l,
        // k and m are computed here.
        input[100] = peak;
        input.push_back(-0.1f);
        float l = (peak - 1.0f) / (peak * peak);
        float k = (peak - 2.0f) / (peak * peak * peak);
        float m = (3.0f - 2.0f * peak) / (peak * peak);
        int differing = 0;
        std::vector<float> fused(input), separate(input);
        for (size_t i = 1; i + 1 < input.size(); ++i) {
            float x = input[i];
            fused[i] = peak < 2 ? std::fma(x, x * -l, x) : std::fma(x * x, std::fma(k, x, m), x);
            // volatile forces each intermediate result to be rounded to single precision and keeps
            // the compiler from fusing the operations, which would make both versions equal.
            volatile float x2 = x * x, kx = k * x, inner = kx + m, xl = x * -l, prod = x * xl;
            float product = peak < 2 ? static_cast<float>(prod) : static_cast<float>(x2 * inner);
            separate[i] = x + product;
            differing += fused[i] != separate[i];
        }
        ASSERT_GT(differing, 0);  // the case can tell the two apart
        auto clipper = over(input);
        EXPECT_EQ(drain<float>(*clipper, 256).samples, fused);
    }
}

TEST(SoftClipper, InputWithoutSignChangeIsHeldUntilItsEnd)
{
    std::vector<float> input = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 1.0f, 0.5f, 0.25f, 0.125f, 0.1f};
    memory_sample_source* below = nullptr;
    // Three frames per source read, so the clipper has to go back to the source several times for
    // a single request.
    auto clipper = over(input, 1, 3, &below);
    std::vector<float> buffer(4);
    ASSERT_EQ(clipper->read(buffer.data(), 4), 4);
    EXPECT_EQ(below->position(), 10);  // the whole input was needed first
    auto rest = drain<float>(*clipper, 4);
    EXPECT_EQ(rest.results, (std::vector<int64_t>{4, 2, 0}));
    std::vector<float> got(buffer);
    got.insert(got.end(), rest.samples.begin(), rest.samples.end());
    std::vector<double> expected;
    // Even the first sample is shaped by the peak of 2.5 that comes four samples later, which is
    // why nothing could be delivered earlier.
    for (float x : input)
        expected.push_back(curve(x, 2.5, true));
    expect_near_all(got, expected);
}

// A channel that keeps its sign holds back the other channels too.
TEST(SoftClipper, ChannelsAreShapedApartButDeliveredTogether)
{
    std::vector<float> input;
    for (int i = 0; i < 40; ++i) {
        // Channel 0 repeats 0.5, 1.5, 0.5, -0.5, so it has a finished half wave every few frames
        // and could be delivered early on its own.
        input.push_back(i % 4 == 1 ? 1.5f : i % 2 ? -0.5f : 0.5f);  // channel 0 changes sign often
        input.push_back(0.25f + 0.01f * i);                          // channel 1 never does
    }
    memory_sample_source* below = nullptr;
    auto clipper = over(input, 2, 8, &below);
    std::vector<float> buffer(2 * 16);
    ASSERT_EQ(clipper->read(buffer.data(), 16), 16);
    // All 40 frames were read for a request of 16, because channel 1 stays positive to the end and
    // frames leave only as a whole.
    EXPECT_EQ(below->position(), 40);
    auto rest = drain<float>(*clipper, 16);
    std::vector<float> got(buffer);
    got.insert(got.end(), rest.samples.begin(), rest.samples.end());
    ASSERT_EQ(got.size(), input.size());
    for (size_t i = 0; i < input.size(); i += 2) {
        float x = input[i];
        double want = x == 1.5f ? 1.0 : x == 0.5f ? curve(0.5, 1.5, true) : -0.5;
        EXPECT_NEAR(got[i], want, 2e-6) << "frame " << i / 2;
        // Channel 1 peaks at 0.64, below full scale, so it must come out bit for bit even though
        // it was held back.
        EXPECT_EQ(got[i + 1], input[i + 1]) << "frame " << i / 2;
    }
}

TEST(SoftClipper, NanPassesAndEmptyInputEnds)
{
    float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN must come out in its own place and must not disturb the samples on either side.
    auto clipper = over({0.5f, nan, -0.5f});
    auto out = drain<float>(*clipper, 8);
    ASSERT_EQ(out.samples.size(), 3u);
    EXPECT_EQ(out.samples[0], 0.5f);
    EXPECT_TRUE(std::isnan(out.samples[1]));
    EXPECT_EQ(out.samples[2], -0.5f);

    // Without input the first read already returns 0; the clipper adds no frames of its own.
    auto empty = over({});
    EXPECT_EQ(drain<float>(*empty, 8).results, (std::vector<int64_t>{0}));
}

} // namespace
