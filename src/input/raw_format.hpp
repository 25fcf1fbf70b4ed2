// The "--raw-format" text: kind, bits, optional byte order ("S16L", "u24b",
// "F32").
#pragma once

#include "input/sample_source.hpp"

// Sets sample_type and bits_per_channel from text; false when it is not a
// valid spec.
bool parse_raw_format(const char* text, sample_format& format);
