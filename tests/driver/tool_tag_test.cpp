/*
 * Checks the text that set_encoder_tool_tag stores in a writer: program, library version and rate
 * control. Encoders are initialised first because the CBR rate in the tag comes from the live
 * library handle, and the expected strings are built around the version the library reports at run
 * time.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/tool_tag.hpp"
#include "support/encoder_setup.hpp"
#include "tags/tag_list.hpp"

namespace {

// Takes the first matching item and gives an empty string when there is none, which no expected
// text here equals.
std::string tool_text(const m4a_writer& writer)
{
    for (const m4a_item& item : writer.items)
        if (item.code == fourcc("\xA9too"))
            return std::string(item.value.begin(), item.value.end());
    return {};
}

TEST(ToolTag, NamesProgramLibraryAndRateControl)
{
    const std::string library = encoder_lib_info().versionStr;
    ASSERT_FALSE(library.empty());

    m4a_null_sink io;
    auto writer = m4a_writer::create(io, 44100);
    ASSERT_TRUE(writer);

    aac_encoder cbr;
    ASSERT_EQ(aac_encoder_init(cbr, lc(128000), pcm16(44100, 2)), 0);
    // The library answers in bits per second, and the division drops any remainder: 128000 gives
    // 128.
    unsigned effective = aacEncoder_GetParam(cbr.handle, AACENC_BITRATE) / 1000;
    set_encoder_tool_tag(*writer, lc(128000), cbr);
    EXPECT_EQ(tool_text(*writer), "tamberlo 0.6.2, libfdk-aac " + library + ", CBR " +
                                      std::to_string(effective) + "kbps");

    // The rate is the library's, not the option's: 900 kbit/s is more than
    // 44.1 kHz stereo LC can carry, and the library settles on 529.
    aac_encoder capped;
    ASSERT_EQ(aac_encoder_init(capped, lc(900000), pcm16(44100, 2)), 0);
    auto capped_writer = m4a_writer::create(io, 44100);
    set_encoder_tool_tag(*capped_writer, lc(900000), capped);
    EXPECT_EQ(tool_text(*capped_writer), "tamberlo 0.6.2, libfdk-aac " + library + ", CBR 529kbps");

    // A user's own tool item is overwritten where it stands.
    auto tagged = m4a_writer::create(io, 44100);
    tagged->add_text_item(fourcc("\xA9nam"), "title");
    tagged->add_text_item(fourcc("\xA9too"), "mine");
    // The literal is split because A is a hex digit and would otherwise be read as part of the
    // escape.
    tagged->add_text_item(fourcc("\xA9""ART"), "artist");
    encoder_params vbr = lc(0);
    vbr.bitrate_mode = 4;
    // The handle passed is still the CBR one, so the VBR text has to come from the parameters.
    set_encoder_tool_tag(*tagged, vbr, cbr);
    ASSERT_EQ(tagged->items.size(), 3u);
    EXPECT_EQ(tagged->items[1].code, fourcc("\xA9too"));
    EXPECT_EQ(tool_text(*tagged), "tamberlo 0.6.2, libfdk-aac " + library + ", VBR mode 4");
}

} // namespace
