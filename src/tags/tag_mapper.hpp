// Maps free-form keys (CAF info chunks, JSON members) onto tags.
#pragma once

#include <cstdint>
#include <functional>

#include "tags/tag_list.hpp"

using tag_sink = std::function<void(const tag_entry&)>;

struct tag_mapper {
    uint32_t track_no = 0;     // pending numbers, 0 = none
    uint32_t track_total = 0;
    uint32_t disc_no = 0;
    uint32_t disc_total = 0;
    tag_sink sink;             // receives each finished entry (valid during the call)
};

// key null flushes the pending track and disc numbers. length -1 means the
// value runs to its NUL byte.
void tag_mapper_put(tag_mapper& mapper, const char* key, const char* value, int64_t length);
