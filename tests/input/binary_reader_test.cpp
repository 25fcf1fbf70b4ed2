/*
 * The tests drive the stream helpers under the header parsers: exact reads, fixed-size fields,
 * format-driven scans and skips. They run over an in-memory source, mostly set up as a pipe that
 * gives few bytes per read, so the helpers have to gather a field from several reads. The source's
 * counters of reads, seeks and bytes show how a skip was done, not just where it ended.
 */
#include <gtest/gtest.h>

#include "input/binary_reader.hpp"
#include "input_test_support.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// Three bytes per read is less than a four-byte field, so by default such a field needs at least
// two reads.
memory_byte_source pipe_of(bytes data, uint32_t max_read = 3)
{
    return memory_byte_source(std::move(data), {.seekable = false, .max_read = max_read});
}

TEST(ReadExact, GathersPartialReadsAndReportsTheEnd)
{
    auto source = pipe_of({1, 2, 3, 4, 5, 6, 7}, 2);
    uint8_t buffer[8] = {};
    EXPECT_EQ(read_exact(source, buffer, 5), 5);
    EXPECT_EQ(buffer[4], 5);
    EXPECT_EQ(read_exact(source, buffer, 5), 2);  // short at the end
    EXPECT_EQ(read_exact(source, buffer, 5), 0);  // the end itself
}

TEST(ReadExact, ErrorBeforeAnyByteIsMinusOneAfterSomeBytesIsTheCount)
{
    // The error strikes after two good bytes. The first call reports those two, and the error
    // shows on the next call, which gets nothing.
    memory_byte_source failing({1, 2, 3, 4}, {.error_at = 2});
    uint8_t buffer[4];
    EXPECT_EQ(read_exact(failing, buffer, 4), 2);
    EXPECT_EQ(read_exact(failing, buffer, 4), -1);
}

TEST(FieldReaders, FourccAndBigEndianWord)
{
    auto source = pipe_of({'W', 'A', 'V', 'E', 0x12, 0x34, 0x56, 0x78, 0xAA});
    std::array<char, 4> code{};
    ASSERT_EQ(read_fourcc(source, code), 0);
    EXPECT_TRUE(fourcc_is(code, "WAVE"));
    uint32_t value = 0;
    ASSERT_EQ(read_be32(source, value), 0);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(read_be32(source, value), -1);  // one byte left
    EXPECT_EQ(read_fourcc(source, code), -1);
}

TEST(Scan, LittleEndianFieldsOfEveryWidth)
{
    auto source = pipe_of({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 1, 2, 3, 4, 5, 6, 7, 0x80});
    uint16_t s = 0;
    uint32_t l = 0;
    uint64_t q = 0;
    EXPECT_EQ(scan_le(source, "SLQ", &s, &l, &q), 3);
    EXPECT_EQ(s, 0x0201);
    EXPECT_EQ(l, 0x06050403u);
    EXPECT_EQ(q, 0x8007060504030201ull);
}

TEST(Scan, StopsAtTheFirstShortField)
{
    auto source = pipe_of({0x10, 0x20, 0x30, 0x40, 0xAA, 0xBB});
    uint32_t a = 0, b = 0x5555;
    // The second field finds only two of its four bytes, so it is not counted.
    EXPECT_EQ(scan_le(source, "LL", &a, &b), 1);
    EXPECT_EQ(a, 0x40302010u);
}

TEST(Scan, BigEndianLQ)
{
    auto source = pipe_of({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x20});
    uint32_t l = 0;
    uint64_t q = 0;
    EXPECT_EQ(scan_be(source, "LQ", &l, &q), 2);
    EXPECT_EQ(l, 1u);
    EXPECT_EQ(q, 32u);
}

TEST(Scan, OtherCharactersTakeNoField)
{
    auto source = pipe_of({1, 0, 0, 0, 2, 0, 0, 0});
    uint32_t a = 0, b = 0;
    // The dash uses up neither a byte of the stream nor a pointer argument.
    EXPECT_EQ(scan_le(source, "L-L", &a, &b), 2);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
}

TEST(Scan, LetterThatDoesNotMatchItsFieldEndsTheScan)
{
    auto source = pipe_of({1, 0, 0, 0, 2, 0, 0, 0});
    uint32_t a = 0;
    uint16_t b = 0;
    // An L would store four bytes, but b has two, so the scan stops before touching it.
    EXPECT_EQ(scan_le(source, "LL", &a, &b), 1);
    EXPECT_EQ(b, 0);
}

TEST(SkipBytes, OnAPipeReadsAndFailsWhenTheStreamIsShort)
{
    auto source = pipe_of(bytes(9000, 7), 1000);
    EXPECT_EQ(skip_bytes(source, 10000), -1);
    // The skip runs to the end of the stream before it fails; the 9000 bytes are gone.
    EXPECT_EQ(source.bytes_read, 9000u);
}

TEST(SkipBytes, OnAPipeReadsInBoundedRequests)
{
    auto source = pipe_of(bytes(20000, 7), UINT32_MAX);
    EXPECT_EQ(skip_bytes(source, 17000), 0);
    EXPECT_EQ(source.pos(), 17000u);
    EXPECT_EQ(source.reads, 3);  // 8192 + 8192 + 616
}

TEST(SkipBytes, OnADiskFileSeeksOnceAndReadsNothing)
{
    memory_byte_source source(bytes(20000, 7));
    EXPECT_EQ(skip_bytes(source, 12345), 0);
    EXPECT_EQ(source.pos(), 12345u);
    EXPECT_EQ(source.seeks, 1);
    EXPECT_EQ(source.reads, 0);
    // Skipping nothing must not cost a seek.
    EXPECT_EQ(skip_bytes(source, 0), 0);
    EXPECT_EQ(source.seeks, 1);
}

} // namespace
