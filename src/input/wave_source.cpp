/*
 * Turns a byte stream into whole PCM frames. With a header, parse_wave_header walks the chunks and
 * fills format_ and data_offset_, then set_length settles the frame total; for raw input the
 * constructor supplies the format and set_raw_length derives the total. Both must come before
 * read, which consumes the stream from its current position and counts in frames_read_. The length
 * helpers therefore seek back to the first sample after measuring the stream.
 */
#include "input/wave_source.hpp"

#include <algorithm>
#include <array>

#include "input/binary_reader.hpp"

namespace {

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

struct sub_format {
    std::array<unsigned char, 16> guid;
    bool is_float;
};

// Matched on all 16 bytes in file order; a GUID not listed here makes the parse fail.
constexpr std::array<sub_format, 2> SUB_FORMATS = {{
    {{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71},
     true},
    {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71},
     false},
}};

// The format record holds counts and sample widths in 8 bits.
constexpr unsigned MAX_CHANNELS = 255;
constexpr unsigned MAX_BLOCK_ALIGN = 255;
constexpr unsigned MAX_SAMPLE_BITS = 255;

// A chunk code read with scan_le as a little-endian word, back in file order.
std::array<char, 4> fourcc_of(uint32_t word)
{
    return {static_cast<char>(word), static_cast<char>(word >> 8), static_cast<char>(word >> 16),
            static_cast<char>(word >> 24)};
}

} // namespace

wave_source::wave_source(std::unique_ptr<byte_source> stream, bool ignore_length)
    : ignore_length_(ignore_length), stream_(std::move(stream))
{
}

wave_source::wave_source(std::unique_ptr<byte_source> stream, const sample_format& raw_format)
    : format_(raw_format), stream_(std::move(stream))
{
}

int wave_source::parse_format_chunk(uint32_t size)
{
    // The six fields scanned below take 2+2+4+4+2+2 = 16 bytes.
    if (size < 16)
        return -1;
    uint16_t tag = 0, channels = 0, block_align = 0, bits = 0;
    uint32_t rate = 0, byte_rate = 0;
    if (scan_le(*stream_, "SSLLSS", &tag, &channels, &rate, &byte_rate, &block_align, &bits) < 6)
        return -1;
    if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_IEEE_FLOAT && tag != WAVE_FORMAT_EXTENSIBLE)
        return -1;
    // Block alignment must agree with the sample width: 16 bits in 2 channels needs 4. The cast
    // keeps the product of two 16-bit values out of signed int, where it could overflow.
    if (!channels || !rate || !byte_rate || !block_align || !bits || bits % 8 != 0 ||
        block_align != static_cast<uint32_t>(bits) * channels / 8)
        return -1;
    // Checked before the casts to uint8_t below: 64 channels of 32 bits make 256 bytes per frame,
    // which would be stored as 0.
    if (channels > MAX_CHANNELS || block_align > MAX_BLOCK_ALIGN || bits > MAX_SAMPLE_BITS)
        return -1;

    uint16_t valid_bits = bits;
    uint32_t mask = 0;
    bool is_float = tag == WAVE_FORMAT_IEEE_FLOAT;
    uint64_t rest = 0;
    if (tag != WAVE_FORMAT_EXTENSIBLE) {
        // Rounds the bytes left after the first 16 up to even, to take in the pad byte: size 16
        // skips 0, sizes 17 and 18 skip 2.
        rest = (uint64_t{size} - 15) & ~uint64_t{1};
    } else {
        if (size < 40)
            return -1;
        uint16_t extension_size = 0;
        if (scan_le(*stream_, "SSL", &extension_size, &valid_bits, &mask) < 3)
            return -1;
        std::array<unsigned char, 16> guid{};
        if (read_exact(*stream_, guid.data(), guid.size()) != 16)
            return -1;
        auto known = std::find_if(SUB_FORMATS.begin(), SUB_FORMATS.end(),
                                  [&](const sub_format& f) { return f.guid == guid; });
        if (known == SUB_FORMATS.end())
            return -1;
        is_float = known->is_float;
        // Valid bits may be fewer than the container holds, such as 24 in 32, but not more.
        if (!valid_bits || valid_bits > bits)
            return -1;
        rest = (uint64_t{size} - 39) & ~uint64_t{1};
    }
    if (skip_bytes(*stream_, rest) < 0)
        return -1;

    // Stored once every check has passed, so a rejected chunk leaves format_ untouched.
    format_.channels_per_frame = static_cast<uint8_t>(channels);
    format_.sample_rate = rate;
    format_.bits_per_channel = static_cast<uint8_t>(valid_bits);
    format_.bytes_per_frame = static_cast<uint8_t>(block_align);
    format_.channel_mask = mask;
    // Signedness follows the container width, not valid_bits: 7 valid bits in an 8-bit container
    // are still unsigned.
    format_.sample_type = is_float ? PCM_FLOAT : bits == 8 ? PCM_UINT : PCM_SINT;
    return 0;
}

int wave_source::parse_wave_header(uint64_t& data_length)
{
    data_length = 0;
    uint32_t container = 0, size = 0;
    if (scan_le(*stream_, "LL", &container, &size) < 2)
        return -1;
    auto code = fourcc_of(container);
    bool rf64 = fourcc_is(code, "RF64");
    if (!rf64 && !fourcc_is(code, "RIFF"))
        return -1;
    std::array<char, 4> form{};
    if (read_fourcc(*stream_, form) < 0 || !fourcc_is(form, "WAVE"))
        return -1;

    if (rf64) {
        uint32_t id = 0;
        // The fields read here take 28 bytes; whatever follows them is skipped, padded to even.
        if (scan_le(*stream_, "LL", &id, &size) == 2 && fourcc_is(fourcc_of(id), "ds64") &&
            size >= 28) {
            uint64_t riff_size = 0, sample_count = 0;
            uint32_t table_length = 0;
            if (scan_le(*stream_, "QQQL", &riff_size, &data_length, &sample_count,
                        &table_length) == 4)
                (void)skip_bytes(*stream_, (uint64_t{size} - 27) & ~uint64_t{1});
        }
    }

    bool have_format = false;
    for (;;) {
        uint32_t id = 0;
        if (scan_le(*stream_, "LL", &id, &size) < 2 || id == 0)
            return -1;
        code = fourcc_of(id);
        if (fourcc_is(code, "fmt ")) {
            if (parse_format_chunk(size) < 0)
                return -1;
            have_format = true;
        } else if (fourcc_is(code, "data")) {
            if (!have_format)
                return -1;
            // For RF64 the 32-bit size in the data chunk is ignored and the 64-bit one from ds64
            // stands.
            if (!rf64)
                data_length = size;
            data_offset_ = stream_->has_tell() ? stream_->tell() : -1;
            return 0;
        } else {
            // Odd-sized chunks carry a pad byte; the sum wraps in 32 bits.
            uint32_t padded = (size + 1) & ~uint32_t{1};
            if (skip_bytes(*stream_, padded) < 0)
                return -1;
        }
    }
}

// Drops a trailing partial frame: start 44, size 1046 and 4-byte frames give 250. The total stays
// unknown if the stream cannot seek or start is negative.
void wave_source::length_from_stream_size(int64_t start)
{
    frames_total_ = PCM_LENGTH_UNKNOWN;
    if (!stream_->has_seek() || start < 0 || stream_->seek(0, 2) != 0)
        return;
    int64_t size = stream_->has_tell() ? stream_->tell() : -1;
    if (size > 0)
        frames_total_ = std::max<int64_t>(0, (size - start) / format_.bytes_per_frame);
    stream_->seek(start, 0);
}

void wave_source::set_length(uint64_t data_length)
{
    uint64_t frame = format_.bytes_per_frame;
    // A stated size that is not a whole number of frames is distrusted: 0xFFFFFFFF with 4-byte
    // frames leaves 3 over, so the stream size decides.
    if (!ignore_length_ && data_length != 0 && frame != 0 && data_length % frame == 0) {
        uint64_t frames = data_length / frame;
        frames_total_ = static_cast<int64_t>(
            std::min<uint64_t>(frames, static_cast<uint64_t>(PCM_LENGTH_UNKNOWN)));
        return;
    }
    length_from_stream_size(data_offset_);
}

void wave_source::set_raw_length()
{
    frames_total_ = PCM_LENGTH_UNKNOWN;
    if (!stream_->has_seek() || stream_->seek(0, 2) != 0)
        return;
    int64_t size = stream_->has_tell() ? stream_->tell() : -1;
    frames_total_ = size > 0 ? size / format_.bytes_per_frame : 0;
    stream_->seek(0, 0);
}

int64_t wave_source::read(void* buffer, uint32_t nframes)
{
    uint64_t n = nframes;
    // Stops at the end of the sample data, so chunks stored after it are not returned as audio.
    if (!ignore_length_)
        n = std::min<uint64_t>(n, static_cast<uint64_t>(std::max<int64_t>(0, frames_total_ - frames_read_)));
    uint64_t frame = format_.bytes_per_frame;
    size_t nbytes = static_cast<size_t>(n * frame);
    // Also catches a zero frame size before the division below.
    if (nbytes == 0)
        return 0;
    int64_t got = read_exact(*stream_, buffer, nbytes);
    if (got <= 0)
        return got;
    // A short read counts whole frames: 10 bytes of 4-byte frames return 2, though all 10 are
    // consumed.
    auto frames = static_cast<int64_t>(static_cast<uint64_t>(got) / frame);
    frames_read_ += frames;
    return frames;
}
