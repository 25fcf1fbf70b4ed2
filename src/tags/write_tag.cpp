/*
 * Picks a writing rule by a tag's code and hands the finished value to the M4A writer. Cover art
 * is typed by its leading bytes, codes in the layout table have decimal text turned into
 * big-endian numbers, and freeform and text tags pass as text. A code that fits none of these gets
 * a warning. Values that cannot be used are dropped without a message or a return value, so the
 * caller sees no sign of them.
 */
#include "tags/write_tag.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string_view>

#include "tags/scan_number.hpp"

namespace {

constexpr uint32_t TYPE_BINARY = 0;
constexpr uint32_t TYPE_GIF = 12;
constexpr uint32_t TYPE_JPEG = 13;
constexpr uint32_t TYPE_PNG = 14;
constexpr uint32_t TYPE_INTEGER = 21;

enum class layout {
    track,    // "%u/%u" into 0, number, total, 0 (16 bits each)
    disc,     // "%u/%u" into 0, number, total
    integer,  // "%u" into the row's width
    int64,    // signed 64-bit decimal
};

// width is also the item length for the pair kinds, 8 for trkn and 6 for disk. It must not exceed
// 8, the size of the buffers the values are built in.
struct tag_layout {
    uint32_t code;
    layout kind;
    uint32_t width;  // bytes, for integer
    uint32_t data_type;
};

constexpr std::array<tag_layout, 19> tag_layouts = [] {
    std::array<tag_layout, 19> rows = {{
        {fourcc("trkn"), layout::track, 8, TYPE_BINARY},
        {fourcc("disk"), layout::disc, 6, TYPE_BINARY},
        {fourcc("gnre"), layout::integer, 2, TYPE_BINARY},
        {fourcc("tmpo"), layout::integer, 2, TYPE_INTEGER},
        {fourcc("akID"), layout::integer, 1, TYPE_INTEGER},
        {fourcc("cpil"), layout::integer, 1, TYPE_INTEGER},
        {fourcc("hdvd"), layout::integer, 1, TYPE_INTEGER},
        {fourcc("pcst"), layout::integer, 1, TYPE_INTEGER},
        {fourcc("pgap"), layout::integer, 1, TYPE_INTEGER},
        {fourcc("rtng"), layout::integer, 1, TYPE_INTEGER},
        {fourcc("stik"), layout::integer, 1, TYPE_INTEGER},
        {fourcc("atID"), layout::integer, 4, TYPE_INTEGER},
        {fourcc("cmID"), layout::integer, 4, TYPE_INTEGER},
        {fourcc("cnID"), layout::integer, 4, TYPE_INTEGER},
        {fourcc("geID"), layout::integer, 4, TYPE_INTEGER},
        {fourcc("sfID"), layout::integer, 4, TYPE_INTEGER},
        {fourcc("tvsn"), layout::integer, 4, TYPE_INTEGER},
        {fourcc("tvss"), layout::integer, 4, TYPE_INTEGER},
        {fourcc("plID"), layout::int64, 8, TYPE_INTEGER},
    }};
    // The rows above are grouped by kind, but find_layout bisects by code.
    std::sort(rows.begin(), rows.end(),
              [](const tag_layout& a, const tag_layout& b) { return a.code < b.code; });
    return rows;
}();

const tag_layout* find_layout(uint32_t code)
{
    auto it = std::lower_bound(tag_layouts.begin(), tag_layouts.end(), code,
                               [](const tag_layout& row, uint32_t c) { return row.code < c; });
    // Null is a normal answer: write_tag then tries the freeform and text rules.
    return it != tag_layouts.end() && it->code == code ? &*it : nullptr;
}

struct image_signature {
    std::string_view magic;
    uint32_t data_type;
};

// No magic begins with another, so the order of the rows does not matter.
constexpr std::array<image_signature, 3> image_signatures = {{
    {"GIF", TYPE_GIF},
    {"\xFF\xD8\xFF", TYPE_JPEG},
    {"\x89PNG", TYPE_PNG},
}};

// Big-endian, keeping the low-order bytes of value.
void put_be(uint8_t* out, uint32_t width, uint64_t value)
{
    // 300 in two bytes gives 01 2C; in one byte only 2C is left, which reads as 44. width may be
    // at most 8, or the shift would reach past the 64 bits.
    for (uint32_t i = 0; i < width; ++i)
        out[i] = uint8_t(value >> (8 * (width - 1 - i)));
}

// Text values stop at their first zero byte.
std::string_view text_of(std::string_view data)
{
    // Without a zero byte find returns npos and substr keeps everything.
    return data.substr(0, data.find('\0'));
}

void write_number_pair(m4a_writer& writer, const tag_layout& row, std::string_view text)
{
    uint32_t number = 0, total = 0;
    if (scan_u32_pair(text, number, total) == 0)
        return;
    // Bytes not set below stay zero. "3/12" becomes 00 00 00 03 00 0C 00 00 for a track; the disc
    // row takes just the first six.
    uint8_t value[8] = {};
    put_be(value + 2, 2, number);
    put_be(value + 4, 2, total);
    writer.add_item(row.code, row.data_type, std::span<const uint8_t>(value, row.width));
}

void write_cover(m4a_writer& writer, std::string_view image)
{
    for (const image_signature& sig : image_signatures) {
        if (image.starts_with(sig.magic)) {
            writer.add_item(fourcc("covr"), sig.data_type,
                            {reinterpret_cast<const uint8_t*>(image.data()), image.size()});
            return;
        }
    }
}

void write_laid_out(m4a_writer& writer, const tag_layout& row, std::string_view data)
{
    const std::string_view text = text_of(data);
    uint8_t value[8] = {};
    switch (row.kind) {
    case layout::track:
    case layout::disc:
        write_number_pair(writer, row, text);
        return;
    case layout::integer:
        // The test is for a scanned number, not for its value, so "0" still writes an item.
        if (auto number = scan_u32(text)) {
            put_be(value, row.width, *number);
            writer.add_item(row.code, row.data_type, std::span<const uint8_t>(value, row.width));
        }
        return;
    case layout::int64:
        if (auto number = scan_i64(text)) {
            // The cast keeps the two's complement bits: -1 is written as eight FF bytes.
            put_be(value, 8, uint64_t(*number));
            writer.add_item(row.code, row.data_type, std::span<const uint8_t>(value, 8));
        }
        return;
    }
}

} // namespace

void write_tag(m4a_writer& writer, const tag_entry& entry)
{
    const uint32_t code = entry.fourcc;
    // Freeform has to be tested before is_text_tag, whose table also holds "----"; otherwise the
    // name would be lost and the value written as a plain text item.
    if (code == fourcc("covr")) {
        write_cover(writer, entry.data);  // all bytes: images hold zeros
    } else if (const tag_layout* row = find_layout(code)) {
        write_laid_out(writer, *row, entry.data);
    } else if (code == TAG_FREEFORM) {
        const std::string_view text = text_of(entry.data);
        if (!entry.name.empty() && !text.empty())
            writer.add_long_tag(entry.name, text);
    } else if (is_text_tag(code)) {
        const std::string_view text = text_of(entry.data);
        if (!text.empty())
            writer.add_text_item(code, text);
    } else {
        // Raw bytes on purpose: a leading 0xA9 is printed as that one byte.
        std::fprintf(stderr, "WARNING: unknown/unsupported tag: %c%c%c%c\n", int(code >> 24),
                     int(code >> 16 & 0xFF), int(code >> 8 & 0xFF), int(code & 0xFF));
    }
}
