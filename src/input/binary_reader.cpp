/*
 * Builds whole-field reads on a byte source that may deliver fewer bytes than asked. read_exact
 * gathers the pieces, and the four-byte readers and scan_fields accept a field only when its full
 * width arrived. Bytes taken before a failure are not put back, so the stream may then stand
 * inside a field.
 */
#include "input/binary_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

int64_t read_exact(byte_source& source, void* buffer, size_t n)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    int64_t last = 0;
    while (got < n) {
        // The stream takes 32-bit counts; stay well inside them.
        auto request = static_cast<uint32_t>(std::min<size_t>(n - got, 1u << 30));
        last = source.read(bytes + got, request);
        if (last <= 0)
            break;
        got += static_cast<size_t>(last);
    }
    // An error after some bytes shows up as a short count, so a caller that needs all n must
    // compare the result with n, not just test its sign.
    return got > 0 ? static_cast<int64_t>(got) : last;
}

int read_fourcc(byte_source& source, std::array<char, 4>& code)
{
    return read_exact(source, code.data(), 4) == 4 ? 0 : -1;
}

int read_be32(byte_source& source, uint32_t& value)
{
    unsigned char b[4];
    if (read_exact(source, b, 4) != 4)
        return -1;
    value = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    return 0;
}

int skip_bytes(byte_source& source, uint64_t n)
{
    if (n == 0)
        return 0;
    // A count above the signed 64-bit maximum cannot be passed as an offset; that case and a
    // failed seek fall through to reading the bytes away.
    if (source.has_seek() && n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
        source.seek(static_cast<int64_t>(n), 1) == 0)
        return 0;
    unsigned char scratch[8192];
    while (n > 0) {
        auto request = static_cast<uint32_t>(std::min<uint64_t>(n, sizeof scratch));
        int64_t got = source.read(scratch, request);
        if (got <= 0)
            return -1;
        n -= static_cast<uint64_t>(got);
    }
    return 0;
}

namespace detail {

int scan_fields(byte_source& source, std::string_view spec, const scan_target* targets,
                size_t ntargets, bool big_endian)
{
    int done = 0;
    size_t next = 0;
    for (char letter : spec) {
        unsigned width = letter == 'S' ? 2 : letter == 'L' ? 4 : letter == 'Q' ? 8 : 0;
        if (width == 0)
            continue;
        // Checked before any byte is consumed, so a mismatch leaves the stream at the start of
        // that field.
        if (next >= ntargets || targets[next].width != width)
            break;
        unsigned char b[8];
        if (read_exact(source, b, width) != static_cast<int64_t>(width))
            break;  // a short field leaves its target untouched
        uint64_t value = 0;
        // Bytes 01 02 give 258 when big-endian and 513 when little-endian.
        for (unsigned i = 0; i < width; ++i)
            value |= uint64_t{b[i]} << (big_endian ? 8 * (width - 1 - i) : 8 * i);
        void* field = targets[next++].field;
        if (width == 2)
            *static_cast<uint16_t*>(field) = static_cast<uint16_t>(value);
        else if (width == 4)
            *static_cast<uint32_t*>(field) = static_cast<uint32_t>(value);
        else
            *static_cast<uint64_t*>(field) = value;
        ++done;
    }
    return done;
}

} // namespace detail
