/*
 * Assembles RIFF-style files in memory from separately chosen header fields and chunks, then
 * writes them to disk. The builder's chunk calls append to one body buffer in call order, and the
 * container header is made only in build(), when the body's size is known. Declared sizes are kept
 * apart from the real ones, so an override changes the header and not the bytes that follow. Field
 * values are not checked for consistency; only the file and directory helpers report failure, by
 * throwing.
 */
#include "wav_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace wav_fixture {

// The low byte goes first and the cast drops the higher bits: 0x1234 becomes 34 12.
void put_le16(bytes& out, uint16_t value)
{
    for (int i = 0; i < 2; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_le32(bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_le64(bytes& out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Counting the shift down puts the high byte first: 0x1234 becomes 12 34.
void put_be16(bytes& out, uint16_t value)
{
    for (int i = 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_be32(bytes& out, uint32_t value)
{
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_be64(bytes& out, uint64_t value)
{
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Adds neither length, terminator nor padding, so a chunk id has to arrive with its four
// characters.
void put_text(bytes& out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

// The product is taken before the division: 2 channels of 12 bits give 24 / 8 = 3 bytes. A value
// set by hand wins, even 0.
uint16_t fmt_fields::effective_block_align() const
{
    return block_align.value_or(static_cast<uint16_t>(channels * bits_per_sample / 8));
}

fmt_fields pcm(uint16_t channels, uint32_t rate, uint16_t bits)
{
    fmt_fields f;
    f.channels = channels;
    f.sample_rate = rate;
    f.bits_per_sample = bits;
    return f;
}

fmt_fields ieee_float(uint16_t channels, uint32_t rate, uint16_t bits)
{
    fmt_fields f = pcm(channels, rate, bits);
    f.format_tag = 3;
    return f;
}

// bits sets the block alignment and byte rate, while valid_bits is only recorded in the extension.
// The GUID stays the PCM one unless is_float is set.
fmt_fields extensible(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t valid_bits,
                      uint32_t mask, bool is_float)
{
    fmt_fields f = pcm(channels, rate, bits);
    f.format_tag = 0xFFFE;
    f.extensible = true;
    f.valid_bits = valid_bits;
    f.channel_mask = mask;
    if (is_float)
        f.guid.assign(std::begin(GUID_FLOAT), std::end(GUID_FLOAT));
    return f;
}

builder::builder(std::string_view container, std::string_view form)
    : container_(container), form_(form)
{
}

builder& builder::container_size(uint32_t size)
{
    container_size_ = size;
    return *this;
}

builder& builder::chunk(std::string_view id, const bytes& body, std::optional<uint32_t> size,
                        bool pad)
{
    put_text(body_, id);
    put_le32(body_, size.value_or(static_cast<uint32_t>(body.size())));
    body_.insert(body_.end(), body.begin(), body.end());
    // Padding follows the real body length, not the declared size, and is not counted in it: a
    // 3-byte body declares 3 and takes 4 bytes after its header.
    if (pad && body.size() % 2 == 1)
        body_.push_back(0);
    return *this;
}

builder& builder::fmt(const fmt_fields& f)
{
    bytes body;
    uint16_t block_align = f.effective_block_align();
    put_le16(body, f.format_tag);
    put_le16(body, f.channels);
    put_le32(body, f.sample_rate);
    // The default builds on the block alignment actually written, so overriding that also shifts
    // the byte rate; 44100 Hz with 4 bytes gives 176400.
    put_le32(body, f.byte_rate.value_or(f.sample_rate * block_align));
    put_le16(body, block_align);
    put_le16(body, f.bits_per_sample);
    // extension_size is only a number in the output; changing it does not shorten or lengthen the
    // fields written here. With the default GUID the body grows from 16 to 40 bytes.
    if (f.extensible) {
        put_le16(body, f.extension_size);
        put_le16(body, f.valid_bits.value_or(f.bits_per_sample));
        put_le32(body, f.channel_mask);
        body.insert(body.end(), f.guid.begin(), f.guid.end());
    }
    body.insert(body.end(), f.trailing.begin(), f.trailing.end());
    return chunk("fmt ", body, f.chunk_size);
}

// table_length is written as given, without any entries; those have to come in through trailing.
builder& builder::ds64(uint64_t riff_size, uint64_t data_size, uint64_t sample_count,
                       uint32_t table_length, std::optional<uint32_t> size, const bytes& trailing)
{
    bytes body;
    put_le64(body, riff_size);
    put_le64(body, data_size);
    put_le64(body, sample_count);
    put_le32(body, table_length);
    body.insert(body.end(), trailing.begin(), trailing.end());
    return chunk("ds64", body, size);
}

builder& builder::data(const bytes& samples, std::optional<uint32_t> size)
{
    return chunk("data", samples, size);
}

builder& builder::raw(const bytes& tail)
{
    body_.insert(body_.end(), tail.begin(), tail.end());
    return *this;
}

bytes builder::build() const
{
    bytes out;
    put_text(out, container_);
    // The container size leaves out its own 8-byte header but counts the form type, hence the 4: a
    // 36-byte body gives 40.
    uint32_t rest = static_cast<uint32_t>(4 + body_.size());
    // For RF64 the real size belongs in a ds64 chunk, which the caller must add with ds64().
    put_le32(out, container_size_.value_or(container_ == "RF64" ? 0xFFFFFFFFu : rest));
    put_text(out, form_);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}

void write_file(const std::string& path, const bytes& contents)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot create " + path);
    // An empty vector may have a null data pointer, so fwrite is skipped and an empty file
    // results.
    size_t written = contents.empty() ? 0 : std::fwrite(contents.data(), 1, contents.size(), file);
    // Closing comes first in the condition, so the handle is released before either failure
    // throws. A partly written file stays on disk.
    if (std::fclose(file) != 0 || written != contents.size())
        throw std::runtime_error("cannot write " + path);
}

std::string make_temp_dir(const std::string& base, const std::string& tag)
{
    std::string pattern = base + "/" + tag + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern then holds the real path. base
    // must already exist, and removing the directory is left to the caller.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a directory under " + base);
    return pattern;
}

} // namespace wav_fixture
