// Decimal number reads in the manner of scanf's %u, %d and %lld: leading
// white space skipped, an optional sign, at least one digit, and whatever
// follows the digits ignored. An unsigned read wraps a leading minus
// ("-1" reads 4294967295). A number whose digits do not fit the type does
// not convert: scanf leaves that case undefined, and a silently truncated
// bit rate or track number is worse than a refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// end, when given, receives the position just past the last digit.
std::optional<uint32_t> scan_u32(std::string_view text, std::size_t* end = nullptr);
std::optional<int32_t> scan_i32(std::string_view text, std::size_t* end = nullptr);
std::optional<int64_t> scan_i64(std::string_view text, std::size_t* end = nullptr);

// "%u/%u" and "%d/%d": the number of values converted (0, 1 or 2). The
// second number is read only when a '/' follows the first directly.
int scan_u32_pair(std::string_view text, uint32_t& first, uint32_t& second);
int scan_i32_pair(std::string_view text, int32_t& first, int32_t& second);
