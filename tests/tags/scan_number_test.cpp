/*
 * Pins down how decimal numbers are read from the start of a text, for single values in three
 * integer types and for pairs split by a slash. One table runs each text through all three single
 * scanners, which shows where their ranges differ. The other tests cover the limits of a string
 * view, the reported end position and what happens to outputs that get no number.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tags/scan_number.hpp"

namespace {

// An empty optional stands for both kinds of refusal: no digits found, or a value out of range.
struct scan_case {
    const char* text;
    std::optional<uint32_t> u32;
    std::optional<int32_t> i32;
    std::optional<int64_t> i64;
};

// Negative input wraps modulo 2^32 for the unsigned scan, so -4294967295 gives 1, but is refused
// once its magnitude exceeds 32 bits. The signed scans refuse instead of wrapping. Scanning stops
// at the first non-digit, so "0x10" reads as 0.
const scan_case scan_cases[] = {
    {"0", 0, 0, 0},
    {"128", 128, 128, 128},
    {"128k", 128, 128, 128},
    {" \t\n 42 tail", 42, 42, 42},
    {"+7", 7, 7, 7},
    {"-1", 4294967295u, -1, -1},
    {"-0", 0, 0, 0},
    {"007", 7, 7, 7},
    {"4294967295", 4294967295u, std::nullopt, 4294967295},
    {"4294967296", std::nullopt, std::nullopt, 4294967296},
    {"-4294967295", 1, std::nullopt, -4294967295},
    {"2147483647", 2147483647, 2147483647, 2147483647},
    {"2147483648", 2147483648u, std::nullopt, 2147483648},
    {"-2147483648", 2147483648u, INT32_MIN, -2147483648},
    {"-2147483649", 2147483647u, std::nullopt, -2147483649},
    {"9223372036854775807", std::nullopt, std::nullopt, INT64_MAX},
    {"-9223372036854775808", std::nullopt, std::nullopt, INT64_MIN},
    {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
    {"99999999999999999999999", std::nullopt, std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt, std::nullopt},
    {"   ", std::nullopt, std::nullopt, std::nullopt},
    {"abc", std::nullopt, std::nullopt, std::nullopt},
    {"-", std::nullopt, std::nullopt, std::nullopt},
    {"+-1", std::nullopt, std::nullopt, std::nullopt},
    {"- 1", std::nullopt, std::nullopt, std::nullopt},
    {"0x10", 0, 0, 0},
};

} // namespace

TEST(ScanNumber, LikeScanfDecimalConversions)
{
    for (const scan_case& c : scan_cases) {
        // The quotes make blank and empty texts visible in a failure message.
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(scan_u32(c.text), c.u32);
        EXPECT_EQ(scan_i32(c.text), c.i32);
        EXPECT_EQ(scan_i64(c.text), c.i64);
    }
}

TEST(ScanNumber, StaysInsideTheView)
{
    const char text[] = "12345";
    // The digits 345 follow directly in memory, so reading past the view would give another
    // number.
    EXPECT_EQ(scan_u32(std::string_view(text, 2)), 12u);
    EXPECT_EQ(scan_u32(std::string_view(text, 0)), std::nullopt);
    std::size_t end = 0;
    EXPECT_EQ(scan_u32("  77x", &end), 77u);
    // The end counts from the start of the text, including the two spaces: 2 + 2 digits = 4.
    EXPECT_EQ(end, 4u);
}

TEST(ScanNumber, Pairs)
{
    struct pair_case {
        const char* text;
        int count;
        uint32_t first, second;  // compared as far as count says
    };
    const pair_case cases[] = {
        {"3/12", 2, 3, 12},
        {"3", 1, 3, 0},
        {" 3/ 12x", 2, 3, 12},  // white space may precede a number
        {"3 /12", 1, 3, 0},     // but not the '/'
        {"3/", 1, 3, 0},
        {"3/x", 1, 3, 0},
        {"/5", 0, 0, 0},
        {"x", 0, 0, 0},
        {"-1/-2", 2, 4294967295u, 4294967294u},
    };
    for (const pair_case& c : cases) {
        SCOPED_TRACE(c.text);
        // 99 appears in no case, so finding it afterwards proves that an output without a number
        // was left untouched.
        uint32_t a = 99, b = 99;
        EXPECT_EQ(scan_u32_pair(c.text, a, b), c.count);
        EXPECT_EQ(a, c.count >= 1 ? c.first : 99u);
        EXPECT_EQ(b, c.count == 2 ? c.second : 99u);
        int32_t sa = 99, sb = 99;
        EXPECT_EQ(scan_i32_pair(c.text, sa, sb), c.count);
        // The cast lets both signs share one table: -1 becomes 4294967295.
        EXPECT_EQ(uint32_t(sa), c.count >= 1 ? c.first : 99u);
        EXPECT_EQ(uint32_t(sb), c.count == 2 ? c.second : 99u);
    }
}
