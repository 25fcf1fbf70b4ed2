/*
 * Each builder call appends a finished chunk to body_ and returns the builder, so calls chain and
 * their order is the order of chunks in the file. The typed calls lay out a body and hand it to
 * chunk, which writes id, size, bytes and padding. build puts the container id, size and form type
 * in front only at the end, because the default size depends on all that was appended. A size
 * override changes just the number written, not the bytes.
 */
#include "aiff_fixture.hpp"

#include "wav_fixture.hpp"

namespace aiff_fixture {

using wav_fixture::put_be16;
using wav_fixture::put_be32;
using wav_fixture::put_text;

std::array<uint8_t, 10> extended(uint16_t sign_and_exponent, uint64_t mantissa)
{
    std::array<uint8_t, 10> out{};
    out[0] = static_cast<uint8_t>(sign_and_exponent >> 8);
    out[1] = static_cast<uint8_t>(sign_and_exponent);
    for (int i = 0; i < 8; ++i)
        out[2 + i] = static_cast<uint8_t>(mantissa >> (56 - 8 * i));
    return out;
}

std::array<uint8_t, 10> extended_rate(uint32_t rate)
{
    // Zero has no set bit, so the search below would run past bit 0 and shift by a negative count.
    if (rate == 0)
        return extended(0, 0);
    // top becomes the index of the highest set bit. For 44100 it is 15, so the exponent field is
    // 16383 + 15 = 16398 and the mantissa is 44100 shifted left by 48, which puts that bit at
    // position 63.
    int top = 31;
    while (!(rate >> top))
        --top;
    // The integer bit of the mantissa is its top bit.
    return extended(static_cast<uint16_t>(16383 + top), uint64_t{rate} << (63 - top));
}

comm_fields comm(uint16_t channels, uint16_t bits, uint32_t frames, uint32_t rate,
                 std::string compression)
{
    comm_fields f;
    f.channels = channels;
    f.bits = bits;
    f.frames = frames;
    f.rate = extended_rate(rate);
    f.compression = std::move(compression);
    return f;
}

builder::builder(std::string_view form, std::string_view container)
    : aifc_(form == "AIFC"), container_(container), form_(form)
{
}

builder& builder::form_size(uint32_t size)
{
    form_size_ = size;
    return *this;
}

builder& builder::chunk(std::string_view id, const bytes& body, std::optional<uint32_t> size, bool pad)
{
    put_text(body_, id);
    put_be32(body_, size.value_or(static_cast<uint32_t>(body.size())));
    body_.insert(body_.end(), body.begin(), body.end());
    // The pad byte follows the body and is not part of the default declared size: a 5-byte body
    // declares 5 and takes 6.
    if (pad && body.size() % 2 == 1)
        body_.push_back(0);
    return *this;
}

builder& builder::text(std::string_view id, std::string_view text)
{
    return chunk(id, bytes(text.begin(), text.end()));
}

builder& builder::comm(const comm_fields& f)
{
    bytes body;
    put_be16(body, f.channels);
    put_be32(body, f.frames);
    put_be16(body, f.bits);
    body.insert(body.end(), f.rate.begin(), f.rate.end());
    if (aifc_) {
        put_text(body, f.compression);
        body.push_back(static_cast<uint8_t>(f.compression_name.size()));
        put_text(body, f.compression_name);
        // This pad belongs to the body and so counts in the chunk size. With a four-character
        // compression and an empty name, 18 + 4 + 1 = 23 bytes become 24.
        if (body.size() % 2 == 1)
            body.push_back(0);
    }
    body.insert(body.end(), f.trailing.begin(), f.trailing.end());
    return chunk("COMM", body, f.chunk_size);
}

builder& builder::ssnd(const bytes& samples, uint32_t offset, uint32_t block_size,
                       std::optional<uint32_t> size, bool pad)
{
    bytes body;
    put_be32(body, offset);
    put_be32(body, block_size);
    body.resize(body.size() + offset);
    body.insert(body.end(), samples.begin(), samples.end());
    return chunk("SSND", body, size, pad);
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
    // The 4 counts the form type, which sits after the size field but is not in body_.
    put_be32(out, form_size_.value_or(static_cast<uint32_t>(4 + body_.size())));
    put_text(out, form_);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}

} // namespace aiff_fixture
