/*
 * Turns decimal text into fixed-width integers without exceptions or locale. One reader gathers
 * sign, 64-bit magnitude and end position; the signed and unsigned scans then apply their own
 * range check, and the pair scans run one of those twice around a '/'. Output arguments are
 * written only for values that converted.
 */
#include "tags/scan_number.hpp"

#include <limits>

namespace {

struct decimal {
    bool negative = false;
    uint64_t magnitude = 0;
    bool overflow = false;  // more than 64 bits of digits
    std::size_t end = 0;
};

constexpr bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::optional<decimal> read_decimal(std::string_view text)
{
    decimal d;
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        d.negative = text[i++] == '-';
    const std::size_t first_digit = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = uint64_t(text[i] - '0');
        // Tests before multiplying, so the magnitude never wraps: 1844674407370955161 may still
        // take a 5, giving the 64-bit maximum, but not a 6. Scanning continues after an overflow,
        // and the magnitude then means nothing.
        if (d.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            d.overflow = true;
        else
            d.magnitude = d.magnitude * 10 + digit;
    }
    if (i == first_digit)
        return std::nullopt;
    d.end = i;
    return d;
}

template <typename T>
std::optional<T> scan_signed(std::string_view text, std::size_t* end)
{
    auto d = read_decimal(text);
    // A negative number may be one larger in magnitude: for int32_t, 2147483648 passes with a
    // minus and is refused without.
    const uint64_t limit = uint64_t(std::numeric_limits<T>::max()) + (d && d->negative ? 1 : 0);
    if (!d || d->overflow || d->magnitude > limit)
        return std::nullopt;
    if (end)
        *end = d->end;
    // Negation in unsigned arithmetic, then back: exact for the minimum too.
    const uint64_t bits = d->negative ? 0 - d->magnitude : d->magnitude;
    return T(int64_t(bits));
}

template <typename T, typename Scan>
int scan_pair(std::string_view text, T& first, T& second, Scan scan)
{
    std::size_t end = 0;
    auto a = scan(text, &end);
    if (!a)
        return 0;
    first = *a;
    if (end >= text.size() || text[end] != '/')
        return 1;
    // A '/' at the very end leaves an empty view, which does not convert: "3/" returns 1, "3/12"
    // returns 2. White space is skipped after the slash but not before it.
    auto b = scan(text.substr(end + 1), nullptr);
    if (!b)
        return 1;
    second = *b;
    return 2;
}

} // namespace

std::optional<uint32_t> scan_u32(std::string_view text, std::size_t* end)
{
    auto d = read_decimal(text);
    if (!d || d->overflow || d->magnitude > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    if (end)
        *end = d->end;
    const uint32_t value = uint32_t(d->magnitude);
    // The range check above looks at the digits alone, so "-4294967295" is accepted and wraps to
    // 1.
    return d->negative ? uint32_t(0u - value) : value;
}

std::optional<int32_t> scan_i32(std::string_view text, std::size_t* end)
{
    return scan_signed<int32_t>(text, end);
}

std::optional<int64_t> scan_i64(std::string_view text, std::size_t* end)
{
    return scan_signed<int64_t>(text, end);
}

int scan_u32_pair(std::string_view text, uint32_t& first, uint32_t& second)
{
    return scan_pair(text, first, second, scan_u32);
}

int scan_i32_pair(std::string_view text, int32_t& first, int32_t& second)
{
    return scan_pair(text, first, second, scan_i32);
}
