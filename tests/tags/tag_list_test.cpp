/*
 * Checks how a tag_list stores what it is given, and how four-character codes are packed and told
 * apart as text or other. Appended names and values must outlive changes to the caller's buffers,
 * in append order. The tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "tags/tag_list.hpp"

TEST(TagList, AppendKeepsOwnCopiesInOrder)
{
    tag_list list;
    EXPECT_TRUE(list.empty());
    {
        std::string name = "iTunNORM";
        // The explicit length keeps the zero byte in the middle; built from the bare literal, the
        // string would end after "a".
        std::string data("a\0b", 3);
        list.append({TAG_FREEFORM, name, data});
        name.assign("overwritten");
        data.assign("zzz");
        list.append({fourcc("covr"), {}, std::string_view("\xFF\xD8\xFF", 3)});
    }
    // The caller's buffers are gone or changed; the list's copies are not.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].fourcc, TAG_FREEFORM);
    EXPECT_EQ(list[0].name, "iTunNORM");
    EXPECT_EQ(list[0].data, std::string_view("a\0b", 3));
    // Index 3 lies just past the three-byte value, so this read needs the list to keep a
    // terminating zero that its size does not count.
    EXPECT_EQ(list[0].data.data()[3], '\0');
    EXPECT_EQ(list[1].fourcc, fourcc("covr"));
    EXPECT_TRUE(list[1].name.empty());
    EXPECT_EQ(list[1].data.size(), 3u);

    list.append({fourcc("\xA9nam"), {}, {}});  // an empty value is still an entry
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].data.size(), 0u);
    EXPECT_EQ(list[2].data.data()[0], '\0');
}

TEST(TagList, FourccPacksFirstCharacterHighest)
{
    EXPECT_EQ(fourcc("\xA9nam"), 0xA96E616Du);
    EXPECT_EQ(fourcc("trkn"), 0x74726B6Eu);
    EXPECT_EQ(TAG_FREEFORM, 0x2D2D2D2Du);
}

TEST(TagList, TextTagsAreExactlyTheListedCodes)
{
    const uint32_t text_codes[] = {
        fourcc("----"), fourcc("aART"), fourcc("apID"), fourcc("catg"),
        fourcc("cprt"), fourcc("desc"), fourcc("keyw"), fourcc("ldes"),
        fourcc("purd"), fourcc("purl"), fourcc("soaa"), fourcc("soal"),
        fourcc("soar"), fourcc("soco"), fourcc("sonm"), fourcc("sosn"),
        fourcc("tven"), fourcc("tvnn"), fourcc("tvsh"), fourcc("xid "),
        0xA9415254, 0xA9616C62, 0xA9636D74, 0xA9646179,  // ©ART ©alb ©cmt ©day
        0xA9656E63, 0xA967656E, 0xA9677270, 0xA96C7972,  // ©enc ©gen ©grp ©lyr
        0xA96E616D, 0xA9737433, 0xA9746F6F, 0xA9777274,  // ©nam ©st3 ©too ©wrt
    };
    for (uint32_t code : text_codes)
        EXPECT_TRUE(is_text_tag(code)) << std::hex << code;

    // Near misses: "xid\0" differs from "xid " only in its last byte, "AART" only in case,
    // 0xA96E616E is one above a listed code, and 0xC2A96E61 begins with the UTF-8 form of the ©
    // sign instead of the single byte 0xA9.
    const uint32_t other_codes[] = {
        fourcc("trkn"), fourcc("disk"), fourcc("tmpo"), fourcc("covr"), fourcc("cpil"),
        fourcc("gnre"), fourcc("plID"), fourcc("xid\0"), fourcc("AART"), fourcc("nam "),
        0xC2A96E61, 0xA96E616E, 0, 0xFFFFFFFF,
    };
    for (uint32_t code : other_codes)
        EXPECT_FALSE(is_text_tag(code)) << std::hex << code;
}
