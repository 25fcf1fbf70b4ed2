/*
 * Checks the two stages that turn stored PCM into 16-bit samples. The unpacker reads integers or
 * floats of several widths and either byte order and yields one 32-bit word per sample: a signed
 * integer aligned to the top bits, or the bits of a single-precision float. The narrower reduces
 * those words to int16_t, choosing its rule by the word type and by the source width that the
 * unpacker passes on in bits_per_channel. Tables drive each stage alone over an in-memory source
 * that can limit the frames per read, and the last test joins both.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "input/sample_conversion.hpp"
#include "input_test_support.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// Big-endian variants of the sample types; a type without the flag is little-endian.
constexpr uint32_t S_BE = PCM_SINT | PCM_BIG_ENDIAN;
constexpr uint32_t U_BE = PCM_UINT | PCM_BIG_ENDIAN;
constexpr uint32_t F_BE = PCM_FLOAT | PCM_BIG_ENDIAN;

// The length of stored sets the sample width. For float types, word holds the bit pattern of the
// expected single, not a number.
struct unpack_case {
    const char* name;
    uint32_t type;
    bytes stored;  // one sample
    uint32_t word;
};

// Takes the low n bytes of v, lowest first. n may be at most 8, because a shift by 64 bits or more
// is undefined.
bytes le_bytes(uint64_t v, unsigned n)
{
    bytes out;
    for (unsigned i = 0; i < n; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

bytes be_bytes(uint64_t v, unsigned n)
{
    bytes out = le_bytes(v, n);
    return bytes(out.rbegin(), out.rend());
}

const std::vector<unpack_case>& unpack_cases()
{
    // Integers move to the top of the word: 00 80 FF is 0xFF8000 in little-endian and becomes
    // 0xFF800000. Unsigned samples also have their top bit flipped, so 0x1234 becomes 0x12340000
    // and then 0x92340000, and the middle value 0x80 becomes 0.
    static const std::vector<unpack_case> cases = {
        {"s8", PCM_SINT, {0x81}, 0x81000000},
        {"s16le", PCM_SINT, {0x34, 0x12}, 0x12340000},
        {"s24le_min16", PCM_SINT, {0x00, 0x80, 0xFF}, 0xFF800000},
        {"s24le_max", PCM_SINT, {0xFF, 0xFF, 0x7F}, 0x7FFFFF00},
        {"s32le", PCM_SINT, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"u8_min", PCM_UINT, {0x00}, 0x80000000},
        {"u8_mid", PCM_UINT, {0x80}, 0x00000000},
        {"u8_max", PCM_UINT, {0xFF}, 0x7F000000},
        {"u16le", PCM_UINT, {0x34, 0x12}, 0x92340000},
        {"u24le", PCM_UINT, {0x56, 0x34, 0x92}, 0x12345600},
        {"u32le", PCM_UINT, {0x78, 0x56, 0x34, 0x12}, 0x92345678},
        {"s8be", S_BE, {0x7F}, 0x7F000000},
        {"s16be", S_BE, {0x12, 0x34}, 0x12340000},
        {"s24be", S_BE, {0x12, 0x34, 0x56}, 0x12345600},
        {"s32be", S_BE, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
        {"u8be", U_BE, {0x01}, 0x81000000},
        {"u16be", U_BE, {0x12, 0x34}, 0x92340000},
        {"u24be", U_BE, {0x92, 0x34, 0x56}, 0x12345600},
        {"u32be", U_BE, {0x12, 0x34, 0x56, 0x78}, 0x92345678},
        {"f32le", PCM_FLOAT, le_bytes(std::bit_cast<uint32_t>(-0.75f), 4), std::bit_cast<uint32_t>(-0.75f)},
        {"f32le_out_of_range_kept", PCM_FLOAT, le_bytes(std::bit_cast<uint32_t>(7.5f), 4),
         std::bit_cast<uint32_t>(7.5f)},
        {"f32be", F_BE, be_bytes(std::bit_cast<uint32_t>(0.25f), 4), std::bit_cast<uint32_t>(0.25f)},
        {"f64le_rounds_to_nearest_single", PCM_FLOAT, le_bytes(std::bit_cast<uint64_t>(0.1), 8),
         std::bit_cast<uint32_t>(0.1f)},
        {"f64be", F_BE, be_bytes(std::bit_cast<uint64_t>(-1.0 / 3.0), 8),
         std::bit_cast<uint32_t>(static_cast<float>(-1.0 / 3.0))},
    };
    return cases;
}

// Two channels, the second a copy of the first, read through a source that
// hands out one frame per call.
TEST(SampleUnpacker, EveryStoredLayout)
{
    for (const auto& c : unpack_cases()) {
        SCOPED_TRACE(c.name);
        // Bytes per sample; the six copies below make three stereo frames.
        auto s = static_cast<uint8_t>(c.stored.size());
        bytes frames;
        for (int i = 0; i < 6; ++i)
            frames.insert(frames.end(), c.stored.begin(), c.stored.end());
        auto fmt = make_format(c.type, static_cast<uint8_t>(8 * s), 2, static_cast<uint8_t>(2 * s), 32000, 0x3);
        // The limit of one frame per read forces the unpacker to gather several short reads into
        // one answer.
        sample_unpacker unpacker(std::make_unique<memory_sample_source>(fmt, frames, 1));
        const sample_format& out = unpacker.format();
        // Byte order and unsignedness are gone after unpacking; only signed integer or float
        // remains.
        EXPECT_EQ(out.sample_type, (c.type & PCM_FLOAT) ? PCM_FLOAT : PCM_SINT);
        EXPECT_EQ(out.bytes_per_frame, 8);
        // The stored width survives although each word now has 32 bits, because the narrower needs
        // it to decide whether to round.
        EXPECT_EQ(out.bits_per_channel, 8 * s);
        EXPECT_EQ(out.channel_mask, 0x3u);
        EXPECT_EQ(out.sample_rate, 32000u);
        uint32_t words[8] = {};
        ASSERT_EQ(unpacker.read(words, 4), 3);  // all the source has
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(words[i], c.word) << "sample " << i;
        EXPECT_EQ(unpacker.read(words, 4), 0);
    }
}

// The layout is refused by read and not by the constructor, and only if there is a frame to
// convert. An empty source with the same format ends normally with 0.
TEST(SampleUnpacker, LayoutsWithoutAConversionFailOnceThereAreFrames)
{
    struct bad {
        const char* name;
        uint32_t type;
        uint8_t bytes_per_sample;
    };
    for (const bad& c : {bad{"s64", PCM_SINT, 8}, bad{"u40", PCM_UINT, 5}, bad{"f16", PCM_FLOAT, 2},
                         bad{"f24be", F_BE, 3}}) {
        SCOPED_TRACE(c.name);
        auto fmt = make_format(c.type, static_cast<uint8_t>(8 * c.bytes_per_sample), 1, c.bytes_per_sample);
        sample_unpacker unpacker(std::make_unique<memory_sample_source>(fmt, bytes(4 * c.bytes_per_sample)));
        uint32_t words[4];
        EXPECT_EQ(unpacker.read(words, 4), -1);
        sample_unpacker empty(std::make_unique<memory_sample_source>(fmt, bytes{}));
        EXPECT_EQ(empty.read(words, 4), 0);
    }
}

TEST(SampleUnpacker, FailingSourceIsTheEndOfTheInput)
{
    auto fmt = make_format(PCM_SINT, 16, 1, 2);
    // Three frames, at most two per read, from a source set to fail where its data ends. The
    // failure must not cost the frames already read, and later reads report 0 instead of an error.
    sample_unpacker unpacker(std::make_unique<memory_sample_source>(fmt, bytes{1, 0, 2, 0, 3, 0}, 2, true));
    uint32_t words[8];
    EXPECT_EQ(unpacker.read(words, 8), 3);
    EXPECT_EQ(words[2], 0x00030000u);
    EXPECT_EQ(unpacker.read(words, 8), 0);
    EXPECT_EQ(unpacker.position(), 3);
    EXPECT_EQ(unpacker.length(), 3);
}

// word is the narrower's input, and bits is the width the sample had before unpacking, which
// selects between plain cutting and rounding.
struct narrow_case {
    const char* name;
    uint32_t type;  // of the words
    uint8_t bits;
    uint32_t word;
    int16_t expected;
};

uint32_t f(float x)
{
    return std::bit_cast<uint32_t>(x);
}

const std::vector<narrow_case>& narrow_cases()
{
    // Up to 16 bits the upper half is taken as it is, so 0x1234FFFF gives 0x1234. Wider integers
    // round half up: 0x00008000 gives 1, 0xFFFF8000 gives 0, and 0x7FFFFF00 would round to 32768
    // and is held at 32767. Floats are multiplied by 32768, cut toward zero and limited, so -100.9
    // / 32768 gives -100; NaN gives 0.
    static const std::vector<narrow_case> cases = {
        {"u8_min", PCM_SINT, 8, 0x80000000, -32768},
        {"u8_mid", PCM_SINT, 8, 0x00000000, 0},
        {"u8_max", PCM_SINT, 8, 0x7F000000, 32512},
        {"s16_upper_half", PCM_SINT, 16, 0x1234FFFF, 0x1234},
        {"s12_container_kept", PCM_SINT, 12, 0xABCD0000, static_cast<int16_t>(0xABCD)},
        {"s24_negative", PCM_SINT, 24, 0xFF800000, -128},
        {"s24_max_saturates", PCM_SINT, 24, 0x7FFFFF00, 32767},
        {"s24_half_rounds_up", PCM_SINT, 24, 0x00008000, 1},
        {"s24_negative_half_rounds_up", PCM_SINT, 24, 0xFFFF8000, 0},
        {"s24_just_below_half", PCM_SINT, 24, 0x00007F00, 0},
        {"s32_top_half_step_saturates", PCM_SINT, 32, 0x7FFF8000, 32767},
        {"s32_just_below_top", PCM_SINT, 32, 0x7FFF7FFF, 32767},
        {"s32_min", PCM_SINT, 32, 0x80000000, -32768},
        {"float_one", PCM_FLOAT, 32, f(1.0f), 32767},
        {"float_minus_one", PCM_FLOAT, 32, f(-1.0f), -32768},
        {"float_half", PCM_FLOAT, 32, f(0.5f), 16384},
        {"float_nearly_one", PCM_FLOAT, 32, f(0.99999f), 32767},
        {"float_tiny_negative_truncates", PCM_FLOAT, 32, f(-0.000020f), 0},
        {"float_truncates_toward_zero", PCM_FLOAT, 32, f(-100.9f / 32768.0f), -100},
        {"float_far_below", PCM_FLOAT, 32, f(-3.0f), -32768},
        {"float_far_above", PCM_FLOAT, 32, f(2.0f), 32767},
        {"float_nan", PCM_FLOAT, 32, f(std::numeric_limits<float>::quiet_NaN()), 0},
        {"float_double_source_bits", PCM_FLOAT, 64, f(0.25f), 8192},
    };
    return cases;
}

TEST(SampleNarrower, EveryRule)
{
    for (const auto& c : narrow_cases()) {
        SCOPED_TRACE(c.name);
        // Four equal words are two stereo frames, so the read below asks for more than there is.
        std::vector<uint32_t> words = {c.word, c.word, c.word, c.word};
        auto fmt = make_format(c.type, c.bits, 2, 8, 22050, 0x600);
        sample_narrower narrower(memory_sample_source::of(fmt, words));
        const sample_format& out = narrower.format();
        EXPECT_EQ(out.sample_type, PCM_SINT);
        EXPECT_EQ(out.bits_per_channel, 16);
        EXPECT_EQ(out.bytes_per_frame, 4);
        // The mask and rate must pass through untouched while the sample layout changes.
        EXPECT_EQ(out.channel_mask, 0x600u);
        EXPECT_EQ(out.sample_rate, 22050u);
        int16_t samples[8] = {};
        ASSERT_EQ(narrower.read(samples, 4), 2);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(samples[i], c.expected) << "sample " << i;
    }
}

// Through both stages, the way the chain uses them, with a buffer that grows
// between calls.
TEST(SampleConversion, UnpackThenNarrowAcrossGrowingRequests)
{
    bytes stored;
    std::vector<int16_t> expected;
    for (int i = 0; i < 300; ++i) {
        // Starts at the lowest 24-bit value, -8388608, and climbs in steps of 2711, so the low 8
        // bits vary and rounding takes effect.
        int32_t v = (i * 2711) % 16777216 - 8388608;
        stored.push_back(static_cast<uint8_t>(v));
        stored.push_back(static_cast<uint8_t>(v >> 8));
        stored.push_back(static_cast<uint8_t>(v >> 16));
        // Shifting by 15, adding 1 and shifting once more rounds half up without overflow. For v =
        // -8385897 the steps give -65515, -65514 and -32757, where v / 256 is about -32757.4.
        int32_t r = ((static_cast<int32_t>(static_cast<uint32_t>(v) << 8) >> 15) + 1) >> 1;
        expected.push_back(static_cast<int16_t>(std::min(r, 32767)));
    }
    auto fmt = make_format(PCM_SINT, 24, 3, 9);
    // The source hands out at most 7 frames per read, so larger requests are put together from
    // several reads.
    sample_narrower chain(std::make_unique<sample_unpacker>(std::make_unique<memory_sample_source>(fmt, stored, 7)));
    std::vector<int16_t> got;
    int16_t buffer[3 * 64];
    // The first four requests add up to 1 + 5 + 64 + 30 = 100 frames, which is all of the 300
    // samples in three channels. The last request must then return 0.
    for (uint32_t n : {1u, 5u, 64u, 30u, 64u}) {
        int64_t r = chain.read(buffer, n);
        ASSERT_GE(r, 0);
        got.insert(got.end(), buffer, buffer + r * 3);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(chain.position(), 100);
}

} // namespace
