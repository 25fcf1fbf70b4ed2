// Writes AIFF and AIFF-C files chunk by chunk, with every header field open
// to any value, so tests can build valid, odd and broken headers alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aiff_fixture {

using bytes = std::vector<uint8_t>;

// An 80-bit IEEE extended number from its sign and exponent field and
// mantissa (explicit integer bit), or the exact value of a whole rate.
std::array<uint8_t, 10> extended(uint16_t sign_and_exponent, uint64_t mantissa);
std::array<uint8_t, 10> extended_rate(uint32_t rate);

// The fields of a COMM chunk. compression and its name are written only in
// AIFF-C files.
struct comm_fields {
    uint16_t channels = 2;
    uint32_t frames = 0;
    uint16_t bits = 16;
    std::array<uint8_t, 10> rate = extended_rate(44100);
    std::string compression = "NONE";
    std::string compression_name;          // a Pascal string, padded to even
    bytes trailing;                        // extra bytes after the fields
    std::optional<uint32_t> chunk_size;    // default the body's size
};

comm_fields comm(uint16_t channels, uint16_t bits, uint32_t frames, uint32_t rate = 44100,
                 std::string compression = "NONE");

class builder {
public:
    // form "AIFF" or "AIFC"; the FORM size defaults to the rest of the file.
    explicit builder(std::string_view form = "AIFF", std::string_view container = "FORM");
    builder& form_size(uint32_t size);

    // A chunk; odd bodies get their pad byte unless pad is false. size
    // overrides the declared size.
    builder& chunk(std::string_view id, const bytes& body, std::optional<uint32_t> size = {},
                   bool pad = true);
    builder& text(std::string_view id, std::string_view text);
    builder& comm(const comm_fields& fields);
    // The SSND chunk: offset bytes (written as zeros) before the samples;
    // the declared size defaults to the body's.
    builder& ssnd(const bytes& samples, uint32_t offset = 0, uint32_t block_size = 0,
                  std::optional<uint32_t> size = {}, bool pad = true);
    // Bytes appended as they are.
    builder& raw(const bytes& tail);

    bytes build() const;

private:
    bool aifc_;
    std::string container_;
    std::string form_;
    std::optional<uint32_t> form_size_;
    bytes body_;
};

} // namespace aiff_fixture
