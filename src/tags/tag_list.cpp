/*
 * Copies tags into an owning list and tells, by searching a fixed table, whether a code holds
 * text.
 */
#include "tags/tag_list.hpp"

#include <algorithm>
#include <array>

void tag_list::append(const tag_entry& entry)
{
    // The copies let the caller free its buffers at once. Views taken earlier from the list may
    // dangle, as push_back can move the stored strings.
    items_.push_back({entry.fourcc, std::string(entry.name), std::string(entry.data)});
}

namespace {

// Codes whose values are UTF-8 text, sorted for bisection.
constexpr std::array<uint32_t, 32> text_tag_codes = [] {
    std::array<uint32_t, 32> codes = {
        fourcc("----"), fourcc("aART"), fourcc("apID"), fourcc("catg"),
        fourcc("cprt"), fourcc("desc"), fourcc("keyw"), fourcc("ldes"),
        fourcc("purd"), fourcc("purl"), fourcc("soaa"), fourcc("soal"),
        fourcc("soar"), fourcc("soco"), fourcc("sonm"), fourcc("sosn"),
        fourcc("tven"), fourcc("tvnn"), fourcc("tvsh"), fourcc("xid "),
        fourcc("\xA9" "ART"), fourcc("\xA9" "alb"), fourcc("\xA9" "cmt"), fourcc("\xA9" "day"),
        fourcc("\xA9" "enc"), fourcc("\xA9" "gen"), fourcc("\xA9" "grp"), fourcc("\xA9" "lyr"),
        fourcc("\xA9" "nam"), fourcc("\xA9" "st3"), fourcc("\xA9" "too"), fourcc("\xA9" "wrt"),
    };
    // fourcc() reads bytes as unsigned, so the 0xA9 codes sort after the ASCII ones.
    std::sort(codes.begin(), codes.end());
    return codes;
}();

// After the sort a code listed twice has an equal neighbour, which stops the build.
static_assert(std::adjacent_find(text_tag_codes.begin(), text_tag_codes.end()) ==
              text_tag_codes.end());

} // namespace

bool is_text_tag(uint32_t code)
{
    return std::binary_search(text_tag_codes.begin(), text_tag_codes.end(), code);
}
