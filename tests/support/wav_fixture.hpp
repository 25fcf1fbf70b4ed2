// Writes WAV and RF64 files chunk by chunk, with every header field open to
// any value, so tests can build valid, odd and broken headers alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wav_fixture {

using bytes = std::vector<uint8_t>;

void put_le16(bytes& out, uint16_t value);
void put_le32(bytes& out, uint32_t value);
void put_le64(bytes& out, uint64_t value);
void put_be16(bytes& out, uint16_t value);
void put_be32(bytes& out, uint32_t value);
void put_be64(bytes& out, uint64_t value);
void put_text(bytes& out, std::string_view text);

inline constexpr uint8_t GUID_PCM[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
inline constexpr uint8_t GUID_FLOAT[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The fields of a "fmt " chunk. Unset derived fields are computed from the
// others; set them to write inconsistent values.
struct fmt_fields {
    uint16_t format_tag = 1;
    uint16_t channels = 2;
    uint32_t sample_rate = 44100;
    std::optional<uint32_t> byte_rate;     // default rate * block_align
    std::optional<uint16_t> block_align;   // default channels * bits / 8
    uint16_t bits_per_sample = 16;
    bool extensible = false;               // writes the 22-byte extension
    uint16_t extension_size = 22;
    std::optional<uint16_t> valid_bits;    // default bits_per_sample
    uint32_t channel_mask = 0;
    std::vector<uint8_t> guid = {std::begin(GUID_PCM), std::end(GUID_PCM)};
    bytes trailing;                        // extra bytes after the fields
    std::optional<uint32_t> chunk_size;    // default the body's size

    uint16_t effective_block_align() const;
};

fmt_fields pcm(uint16_t channels, uint32_t rate, uint16_t bits);
fmt_fields ieee_float(uint16_t channels, uint32_t rate, uint16_t bits);
fmt_fields extensible(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t valid_bits,
                      uint32_t mask, bool is_float = false);

class builder {
public:
    // "RIFF"/"RF64", size (default: the rest of the file, or 0xFFFFFFFF for
    // RF64), form type.
    explicit builder(std::string_view container = "RIFF", std::string_view form = "WAVE");
    builder& container_size(uint32_t size);

    // A chunk; odd bodies get their pad byte unless pad is false. size
    // overrides the declared size.
    builder& chunk(std::string_view id, const bytes& body, std::optional<uint32_t> size = {},
                   bool pad = true);
    builder& fmt(const fmt_fields& fields);
    builder& ds64(uint64_t riff_size, uint64_t data_size, uint64_t sample_count,
                  uint32_t table_length = 0, std::optional<uint32_t> size = {},
                  const bytes& trailing = {});
    // The data chunk; its declared size defaults to the body's.
    builder& data(const bytes& samples, std::optional<uint32_t> size = {});
    // Bytes appended as they are (after the data, or a torn header).
    builder& raw(const bytes& tail);

    bytes build() const;

private:
    std::string container_;
    std::string form_;
    std::optional<uint32_t> container_size_;
    bytes body_;
};

// The whole file to disk; throws std::runtime_error on failure.
void write_file(const std::string& path, const bytes& contents);

// A fresh empty directory under base whose name starts with tag.
std::string make_temp_dir(const std::string& base, const std::string& tag);

} // namespace wav_fixture
