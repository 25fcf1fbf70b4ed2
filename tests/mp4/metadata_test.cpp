/*
 * Adds metadata items to a started writer, then checks both the writer's item list and the bytes
 * they become under moov/udta/meta/ilst. The fixture serializes the movie box into a temporary
 * sink, so a test can inspect it without finalizing the file. Lookups return views into that byte
 * vector, and comparing their addresses is how box order gets checked. Between them the tests pin
 * down exact layout, replacement rules, cover ordering, empty input and a failed allocation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "test_io.hpp"
#include "writer_fixture.hpp"

namespace {

constexpr uint32_t TITLE = 0xA96E616D;   // "\xA9nam"
constexpr uint32_t ARTIST = 0xA9415254;  // "\xA9ART"
constexpr uint32_t COVER = 0x636F7672;   // "covr"

std::span<const uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct metadata_fixture : testing::Test {
    // Declared ahead of the writer because the writer's initializer takes it; it is also destroyed
    // after the writer.
    memory_io io;
    std::unique_ptr<m4a_writer> writer = started_writer(io);

    std::vector<uint8_t> moov()
    {
        // A fresh sink makes the movie box start at byte 0, which lets paths begin at "moov". The
        // writer's own sink has to be put back before out goes out of scope.
        memory_io out;
        writer->io = &out;
        m4a_write_movie_box(*writer);
        writer->io = &io;
        return out.bytes;
    }
    // The result points into the vector passed in, so callers keep that vector in a named
    // variable. A suffix such as "#1" in the path picks one of several boxes with the same code,
    // counting from 0.
    std::span<const uint8_t> ilst_child(const std::vector<uint8_t>& moov, const std::string& path)
    {
        return find_box(moov, "moov/udta/meta/ilst/" + path);
    }
    // Skips the item's 8-byte header to search its children, then the 16 bytes of size, type, data
    // type and locale that precede the value. A 21-byte data box therefore yields 5 bytes. The
    // item must contain a data box, as neither step checks for an empty span.
    static std::string value_of(std::span<const uint8_t> item)
    {
        auto data = find_box(item.subspan(8), "data");
        return {data.begin() + 16, data.end()};
    }
};

TEST_F(metadata_fixture, FiveByteTextItemIsA29ByteBox)
{
    writer->add_text_item(TITLE, "Hello");
    auto bytes = moov();
    const std::vector<uint8_t> expected = {
        0, 0, 0, 29, 0xA9, 'n', 'a', 'm',                 // item box
        0, 0, 0, 21, 'd', 'a', 't', 'a', 0, 0, 0, 1,      // data box, UTF-8
        0, 0, 0, 0, 'H', 'e', 'l', 'l', 'o',              // locale, text without terminator
    };
    auto item = ilst_child(bytes, "\xA9nam");
    EXPECT_EQ(std::vector<uint8_t>(item.begin(), item.end()), expected);
}

TEST_F(metadata_fixture, MetadataBoxesWrapTheItemList)
{
    writer->add_text_item(TITLE, "Hello");
    auto bytes = moov();
    auto udta = find_box(bytes, "moov/udta");
    // The terms are the udta header, meta's 12-byte header with version and flags, hdlr, the ilst
    // header and the 29-byte title item, 90 bytes in all.
    ASSERT_EQ(udta.size(), 8u + 12 + 33 + 8 + 29);
    // udta is the last box of moov.
    EXPECT_EQ(udta.data() + udta.size(), bytes.data() + bytes.size());
    const std::vector<uint8_t> meta_head = {
        0, 0, 0, 12 + 33 + 8 + 29, 'm', 'e', 't', 'a', 0, 0, 0, 0,
        0, 0, 0, 33, 'h', 'd', 'l', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 'm', 'd', 'i', 'r',
        'a', 'p', 'p', 'l', 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 8 + 29, 'i', 'l', 's', 't',
    };
    // The 53 bytes compared are 12 + 33 + 8: everything between the udta header and the first
    // item.
    EXPECT_EQ(std::vector<uint8_t>(udta.begin() + 8, udta.begin() + 8 + 53), meta_head);
}

TEST_F(metadata_fixture, LongTagBoxHoldsMeanNameAndData)
{
    const std::string value(116, 'x');
    ASSERT_EQ(writer->add_long_tag("iTunSMPB", value), 0);
    auto bytes = moov();
    auto item = ilst_child(bytes, "----");
    // 188 is the 8-byte header plus mean (28), name (20) and data (16 + 116 = 132).
    ASSERT_EQ(item.size(), 188u);
    auto children = item.subspan(8);
    // The explicit lengths are needed because the literals contain zero bytes, at which a plain
    // string conversion would stop. 28 is 12 bytes of header plus 16 characters.
    const std::string mean("\0\0\0\x1C" "mean\0\0\0\0" "com.apple.iTunes", 28);
    const std::string name = std::string("\0\0\0\x14" "name\0\0\0\0", 12) + "iTunSMPB";
    EXPECT_EQ(std::string(children.begin(), children.begin() + 28), mean);
    EXPECT_EQ(std::string(children.begin() + 28, children.begin() + 48), name);
    auto data = find_box(children, "data");
    ASSERT_EQ(data.size(), 132u);
    EXPECT_EQ(be32(data, 8), 1u);
    EXPECT_EQ(std::string(data.begin() + 16, data.end()), value);
}

TEST_F(metadata_fixture, SameCodeReplacesInPlaceButCoversRepeat)
{
    writer->add_text_item(TITLE, "first");
    writer->add_text_item(ARTIST, "artist");
    const uint8_t binary_title[] = {1, 2, 3};
    // The artist item already follows the title, so finding the new value at index 0 shows a
    // replacement in place, not a removal and an append. The data type is replaced together with
    // the value.
    ASSERT_EQ(writer->add_item(TITLE, 0, binary_title), 0);
    const uint8_t png[] = {0x89, 'P', 'N', 'G'}, jpeg[] = {0xFF, 0xD8, 0xFF};
    writer->add_item(COVER, 14, png);
    writer->add_item(COVER, 13, jpeg);

    ASSERT_EQ(writer->items.size(), 4u);
    EXPECT_EQ(writer->items[0].code, TITLE);
    EXPECT_EQ(writer->items[0].data_type, 0u);
    EXPECT_EQ(writer->items[0].value, (std::vector<uint8_t>{1, 2, 3}));
    auto bytes = moov();
    auto ilst = find_box(bytes, "moov/udta/meta/ilst");
    EXPECT_EQ(ilst_child(bytes, "\xA9nam").data(), ilst.data() + 8);
    EXPECT_EQ(value_of(ilst_child(bytes, "\xA9nam")), "\x01\x02\x03");
    EXPECT_EQ(value_of(ilst_child(bytes, "covr#0")), std::string("\x89PNG"));
    EXPECT_EQ(value_of(ilst_child(bytes, "covr#1")), "\xFF\xD8\xFF");
    // Past the 8-byte item header, the data type fills bytes 8 to 11 of the data box, big-endian,
    // so byte 11 is its low byte.
    EXPECT_EQ(ilst_child(bytes, "covr#0")[8 + 11], 14);
    EXPECT_EQ(ilst_child(bytes, "covr#1")[8 + 11], 13);
}

TEST_F(metadata_fixture, CoversFollowEveryOtherItem)
{
    // Players built on ffmpeg apply the items after a cover to the cover's
    // own stream; iTunSMPB ahead of the covers keeps the audio gapless.
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF}, png[] = {0x89, 'P', 'N', 'G'};
    // Covers are added first and third on purpose, so insertion order alone could not produce the
    // expected layout.
    writer->add_item(COVER, 13, jpeg);
    writer->add_text_item(TITLE, "title");
    writer->add_item(COVER, 14, png);
    ASSERT_EQ(writer->add_long_tag("iTunSMPB", "gapless"), 0);

    auto bytes = moov();
    auto ilst = find_box(bytes, "moov/udta/meta/ilst");
    auto title = ilst_child(bytes, "\xA9nam");
    auto smpb = ilst_child(bytes, "----");
    auto first = ilst_child(bytes, "covr#0"), second = ilst_child(bytes, "covr#1");
    ASSERT_FALSE(title.empty() || smpb.empty() || first.empty() || second.empty());
    EXPECT_EQ(title.data(), ilst.data() + 8);
    // Each box must start exactly where the previous one ends, and the last must end with ilst,
    // which rules out gaps and extra items.
    EXPECT_EQ(smpb.data(), title.data() + title.size());
    EXPECT_EQ(first.data(), smpb.data() + smpb.size());
    EXPECT_EQ(value_of(first), "\xFF\xD8\xFF");  // covers keep their own order
    EXPECT_EQ(value_of(second), std::string("\x89PNG"));
    EXPECT_EQ(second.data() + second.size(), ilst.data() + ilst.size());
}

TEST_F(metadata_fixture, LongTagsAreKeyedByExactName)
{
    writer->add_long_tag("MOOD", "calm");
    writer->add_long_tag("Mood", "lively");
    writer->add_text_item(TITLE, "between");
    // Names differing only in case are separate tags, so this replaces item 0 and leaves "Mood"
    // alone, even with two items added since.
    writer->add_long_tag("MOOD", "stormy");
    ASSERT_EQ(writer->items.size(), 3u);
    EXPECT_EQ(writer->items[0].name, "MOOD");
    EXPECT_EQ(writer->items[0].value, std::vector<uint8_t>(as_bytes("stormy").begin(), as_bytes("stormy").end()));
    EXPECT_EQ(writer->items[1].name, "Mood");
    auto bytes = moov();
    EXPECT_EQ(value_of(ilst_child(bytes, "----#0")), "stormy");
    EXPECT_EQ(value_of(ilst_child(bytes, "----#1")), "lively");
}

TEST_F(metadata_fixture, EmptyValuesAddNothingAndKeepEarlierItems)
{
    writer->add_text_item(TITLE, "kept");
    writer->add_long_tag("MOOD", "calm");
    writer->add_text_item(TITLE, "");
    writer->add_text_item(ARTIST, "");
    // An empty value, or an empty tag name, counts as success: the call returns 0, adds nothing
    // and does not erase an earlier item with the same key.
    EXPECT_EQ(writer->add_item(COVER, 13, {}), 0);
    EXPECT_EQ(writer->add_long_tag("MOOD", ""), 0);
    EXPECT_EQ(writer->add_long_tag("", "value"), 0);
    ASSERT_EQ(writer->items.size(), 2u);
    auto bytes = moov();
    EXPECT_EQ(value_of(ilst_child(bytes, "\xA9nam")), "kept");
    EXPECT_EQ(value_of(ilst_child(bytes, "----")), "calm");
    EXPECT_EQ(writer->error, 0);
}

TEST_F(metadata_fixture, OnlyTheLowByteOfTheTypeReachesTheFile)
{
    const uint8_t value[] = {0, 7};
    writer->add_item(0x74726B6E, 0x115, value);  // trkn
    auto bytes = moov();
    auto item = find_box(bytes, "moov/udta/meta/ilst/trkn");
    // Offset 16 skips the item and data headers. 0x115 loses its upper bits and is written as
    // 0x15.
    EXPECT_EQ(be32(item, 16), 0x15u);
}

TEST_F(metadata_fixture, ItemOutOfMemoryKeepsTheOldValueAndSticks)
{
    writer->add_text_item(TITLE, "old");
    // Built before the guard exists, because its own allocation is as large as the guard's limit.
    const std::vector<uint8_t> huge(1 << 20, 'x');
    {
        large_allocations_fail guard{1 << 20};
        EXPECT_EQ(writer->add_item(TITLE, 1, huge), M4A_ERR_NOMEM);
        EXPECT_EQ(writer->add_item(ARTIST, 1, huge), M4A_ERR_NOMEM);
        EXPECT_EQ(writer->add_long_tag("BIG", std::string_view(reinterpret_cast<const char*>(huge.data()), huge.size())),
                  M4A_ERR_NOMEM);
    }
    EXPECT_EQ(writer->error, M4A_ERR_NOMEM);
    ASSERT_EQ(writer->items.size(), 1u);  // no empty items left behind
    EXPECT_EQ(writer->items[0].value, (std::vector<uint8_t>{'o', 'l', 'd'}));
    // The guard is gone by now, yet finalize still reports the earlier failure: the error is kept
    // in the writer.
    EXPECT_EQ(writer->finalize(false), M4A_ERR_NOMEM);
}

}  // namespace
