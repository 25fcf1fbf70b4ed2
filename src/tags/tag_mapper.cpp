/*
 * Turns loose key and value pairs into tag entries for a sink. Keys are normalised and looked up
 * in a sorted table, and unknown ones are ignored. Text, tempo and compilation values go to the
 * sink at once, while track and disc numbers and totals wait in the mapper, since they may arrive
 * under separate keys in either order. A call with a null key joins and sends them, so it has to
 * come after the last pair.
 */
#include "tags/tag_mapper.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tags/scan_number.hpp"

namespace {

// Targets that are not item codes: totals waiting for their number.
constexpr uint32_t DISC_TOTAL = 1;
// Packed codes of printable characters are far larger, so 1 and 2 cannot clash with one in the
// switch.
constexpr uint32_t TRACK_TOTAL = 2;

struct tag_key {
    std::string_view key;  // normalised: lower case, no blanks, '-' or '_'
    uint32_t target;
};

// Rows stay in byte order of key. An array size above the row count would add empty keys at the
// end and fail the check below.
constexpr std::array<tag_key, 38> tag_key_table = {{
    {"album", fourcc("\xA9" "alb")},
    {"albumartist", fourcc("aART")},
    {"albumartistsort", fourcc("soaa")},
    {"albumartistsortorder", fourcc("soaa")},
    {"albumsort", fourcc("soal")},
    {"albumsortorder", fourcc("soal")},
    {"artist", fourcc("\xA9" "ART")},
    {"artistsort", fourcc("soar")},
    {"artistsortorder", fourcc("soar")},
    {"band", fourcc("aART")},
    {"bpm", fourcc("tmpo")},
    {"comment", fourcc("\xA9" "cmt")},
    {"compilation", fourcc("cpil")},
    {"composer", fourcc("\xA9" "wrt")},
    {"composersort", fourcc("soco")},
    {"composersortorder", fourcc("soco")},
    {"contentgroup", fourcc("\xA9" "grp")},
    {"copyright", fourcc("cprt")},
    {"date", fourcc("\xA9" "day")},
    {"disc", fourcc("disk")},
    {"discnumber", fourcc("disk")},
    {"disctotal", DISC_TOTAL},
    {"genre", fourcc("\xA9" "gen")},
    {"grouping", fourcc("\xA9" "grp")},
    {"itunescompilation", fourcc("cpil")},
    {"lyrics", fourcc("\xA9" "lyr")},
    {"recordeddate", fourcc("\xA9" "day")},
    {"tempo", fourcc("tmpo")},
    {"title", fourcc("\xA9" "nam")},
    {"titlesort", fourcc("sonm")},
    {"titlesortorder", fourcc("sonm")},
    {"totaldiscs", DISC_TOTAL},
    {"totaltracks", TRACK_TOTAL},
    {"track", fourcc("trkn")},
    {"tracknumber", fourcc("trkn")},
    {"tracktotal", TRACK_TOTAL},
    {"unsyncedlyrics", fourcc("\xA9" "lyr")},
    {"year", fourcc("\xA9" "day")},
}};

static_assert(std::is_sorted(tag_key_table.begin(), tag_key_table.end(),
                             [](const tag_key& a, const tag_key& b) { return a.key < b.key; }));

// "Album Artist", "ALBUM_ARTIST" and "album-artist" all become "albumartist".
std::string normalise_key(std::string_view key)
{
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == ' ' || c == '\t' || c == '-' || c == '_')
            continue;
        // Only ASCII letters change; bytes of other UTF-8 characters pass as they are, whatever
        // the locale.
        out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return out;
}

const tag_key* find_key(std::string_view key)
{
    auto it = std::lower_bound(tag_key_table.begin(), tag_key_table.end(), key,
                               [](const tag_key& row, std::string_view k) { return row.key < k; });
    // lower_bound stops at the first key not below the one sought: "albums" lands on "albumsort",
    // so equality decides.
    return it != tag_key_table.end() && it->key == key ? &*it : nullptr;
}

void send(const tag_mapper& mapper, uint32_t code, std::string_view value)
{
    // Calling an empty std::function throws, so without a sink the entry is dropped.
    if (mapper.sink)
        mapper.sink(tag_entry{code, {}, value});
}

void flush_number(const tag_mapper& mapper, uint32_t code, uint32_t number, uint32_t total)
{
    // A total alone is dropped: with tracktotal 12 and no track number nothing is sent.
    if (number == 0)
        return;
    // Two ten-digit numbers, a slash and the NUL need 22 bytes. Number 3 with total 12 gives
    // "3/12", with total 0 just "3".
    char text[24];
    int n = total ? std::snprintf(text, sizeof text, "%u/%u", unsigned(number), unsigned(total))
                  : std::snprintf(text, sizeof text, "%u", unsigned(number));
    send(mapper, code, std::string_view(text, std::size_t(n)));
}

// "%d/%d" into a pending number and, when present, its total.
void take_pair(std::string_view value, uint32_t& number, uint32_t& total)
{
    int32_t a = 0, b = 0;
    int count = scan_i32_pair(value, a, b);
    // With one number scanned the total stays, so one that came earlier under its own key
    // survives.
    if (count >= 1)
        number = uint32_t(a);
    if (count == 2)
        total = uint32_t(b);
}

void take_total(std::string_view value, uint32_t& total)
{
    if (auto v = scan_i32(value))
        total = uint32_t(*v);
}

} // namespace

void tag_mapper_put(tag_mapper& mapper, const char* key, const char* value, int64_t length)
{
    if (!key) {
        flush_number(mapper, fourcc("trkn"), mapper.track_no, mapper.track_total);
        flush_number(mapper, fourcc("disk"), mapper.disc_no, mapper.disc_total);
        return;
    }
    if (!value || length < -1)
        return;
    // With an explicit length the value needs no NUL and may contain zero bytes.
    const std::string_view text(value, length == -1 ? std::strlen(value) : std::size_t(length));
    if (text.empty())  // also "" with length -1: an empty value carries no tag
        return;

    // row points into the static table, so it outlives the temporary normalised key.
    const tag_key* row = find_key(normalise_key(key));
    if (!row)
        return;
    switch (row->target) {
    case DISC_TOTAL:
        take_total(text, mapper.disc_total);
        break;
    case TRACK_TOTAL:
        take_total(text, mapper.track_total);
        break;
    case fourcc("disk"):
        take_pair(text, mapper.disc_no, mapper.disc_total);
        break;
    case fourcc("trkn"):
        take_pair(text, mapper.track_no, mapper.track_total);
        break;
    default:
        send(mapper, row->target, text);
        break;
    }
}
