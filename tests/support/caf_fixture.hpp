// Writes CAF files chunk by chunk, with every header field open to any
// value, so tests can build valid, odd and broken headers alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wav_fixture.hpp"

namespace caf_fixture {

using bytes = wav_fixture::bytes;

// lpcm flags
inline constexpr uint32_t FLAG_FLOAT = 1;
inline constexpr uint32_t FLAG_LITTLE_ENDIAN = 2;

// Layout tags of their own meaning.
inline constexpr uint32_t LAYOUT_DESCRIPTIONS = 0;
inline constexpr uint32_t LAYOUT_BITMAP = 0x10000;

// The fields of a "desc" chunk. bytes_per_packet defaults to channels times
// the whole bytes of bits.
struct desc_fields {
    double sample_rate = 44100;
    std::string format_id = "lpcm";
    uint32_t flags = FLAG_LITTLE_ENDIAN;
    std::optional<uint32_t> bytes_per_packet;
    uint32_t frames_per_packet = 1;
    uint32_t channels = 2;
    uint32_t bits = 16;
    bytes trailing;                      // extra bytes after the fields
    std::optional<int64_t> chunk_size;   // default the body's size

    uint32_t effective_bytes_per_packet() const;
};

desc_fields lpcm(uint32_t channels, double rate, uint32_t bits, uint32_t flags = FLAG_LITTLE_ENDIAN);

using info_entries = std::vector<std::pair<std::string, std::string>>;

// An info chunk's body: the entry count, then key NUL value NUL per entry.
bytes info_body(const info_entries& entries);

class builder {
public:
    // The file type word, then version 1 and flags 0.
    explicit builder(std::string_view file_type = "caff");

    // A chunk; size overrides the declared 64-bit size.
    builder& chunk(std::string_view type, const bytes& body, std::optional<int64_t> size = {});
    builder& desc(const desc_fields& fields);
    // A predefined layout tag, or LAYOUT_BITMAP with its bitmap; trailing
    // bytes follow the 12-byte head.
    builder& chan(uint32_t tag, uint32_t bitmap = 0, const bytes& trailing = {},
                  std::optional<int64_t> size = {});
    // LAYOUT_DESCRIPTIONS with one 20-byte description per label;
    // count overrides the stated number of descriptions.
    builder& chan_descriptions(const std::vector<uint32_t>& labels, std::optional<uint32_t> count = {},
                               const bytes& trailing = {}, std::optional<int64_t> size = {});
    builder& info(const info_entries& entries);
    // The data chunk: edit count 0 and the samples; the declared size
    // defaults to both together.
    builder& data(const bytes& samples, std::optional<int64_t> size = {});
    // Bytes appended as they are.
    builder& raw(const bytes& tail);

    bytes build() const { return file_; }

private:
    bytes file_;
};

}  // namespace caf_fixture
