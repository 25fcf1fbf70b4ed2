/*
 * The constructor writes the file header straight into file_, and each later call appends one
 * chunk behind it, so call order is file order and build can return the bytes at any point. The
 * typed calls assemble a body and pass it to chunk, which writes type, 64-bit size and bytes with
 * no padding. Size and count overrides alter only the stated numbers, never how much is written.
 */
#include "caf_fixture.hpp"

#include <bit>

namespace caf_fixture {

using wav_fixture::put_be32;
using wav_fixture::put_be64;
using wav_fixture::put_text;

uint32_t desc_fields::effective_bytes_per_packet() const
{
    // Bits round up to whole bytes per channel: 2 channels of 20 bits give 2 * 3 = 6. An explicit
    // value wins, even zero.
    return bytes_per_packet.value_or(channels * ((bits + 7) / 8));
}

desc_fields lpcm(uint32_t channels, double rate, uint32_t bits, uint32_t flags)
{
    desc_fields f;
    f.channels = channels;
    f.sample_rate = rate;
    f.bits = bits;
    f.flags = flags;
    return f;
}

bytes info_body(const info_entries& entries)
{
    bytes body;
    // The count comes from the list, so a body whose count disagrees with its entries has to be
    // built by hand and passed to chunk.
    put_be32(body, static_cast<uint32_t>(entries.size()));
    for (const auto& [key, value] : entries) {
        put_text(body, key);
        body.push_back(0);
        put_text(body, value);
        body.push_back(0);
    }
    return body;
}

builder::builder(std::string_view file_type)
{
    put_text(file_, file_type);
    put_be32(file_, 0x00010000);  // version 1, flags 0
}

builder& builder::chunk(std::string_view type, const bytes& body, std::optional<int64_t> size)
{
    put_text(file_, type);
    // The override is signed while the field is written unsigned; a size of -1 converts to a value
    // with all 64 bits set.
    put_be64(file_, static_cast<uint64_t>(size.value_or(static_cast<int64_t>(body.size()))));
    file_.insert(file_.end(), body.begin(), body.end());
    return *this;
}

builder& builder::desc(const desc_fields& f)
{
    bytes body;
    // The cast keeps the bit pattern of the double, where a numeric conversion would write 44100
    // as an integer.
    put_be64(body, std::bit_cast<uint64_t>(f.sample_rate));
    put_text(body, f.format_id);
    put_be32(body, f.flags);
    put_be32(body, f.effective_bytes_per_packet());
    put_be32(body, f.frames_per_packet);
    put_be32(body, f.channels);
    put_be32(body, f.bits);
    body.insert(body.end(), f.trailing.begin(), f.trailing.end());
    return chunk("desc", body, f.chunk_size);
}

builder& builder::chan(uint32_t tag, uint32_t bitmap, const bytes& trailing, std::optional<int64_t> size)
{
    bytes body;
    put_be32(body, tag);
    put_be32(body, bitmap);
    put_be32(body, 0);  // no descriptions
    body.insert(body.end(), trailing.begin(), trailing.end());
    return chunk("chan", body, size);
}

builder& builder::chan_descriptions(const std::vector<uint32_t>& labels, std::optional<uint32_t> count,
                                    const bytes& trailing, std::optional<int64_t> size)
{
    bytes body;
    put_be32(body, LAYOUT_DESCRIPTIONS);
    put_be32(body, 0);
    // An overridden count leaves the descriptions as they are, so the chunk can claim more or
    // fewer than it holds.
    put_be32(body, count.value_or(static_cast<uint32_t>(labels.size())));
    for (uint32_t label : labels) {
        put_be32(body, label);
        for (int field = 0; field < 4; ++field)
            put_be32(body, 0xDEADBEEF);  // flags and coordinates, never read
    }
    body.insert(body.end(), trailing.begin(), trailing.end());
    return chunk("chan", body, size);
}

builder& builder::info(const info_entries& entries)
{
    return chunk("info", info_body(entries));
}

builder& builder::data(const bytes& samples, std::optional<int64_t> size)
{
    bytes body;
    // The edit count is part of the body, so 100 bytes of samples declare a size of 104 by
    // default.
    put_be32(body, 0);  // edit count
    body.insert(body.end(), samples.begin(), samples.end());
    return chunk("data", body, size);
}

builder& builder::raw(const bytes& tail)
{
    file_.insert(file_.end(), tail.begin(), tail.end());
    return *this;
}

}  // namespace caf_fixture
