// Tags collected before they are written: from options, files and CAF input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Packs a four-character code, first character in the most significant byte.
// "\xA9nam" packs to 0xA96E616D.
constexpr uint32_t fourcc(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
           uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}

inline constexpr uint32_t TAG_FREEFORM = fourcc("----");

// One tag as a view: the caller owns what it points to. Entries handed out
// by a tag_list have a NUL byte after data.
struct tag_entry {
    uint32_t fourcc = 0;
    std::string_view name;  // freeform ("----") tags only; empty otherwise
    std::string_view data;  // value bytes
};

// An ordered list that owns copies of its entries' names and values.
class tag_list {
public:
    void append(const tag_entry& entry);  // tag_list_append
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    tag_entry operator[](std::size_t i) const
    {
        const stored& s = items_[i];
        return {s.fourcc, s.name, s.data};
    }

private:
    struct stored {
        uint32_t fourcc;
        std::string name;
        std::string data;  // std::string keeps the NUL after the bytes
    };
    std::vector<stored> items_;
};

inline void tag_list_append(tag_list& list, const tag_entry& entry)
{
    list.append(entry);
}

// True for the codes whose values are UTF-8 text.
bool is_text_tag(uint32_t code);
