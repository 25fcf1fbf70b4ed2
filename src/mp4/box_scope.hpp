// Box-writing helpers shared by the writer's own sources.
#pragma once

#include <cstdint>

#include "mp4/m4a_writer.hpp"

// Packs a four-character code, first character in the most significant byte.
constexpr uint32_t box_type(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
           uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}

// An open box: the size placeholder and type are written on construction,
// the size is patched when the scope closes (or by close(), which also
// returns it).
class box_scope {
public:
    box_scope(m4a_writer& writer, uint32_t type) : writer_(writer), start_(writer.open_box(type)) {}
    box_scope(const box_scope&) = delete;
    box_scope& operator=(const box_scope&) = delete;
    ~box_scope()
    {
        if (!closed_)
            writer_.box_fixup(start_);
    }

    uint32_t close()
    {
        closed_ = true;
        return writer_.box_fixup(start_);
    }
    int64_t start() const { return start_; }

private:
    m4a_writer& writer_;
    int64_t start_;
    bool closed_ = false;
};

// The handler box serves both the track (soun) and the metadata (mdir).
void m4a_write_hdlr(m4a_writer& writer, uint32_t handler_type);
// udta/meta/ilst with every item; written only when there are items.
void m4a_write_udta(m4a_writer& writer);
