// Bounded, sequential field reads over a byte_source, for the container
// headers. Nothing here prints; every result is checked by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "input/sample_source.hpp"

// Reads until n bytes have arrived or the stream gives 0 or less. Returns the
// bytes obtained when at least one arrived, else the last result (0 end, -1
// error).
int64_t read_exact(byte_source& source, void* buffer, size_t n);

// Four bytes in file order into code. 0, or -1 when they did not all arrive.
int read_fourcc(byte_source& source, std::array<char, 4>& code);

// A big-endian 32-bit word. 0, or -1 when it did not arrive completely.
int read_be32(byte_source& source, uint32_t& value);

// Skips n bytes: one relative seek when the stream can, otherwise reading and
// discarding. 0 on success, -1 when the stream ends or fails first.
int skip_bytes(byte_source& source, uint64_t n);

inline bool fourcc_is(const std::array<char, 4>& code, std::string_view text)
{
    return text.size() == 4 && std::string_view(code.data(), 4) == text;
}

namespace detail {

struct scan_target {
    void* field;
    unsigned width;  // bytes
};

int scan_fields(byte_source& source, std::string_view spec, const scan_target* targets,
                size_t ntargets, bool big_endian);

template <typename T>
scan_target make_scan_target(T* field)
{
    static_assert(std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                      std::is_same_v<T, uint64_t>,
                  "scan fields are uint16_t (S), uint32_t (L) or uint64_t (Q)");
    return {field, sizeof(T)};
}

} // namespace detail

// Reads the fields named by spec ("S" 2 bytes, "L" 4, "Q" 8; any other
// character is skipped and takes no pointer) into the pointed-to variables,
// little-endian (scan_le) or big-endian (scan_be). Returns the number of
// fields read completely; the scan stops at the first short field. A letter
// whose width does not match its pointer's type ends the scan there too.
template <typename... T>
int scan_le(byte_source& source, std::string_view spec, T*... fields)
{
    const detail::scan_target targets[] = {detail::make_scan_target(fields)..., {nullptr, 0}};
    return detail::scan_fields(source, spec, targets, sizeof...(T), false);
}

template <typename... T>
int scan_be(byte_source& source, std::string_view spec, T*... fields)
{
    const detail::scan_target targets[] = {detail::make_scan_target(fields)..., {nullptr, 0}};
    return detail::scan_fields(source, spec, targets, sizeof...(T), true);
}
