// The conversion stages and the soft clipper work on whole blocks, eight or
// four samples per step with a remainder after; these cases run long blocks
// of every length around those steps, and check each sample against the
// rule for a single sample, written out here from the stored bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "input/sample_conversion.hpp"
#include "input/soft_clipper.hpp"
#include "input_test_support.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// Deterministic pseudo-random bits.
class bits_source {
public:
    // Arithmetic wraps modulo 2 to the 32, and the fixed start value gives the same sequence on
    // every run, so a failing sample can be found again.
    uint32_t next() { return state_ = state_ * 1664525u + 1013904223u; }
    uint64_t next64() { return uint64_t{next()} << 32 | next(); }

private:
    uint32_t state_ = 2463534242u;
};

// The 32-bit result of one stored integer sample, built byte by byte.
uint32_t integer_word(const uint8_t* b, unsigned s, bool big_endian, bool is_unsigned)
{
    // The sample ends up in the top bits of the word. Big-endian bytes go down from bit 24;
    // little-endian ones are placed so that the last byte lands there. With two little-endian
    // bytes 0x34 0x12 the shifts are 16 and 24, giving 0x12340000.
    uint32_t word = 0;
    for (unsigned i = 0; i < s; ++i)
        word |= uint32_t{b[i]} << (big_endian ? 24 - 8 * i : 32 - 8 * s + 8 * i);
    // Moves the unsigned midpoint to zero: the single byte 0x80 becomes 0x80000000 and then 0.
    return is_unsigned ? word - 0x80000000u : word;
}

// Unlike integer_word, this leaves the value in the low bits, ready to be reinterpreted as a float
// or a double.
uint64_t stored_value(const uint8_t* b, unsigned s, bool big_endian)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < s; ++i)
        v |= uint64_t{b[i]} << (big_endian ? 8 * (s - 1 - i) : 8 * i);
    return v;
}

uint32_t expected_word(uint32_t type, const uint8_t* b, unsigned s)
{
    bool big_endian = (type & PCM_BIG_ENDIAN) != 0;
    if (type & PCM_FLOAT) {
        uint64_t v = stored_value(b, s, big_endian);
        // A 32-bit float passes as raw bits, so a NaN has to keep its payload as well.
        if (s == 4)
            return static_cast<uint32_t>(v);
        return std::bit_cast<uint32_t>(static_cast<float>(std::bit_cast<double>(v)));
    }
    return integer_word(b, s, big_endian, (type & PCM_UINT) != 0);
}

// Lengths below 8 are mostly remainder, while 1030 is 128 steps of eight and 6 samples over.
constexpr size_t LENGTHS[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 1023, 1024, 1030};

TEST(BlockConversion, UnpackerMatchesTheByteRulesOnEveryBlockLength)
{
    struct layout {
        uint32_t type;
        unsigned bytes;
    };
    std::vector<layout> layouts;
    // Four integer types in four widths and, below, two float types in two widths make 20 layouts.
    for (uint32_t type : {PCM_SINT, PCM_UINT, PCM_SINT | PCM_BIG_ENDIAN, PCM_UINT | PCM_BIG_ENDIAN})
        for (unsigned s = 1; s <= 4; ++s)
            layouts.push_back({type, s});
    for (uint32_t type : {PCM_FLOAT, PCM_FLOAT | PCM_BIG_ENDIAN})
        for (unsigned s : {4u, 8u})
            layouts.push_back({type, s});

    bits_source random;
    for (const layout& l : layouts) {
        for (size_t n : LENGTHS) {
            SCOPED_TRACE(testing::Message() << "type " << l.type << ", " << l.bytes << " bytes, " << n
                                            << " samples");
            bytes stored(n * l.bytes);
            for (size_t i = 0; i < n; ++i) {
                uint64_t v = random.next64();
                // Random bits taken as a double would mostly lie outside the range of float. The
                // low 32 bits are scaled to at most 1 in magnitude instead, then multiplied by 2
                // to the power of the top four bits, 0 to 15. Their 32 bits are more than a
                // float's 24, so the conversion has to round.
                if (l.type & PCM_FLOAT && l.bytes == 8)
                    v = std::bit_cast<uint64_t>(std::ldexp(static_cast<double>(static_cast<int32_t>(v)), -31 + static_cast<int>(v >> 60)));
                for (unsigned b = 0; b < l.bytes; ++b)
                    stored[i * l.bytes + b] = static_cast<uint8_t>(v >> (8 * b));
            }
            auto fmt = make_format(l.type, static_cast<uint8_t>(8 * l.bytes), 1, static_cast<uint8_t>(l.bytes));
            sample_unpacker unpacker(std::make_unique<memory_sample_source>(fmt, stored));
            // One word more than is asked for, to show a write past the block.
            std::vector<uint32_t> words(n + 1, 0xDEADBEEF);
            ASSERT_EQ(unpacker.read(words.data(), static_cast<uint32_t>(n)), static_cast<int64_t>(n));
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(words[i], expected_word(l.type, &stored[i * l.bytes], l.bytes)) << "sample " << i;
            EXPECT_EQ(words[n], 0xDEADBEEF) << "written past the block";
        }
    }
}

// The narrowing rules, computed the long way in double precision.
int16_t expected_narrow(uint32_t type, unsigned bits, uint32_t word)
{
    if (type & PCM_FLOAT) {
        double y = 32768.0 * static_cast<double>(std::bit_cast<float>(word));
        // NaN must be caught first: it fails both comparisons below and would reach the integer
        // cast, which is undefined for it.
        if (std::isnan(y))
            return 0;
        if (y < -32768.0)
            return -32768;
        // Truncates toward zero, so 100.9 gives 100 and -100.9 gives -100.
        return static_cast<int16_t>(std::trunc(std::min(y, 32767.0)));
    }
    auto x = static_cast<int32_t>(word);
    // Rounds to the nearest, with halves going up: 0x00008000 gives (1 + 1) >> 1 = 1, and
    // 0xFFFF8000 gives (-1 + 1) >> 1 = 0. Shifting before adding avoids the overflow that adding
    // 0x8000 to a word near the maximum would cause. 0x7FFF8000 rounds to 32768 and needs the
    // clamp.
    if (bits > 16)
        return static_cast<int16_t>(std::min(((x >> 15) + 1) >> 1, 32767));
    // Samples of 16 bits or fewer already sit in the upper half, so the lower bits are dropped
    // without rounding.
    return static_cast<int16_t>(x >> 16);
}

std::vector<uint32_t> float_words()
{
    std::vector<float> special = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 0.99999f, -0.000020f, 32767.5f / 32768, 32767.0f / 32768,
        -32768.5f / 32768, -32769.0f / 32768, -32767.9f / 32768, 1.0f + 1e-7f, -1.0f - 1e-7f, 3.0f, -3.0f,
        1e30f, -1e30f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(), 100.9f / 32768, -100.9f / 32768};
    std::vector<uint32_t> words;
    for (float f : special)
        words.push_back(std::bit_cast<uint32_t>(f));
    bits_source random;
    // Dividing by 1.5e9 spreads the values to about 1.43 either side of zero, so roughly three in
    // ten lie beyond full scale.
    for (int i = 0; i < 200; ++i)
        words.push_back(std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(random.next())) / 1.5e9f));
    for (int i = 0; i < 50; ++i)
        words.push_back(random.next());  // any bit pattern, NaNs with payloads included
    return words;
}

std::vector<uint32_t> integer_words()
{
    // Pairs around the rounding and clamping points: 0x7FFF7FFF still rounds down to 32767 while
    // 0x7FFF8000 hits the clamp, and 0x80007FFF gives -32768 while 0x80008000 gives -32767.
    std::vector<uint32_t> words = {0,          0x00008000, 0xFFFF8000, 0x00007FFF, 0x7FFF8000, 0x7FFF7FFF,
                                   0x7FFFFFFF, 0x80000000, 0x80007FFF, 0x80008000, 0xFFFFFFFF, 0x12345678,
                                   0x7FFFFF00, 0xFF800000};
    bits_source random;
    for (int i = 0; i < 250; ++i)
        words.push_back(random.next());
    return words;
}

TEST(BlockConversion, NarrowerFollowsEveryRuleOnEveryBlockLength)
{
    struct rule {
        const char* name;
        uint32_t type;
        uint8_t bits;
        std::vector<uint32_t> words;
    };
    const rule rules[] = {{"float", PCM_FLOAT, 32, float_words()},
                          {"round above 16 bits", PCM_SINT, 24, integer_words()},
                          {"upper half", PCM_SINT, 16, integer_words()}};
    for (const rule& r : rules) {
        // Every special value at every position of a step of eight.
        for (size_t shift = 0; shift < 8; ++shift) {
            for (size_t n : LENGTHS) {
                SCOPED_TRACE(testing::Message() << r.name << ", shift " << shift << ", " << n << " samples");
                std::vector<uint32_t> words(n);
                // The list repeats when the block is longer. The lengths from 1023 up exceed both
                // word lists, so they go through every word at least once.
                for (size_t i = 0; i < n; ++i)
                    words[i] = r.words[(i + shift) % r.words.size()];
                auto fmt = make_format(r.type, r.bits, 1, 4);
                sample_narrower narrower(memory_sample_source::of(fmt, words));
                std::vector<int16_t> out(n + 1, 0x5A5A);
                ASSERT_EQ(narrower.read(out.data(), static_cast<uint32_t>(n)), static_cast<int64_t>(n));
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(out[i], expected_narrow(r.type, r.bits, words[i]))
                        << "sample " << i << ", word " << std::hex << words[i];
                EXPECT_EQ(out[n], 0x5A5A) << "written past the block";
            }
        }
    }
}

// The clipper on a long signal without exact zeros, where every half wave
// is a run of one sign: runs that stay within full scale must come out
// bit for bit, runs with an over shaped by their own peak, wherever the reads
// begin and end.
std::vector<float> expected_clip(const std::vector<float>& input, unsigned channels)
{
    std::vector<float> out(input);
    size_t frames = input.size() / channels;
    for (unsigned c = 0; c < channels; ++c) {
        auto at = [&](size_t i) -> float& { return out[i * channels + c]; };
        // Comes before the peaks are measured, so no peak exceeds 3.
        for (size_t i = 0; i < frames; ++i)
            at(i) = std::clamp(at(i), -3.0f, 3.0f);
        size_t start = 0;
        while (start < frames) {
            size_t end = start;
            float peak = 0;
            // Zero counts with the negative samples here, which is one reason why the test signal
            // must not contain any. The peak covers the whole run before any of it is changed.
            while (end < frames && (at(end) > 0) == (at(start) > 0)) {
                peak = std::max(peak, std::fabs(at(end)));
                ++end;
            }
            // Both curves bring the peak to exactly 1 in real arithmetic. For a peak of 1.5, l is
            // 0.5 / 2.25 and 1.5 - 2.25 * l = 1. The quadratic would turn back before a peak above
            // 2, so from 2 on a cubic takes over that is level at the peak. At 2 they agree: l is
            // 1/4, k is 0 and m is -1/4. For a peak of 3, 3 + 9 * (1/9 - 1/3) = 1.
            if (peak > 1.0f) {
                bool positive = at(start) > 0;
                float l = (peak - 1.0f) / (peak * peak);
                float k = (peak - 2.0f) / (peak * peak * peak);
                float m = (3.0f - 2.0f * peak) / (peak * peak);
                // The fused operations round once each. The test compares bits, so replacing them
                // with separate multiplications and additions could change the expected values.
                for (size_t i = start; i < end; ++i) {
                    float x = at(i);
                    at(i) = peak < 2.0f ? std::fma(x, x * (positive ? -l : l), x)
                                        : std::fma(x * x, std::fma(k, x, positive ? m : -m), x);
                }
            }
            start = end;
        }
    }
    return out;
}

TEST(BlockConversion, ClipperPassesHalfWavesWithinFullScaleAndShapesTheOthers)
{
    constexpr unsigned CHANNELS = 3;
    constexpr size_t FRAMES = 20000;
    std::vector<float> input;
    for (size_t i = 0; i < FRAMES; ++i) {
        double t = static_cast<double>(i);
        // Channel 0 goes over now and then, for a few half waves at a time;
        // channel 1 never does; channel 2 keeps its sign for long stretches.
        double swell = 0.6 + 0.7 * std::max(0.0, std::sin(t / 900.0)) * (std::sin(t / 90.0) > 0.7 ? 1 : 0);
        // The swell is 0.6 most of the time and reaches 1.3 at most. The positive stretches of
        // channel 2 can last more than 5000 frames, so one half wave outlasts the largest block
        // and request used below, and its peak has to be known before its first sample can come
        // out.
        input.push_back(static_cast<float>(swell * std::sin(t * 0.05 + 0.3)));
        input.push_back(static_cast<float>(0.9 * std::sin(t * 0.011 + 0.1)));
        input.push_back(static_cast<float>(0.3 + 0.8 * std::sin(t * 0.0007 + 0.2) + 0.01 * std::sin(t)));
    }
    for (float x : input)
        ASSERT_NE(x, 0.0f);
    std::vector<float> expected = expected_clip(input, CHANNELS);
    ASSERT_NE(expected, input);  // some half waves are shaped

    // The source's block size and the request size vary independently, so read borders fall at
    // many places within the half waves. The result must not depend on either.
    for (uint32_t source_block : {1u, 7u, 1024u, 5000u}) {
        for (uint32_t request : {1u, 64u, 1024u, 4096u}) {
            SCOPED_TRACE(testing::Message() << "source gives " << source_block << ", request " << request);
            auto source = memory_sample_source::of(make_format(PCM_FLOAT, 32, CHANNELS, 4 * CHANNELS), input,
                                                   source_block);
            soft_clipper clipper(std::move(source));
            auto out = drain<float>(clipper, request);
            ASSERT_EQ(out.samples.size(), expected.size());
            // Comparing bit patterns is stricter than comparing floats, as it also tells 0 from
            // -0.
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(out.samples[i]), std::bit_cast<uint32_t>(expected[i]))
                    << "frame " << i / CHANNELS << ", channel " << i % CHANNELS;
            // The position counts frames, not the 60000 single samples.
            EXPECT_EQ(clipper.position(), static_cast<int64_t>(FRAMES));
        }
    }
}

} // namespace
