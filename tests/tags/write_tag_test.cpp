/*
 * Runs tag entries through write_tag into an m4a_writer and compares the items the writer then
 * holds: code, name, data type and value bytes. The fixture also captures stderr, because an
 * unknown code is reported there, while an unusable value under a known code is dropped without a
 * message. Separate tests cover the byte layouts, the width of numeric codes, the warnings, and
 * how repeated tags replace or join earlier ones.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mp4/m4a_writer.hpp"
#include "tags/write_tag.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// A comparable and printable copy of one writer item. The defaulted equality lets whole vectors be
// compared, and the stream operator below gives GoogleTest readable output when they differ.
struct item_view {
    uint32_t code;
    std::string name;
    uint32_t data_type;
    bytes value;
    bool operator==(const item_view&) const = default;
};

std::ostream& operator<<(std::ostream& os, const item_view& item)
{
    os << std::hex << item.code << " '" << item.name << "' type " << std::dec << item.data_type
       << " [";
    // The cast to int matters: a uint8_t would be streamed as a character, not as a number.
    for (uint8_t b : item.value)
        os << ' ' << std::hex << int(b);
    return os << " ]";
}

// Copies by iterator, so zero bytes inside a picture are kept.
bytes text_bytes(std::string_view text)
{
    return bytes(text.begin(), text.end());
}

// A writer whose items the tests read; no file is ever written.
struct writer_fixture {
    // Must stay declared before the writer: members are initialised in declaration order, and
    // create() is handed this sink. Destruction runs in reverse, so the writer goes first.
    m4a_null_sink sink;
    std::unique_ptr<m4a_writer> writer = m4a_writer::create(sink, 44100);

    // Returns what write_tag printed to stderr, so an empty string means no warning. GoogleTest
    // allows one stderr capture at a time; do not call this inside another capture.
    std::string write(std::vector<tag_entry> entries)
    {
        testing::internal::CaptureStderr();
        for (const tag_entry& e : entries)
            write_tag(*writer, e);
        return testing::internal::GetCapturedStderr();
    }
    std::vector<item_view> items() const
    {
        std::vector<item_view> out;
        for (const m4a_item& item : writer->items)
            out.push_back({item.code, item.name, item.data_type, item.value});
        return out;
    }
};

constexpr uint32_t NAM = 0xA96E616D;
// Ten bytes, with a zero as the fifth; without the explicit length the string would stop after
// 0xE0.
const std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);
const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);

} // namespace

TEST(WriteTag, ValueLayouts)
{
    struct layout_case {
        const char* what;
        tag_entry entry;
        std::vector<item_view> expected;
    };
    const uint32_t trkn = fourcc("trkn"), disk = fourcc("disk");
    // Numbers are stored high byte first and cut to the field's width. For "70000/65537", 70000 is
    // 0x11170 and keeps 0x1170, while 65537 is 0x10001 and keeps 1. A track takes eight bytes and
    // a disk six, both with the number in bytes 2 and 3 and the total in bytes 4 and 5. A missing
    // or bad total becomes 0, but a missing number drops the tag. Covers get type 12, 13 or 14
    // from their leading bytes, not from anything the caller states; three bytes of the PNG
    // signature are too few.
    const layout_case cases[] = {
        {"track alone", {trkn, {}, "5"}, {{trkn, "", 0, {0, 0, 0, 5, 0, 0, 0, 0}}}},
        {"track and total", {trkn, {}, "3/12"}, {{trkn, "", 0, {0, 0, 0, 3, 0, 12, 0, 0}}}},
        {"track keeps 16 bits", {trkn, {}, "70000/65537"}, {{trkn, "", 0, {0, 0, 0x11, 0x70, 0, 1, 0, 0}}}},
        {"track with a bad total", {trkn, {}, "4/x"}, {{trkn, "", 0, {0, 0, 0, 4, 0, 0, 0, 0}}}},
        {"track /5", {trkn, {}, "/5"}, {}},
        {"track x", {trkn, {}, "x"}, {}},
        {"track empty", {trkn, {}, ""}, {}},
        {"disk and total", {disk, {}, "1/2"}, {{disk, "", 0, {0, 0, 0, 1, 0, 2}}}},
        {"disk alone", {disk, {}, " 3"}, {{disk, "", 0, {0, 0, 0, 3, 0, 0}}}},
        {"genre index is binary", {fourcc("gnre"), {}, "17"}, {{fourcc("gnre"), "", 0, {0, 0x11}}}},
        {"tempo", {fourcc("tmpo"), {}, "120"}, {{fourcc("tmpo"), "", 21, {0, 0x78}}}},
        {"tempo zero is written", {fourcc("tmpo"), {}, "0"}, {{fourcc("tmpo"), "", 21, {0, 0}}}},
        {"compilation", {fourcc("cpil"), {}, "1"}, {{fourcc("cpil"), "", 21, {1}}}},
        {"rating keeps 8 bits", {fourcc("rtng"), {}, "258"}, {{fourcc("rtng"), "", 21, {2}}}},
        {"stik", {fourcc("stik"), {}, "10"}, {{fourcc("stik"), "", 21, {10}}}},
        {"empty compilation", {fourcc("cpil"), {}, ""}, {}},
        {"32-bit id", {fourcc("cnID"), {}, "305419896"}, {{fourcc("cnID"), "", 21, {0x12, 0x34, 0x56, 0x78}}}},
        {"32-bit wraps minus", {fourcc("tvsn"), {}, "-2"}, {{fourcc("tvsn"), "", 21, {0xFF, 0xFF, 0xFF, 0xFE}}}},
        {"plID minus one", {fourcc("plID"), {}, "-1"}, {{fourcc("plID"), "", 21, bytes(8, 0xFF)}}},
        {"plID large", {fourcc("plID"), {}, "81985529216486895"},
         {{fourcc("plID"), "", 21, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}}}},
        {"plID not a number", {fourcc("plID"), {}, "id"}, {}},
        {"GIF cover", {fourcc("covr"), {}, "GIF89a"}, {{fourcc("covr"), "", 12, text_bytes("GIF89a")}}},
        {"JPEG cover keeps its zeros", {fourcc("covr"), {}, jpeg}, {{fourcc("covr"), "", 13, text_bytes(jpeg)}}},
        {"PNG cover", {fourcc("covr"), {}, png}, {{fourcc("covr"), "", 14, text_bytes(png)}}},
        {"BMP cover", {fourcc("covr"), {}, "BM\x36\0\0\0"}, {}},
        {"text cover", {fourcc("covr"), {}, "hello"}, {}},
        {"short cover", {fourcc("covr"), {}, "\x89PN"}, {}},
        {"title", {NAM, {}, "Song"}, {{NAM, "", 1, text_bytes("Song")}}},
        {"text stops at a zero byte", {fourcc("\xA9lyr"), {}, std::string_view("one\0two", 7)},
         {{fourcc("\xA9lyr"), "", 1, text_bytes("one")}}},
        {"text starting with a zero byte", {NAM, {}, std::string_view("\0x", 2)}, {}},
        {"empty title", {NAM, {}, ""}, {}},
        {"freeform", {TAG_FREEFORM, "MOOD", "calm"}, {{TAG_FREEFORM, "MOOD", 1, text_bytes("calm")}}},
        {"freeform without a name", {TAG_FREEFORM, "", "x"}, {}},
        {"freeform without a value", {TAG_FREEFORM, "MOOD", ""}, {}},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.what);
        writer_fixture f;
        // Stops the test if create() returned null, since write() dereferences the writer.
        ASSERT_TRUE(f.writer);
        // Also holds for the cases that expect no item: a value that cannot be used is skipped
        // silently.
        EXPECT_EQ(f.write({c.entry}), "");
        EXPECT_EQ(f.items(), c.expected);
        // A dropped value must not put the writer into its error state either.
        EXPECT_EQ(f.writer->error, 0);
    }
}

// Every numeric code with its width and type: 0x01020304 cut to the width.
TEST(WriteTag, EveryNumericCodeHasItsWidthAndType)
{
    struct numeric_code {
        uint32_t code;
        uint32_t data_type;
        bytes value;
    };
    // Four different bytes show both the width and the byte order: 16 bits keep 3, 4 and 8 bits
    // keep 4, while the 64-bit field puts four zeros in front. All types are 21 except for "gnre",
    // which has 0.
    const numeric_code codes[] = {
        {fourcc("gnre"), 0, {3, 4}},          {fourcc("tmpo"), 21, {3, 4}},
        {fourcc("akID"), 21, {4}},            {fourcc("cpil"), 21, {4}},
        {fourcc("hdvd"), 21, {4}},            {fourcc("pcst"), 21, {4}},
        {fourcc("pgap"), 21, {4}},            {fourcc("rtng"), 21, {4}},
        {fourcc("stik"), 21, {4}},            {fourcc("atID"), 21, {1, 2, 3, 4}},
        {fourcc("cmID"), 21, {1, 2, 3, 4}},   {fourcc("cnID"), 21, {1, 2, 3, 4}},
        {fourcc("geID"), 21, {1, 2, 3, 4}},   {fourcc("sfID"), 21, {1, 2, 3, 4}},
        {fourcc("tvsn"), 21, {1, 2, 3, 4}},   {fourcc("tvss"), 21, {1, 2, 3, 4}},
        {fourcc("plID"), 21, {0, 0, 0, 0, 1, 2, 3, 4}},
    };
    for (const numeric_code& c : codes) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        writer_fixture f;
        // 16909060 is 0x01020304 in decimal.
        EXPECT_EQ(f.write({{c.code, {}, "16909060"}}), "");
        EXPECT_EQ(f.items(), (std::vector<item_view>{{c.code, "", c.data_type, c.value}}));
    }
}

TEST(WriteTag, UnknownCodesWarnWithTheirRawBytes)
{
    struct unknown_case {
        uint32_t code;
        std::string message;
    };
    // The code is printed as its four bytes, so 0xA9 appears alone and not as a two-byte UTF-8
    // sequence. "stag" shares its first two letters with the known "stik", so a match on part of a
    // code would show up here.
    const unknown_case cases[] = {
        {fourcc("abcd"), "WARNING: unknown/unsupported tag: abcd\n"},
        {fourcc("\xA9xyz"), "WARNING: unknown/unsupported tag: \xA9xyz\n"},
        {fourcc("stag"), "WARNING: unknown/unsupported tag: stag\n"},
    };
    for (const unknown_case& c : cases) {
        writer_fixture f;
        // The value "1" would do as a number or as text, so only the code can be the cause of the
        // warning.
        EXPECT_EQ(f.write({{c.code, {}, "1"}}), c.message);
        EXPECT_TRUE(f.items().empty());
    }
}

// Later tags replace earlier ones in place; covers accumulate; long tags
// are told apart by name.
TEST(WriteTag, LaterTagsWinInTheFirstPlace)
{
    // One writer takes all ten entries, because replacement depends on the items already there.
    writer_fixture f;
    EXPECT_EQ(f.write({{NAM, {}, "first"},
                       {fourcc("covr"), {}, jpeg},
                       {fourcc("trkn"), {}, "1"},
                       {NAM, {}, "second"},
                       {fourcc("covr"), {}, png},
                       {TAG_FREEFORM, "a", "1"},
                       {TAG_FREEFORM, "A", "2"},
                       {TAG_FREEFORM, "a", "3"},
                       {NAM, {}, ""},            // empty: the earlier value stays
                       {fourcc("trkn"), {}, "x"}}),  // does not scan: stays too
              "");
    // Ten entries leave six items. "second" takes over position 0, the PNG is added at position 3
    // instead of replacing the JPEG at 1, and the freeform value "3" replaces "1" at position 4.
    // The names "a" and "A" stay separate, so names are compared with their case. The last two
    // entries carry no usable value and neither remove nor change the title and track.
    const std::vector<item_view> expected = {
        {NAM, "", 1, text_bytes("second")},
        {fourcc("covr"), "", 13, text_bytes(jpeg)},
        {fourcc("trkn"), "", 0, {0, 0, 0, 1, 0, 0, 0, 0}},
        {fourcc("covr"), "", 14, text_bytes(png)},
        {TAG_FREEFORM, "a", 1, text_bytes("3")},
        {TAG_FREEFORM, "A", 1, text_bytes("2")},
    };
    EXPECT_EQ(f.items(), expected);
}
