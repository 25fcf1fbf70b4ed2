#include "input/aiff_source.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "input/binary_reader.hpp"

namespace {

// Eight channels is the most the encoder takes without a channel mask.
constexpr unsigned MAX_CHANNELS = 8;
constexpr unsigned MAX_INTEGER_BITS = 32;
// Longer text chunks are skipped rather than held in memory.
constexpr uint32_t MAX_TEXT_BYTES = 1u << 20;
// The COMM fields: channels, frames, bits, rate; AIFF-C adds the type.
constexpr uint32_t COMM_SIZE_AIFF = 18;
constexpr uint32_t COMM_SIZE_AIFC = 22;
// The SSND fields before the samples: offset and block size.
constexpr uint32_t SSND_HEADER_SIZE = 8;

// How an AIFF-C compression type stores its samples. float_bits is 0 for
// integers, whose width comes from COMM.
struct compression {
    std::string_view code;
    uint32_t sample_type;
    uint8_t float_bits;
};

constexpr std::array<compression, 7> COMPRESSIONS = {{
    {"NONE", PCM_SINT | PCM_BIG_ENDIAN, 0},
    {"twos", PCM_SINT | PCM_BIG_ENDIAN, 0},
    {"sowt", PCM_SINT, 0},
    {"fl32", PCM_FLOAT | PCM_BIG_ENDIAN, 32},
    {"FL32", PCM_FLOAT | PCM_BIG_ENDIAN, 32},
    {"fl64", PCM_FLOAT | PCM_BIG_ENDIAN, 64},
    {"FL64", PCM_FLOAT | PCM_BIG_ENDIAN, 64},
}};

// The text chunks and the mapper keys they are given to.
struct text_chunk {
    std::string_view code;
    const char* key;
};

constexpr std::array<text_chunk, 4> TEXT_CHUNKS = {{
    {"NAME", "title"},
    {"AUTH", "artist"},
    {"(c) ", "copyright"},
    {"ANNO", "comment"},
}};

const compression* find_compression(const std::array<char, 4>& code)
{
    auto it = std::find_if(COMPRESSIONS.begin(), COMPRESSIONS.end(),
                           [&](const compression& c) { return fourcc_is(code, c.code); });
    return it == COMPRESSIONS.end() ? nullptr : &*it;
}

const char* text_key(const std::array<char, 4>& code)
{
    auto it = std::find_if(TEXT_CHUNKS.begin(), TEXT_CHUNKS.end(),
                           [&](const text_chunk& t) { return fourcc_is(code, t.code); });
    return it == TEXT_CHUNKS.end() ? nullptr : it->key;
}

// Odd-sized chunks are followed by a pad byte.
uint64_t padded(uint32_t size)
{
    return uint64_t{size} + (size & 1);
}

} // namespace

std::optional<uint32_t> extended_to_rate(const std::array<uint8_t, 10>& bytes)
{
    bool negative = bytes[0] & 0x80;
    int exponent = (bytes[0] & 0x7F) << 8 | bytes[1];
    uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i)
        mantissa = mantissa << 8 | bytes[i];
    constexpr int BIAS = 16383;
    constexpr int NOT_A_NUMBER = 0x7FFF;  // infinities and NaNs
    if (negative || exponent == NOT_A_NUMBER)
        return std::nullopt;
    // The value is mantissa * 2^(exponent - BIAS - 63); the integer part
    // fits 32 bits only for a power of two below 32.
    int power = exponent - BIAS;
    if (power < 0 || power >= 32)
        return std::nullopt;
    auto rate = static_cast<uint32_t>(mantissa >> (63 - power));
    if (rate == 0)  // an unnormalised mantissa below 1 Hz
        return std::nullopt;
    return rate;
}

aiff_source::aiff_source(std::unique_ptr<byte_source> stream, bool ignore_length,
                         tag_mapper* mapper)
    : ignore_length_(ignore_length), mapper_(mapper), stream_(std::move(stream))
{
}

bool aiff_source::fits(uint64_t n)
{
    if (stream_size_ < 0)
        return true;
    int64_t at = stream_->tell();
    return at >= 0 && at <= stream_size_ && n <= static_cast<uint64_t>(stream_size_ - at);
}

int aiff_source::skip_chunk(uint32_t size)
{
    if (!fits(padded(size)))
        return -1;
    return skip_bytes(*stream_, padded(size));
}

int aiff_source::parse_comm_chunk(uint32_t size, bool aifc, uint32_t& frames)
{
    uint32_t fields = aifc ? COMM_SIZE_AIFC : COMM_SIZE_AIFF;
    if (size < fields || !fits(padded(size)))
        return -1;
    uint16_t channels = 0, bits = 0;
    if (scan_be(*stream_, "SLS", &channels, &frames, &bits) < 3)
        return -1;
    std::array<uint8_t, 10> extended{};
    if (read_exact(*stream_, extended.data(), extended.size()) != 10)
        return -1;
    const compression* kind = &COMPRESSIONS[0];
    if (aifc) {
        std::array<char, 4> code{};
        if (read_fourcc(*stream_, code) < 0)
            return -1;
        kind = find_compression(code);
        if (!kind)
            return -1;
    }
    // The compression name of AIFF-C and anything a writer added.
    if (skip_bytes(*stream_, padded(size) - fields) < 0)
        return -1;

    std::optional<uint32_t> rate = extended_to_rate(extended);
    if (!rate || channels < 1 || channels > MAX_CHANNELS)
        return -1;
    // Integer samples take whole bytes with the bits at the top, as the
    // unpacker converts them; floats have their own width.
    unsigned width = kind->float_bits;
    if (width == 0) {
        if (bits < 1 || bits > MAX_INTEGER_BITS)
            return -1;
        width = bits;
    }
    unsigned sample_bytes = (width + 7) / 8;

    format_.sample_type = kind->sample_type;
    format_.sample_rate = *rate;
    format_.bits_per_channel = static_cast<uint8_t>(width);
    format_.bytes_per_frame = static_cast<uint8_t>(sample_bytes * channels);
    format_.channels_per_frame = static_cast<uint8_t>(channels);
    format_.channel_mask = 0;
    return 0;
}

int aiff_source::parse_sound_header(uint32_t size, uint32_t comm_frames)
{
    // A writer that could not go back (a pipe) leaves the size 0.
    bool open_ended = size == 0 || ignore_length_;
    if (size != 0 && size < SSND_HEADER_SIZE)
        return -1;
    uint32_t offset = 0, block_size = 0;
    if (scan_be(*stream_, "LL", &offset, &block_size) < 2)
        return -1;
    if (size != 0 && offset > size - SSND_HEADER_SIZE)
        return -1;
    if (!fits(offset) || skip_bytes(*stream_, offset) < 0)
        return -1;
    data_offset_ = stream_->has_tell() ? stream_->tell() : -1;
    uint64_t data_bytes = size != 0 ? uint64_t{size} - SSND_HEADER_SIZE - offset : 0;
    if (!fits(data_bytes))
        open_ended = true;  // a size not patched after the samples were written

    uint64_t frame = format_.bytes_per_frame;
    if (open_ended) {
        frames_total_ = PCM_LENGTH_UNKNOWN;
        if (stream_size_ >= 0 && data_offset_ >= 0 && stream_size_ >= data_offset_)
            frames_total_ = (stream_size_ - data_offset_) / static_cast<int64_t>(frame);
        return 0;
    }
    // The chunk bounds the count, so the samples never run into the
    // chunks after them.
    uint64_t frames = std::min<uint64_t>(comm_frames, data_bytes / frame);
    frames_total_ = static_cast<int64_t>(frames);
    sound_tail_ = data_bytes - frames * frame + (size & 1);
    return 0;
}

int aiff_source::read_text_chunk(const char* key, uint32_t size)
{
    if (!mapper_ || size > MAX_TEXT_BYTES)
        return skip_chunk(size);
    if (!fits(padded(size)))
        return -1;
    std::string text;
    try {
        text.resize(size);
    } catch (const std::bad_alloc&) {
        return skip_chunk(size);  // the tag is lost, not the audio
    }
    if (size != 0 && read_exact(*stream_, text.data(), size) != static_cast<int64_t>(size))
        return -1;
    if (skip_bytes(*stream_, size & 1) < 0)
        return -1;
    // Some writers end the text with NUL bytes.
    text.resize(std::min(text.size(), text.find('\0')));
    tag_mapper_put(*mapper_, key, text.c_str(), static_cast<int64_t>(text.size()));
    return 0;
}

int aiff_source::parse_aiff_header()
{
    if (stream_->has_seek() && stream_->has_tell()) {
        int64_t start = stream_->tell();
        if (start >= 0 && stream_->seek(0, 2) == 0) {
            stream_size_ = stream_->tell();
            if (stream_->seek(start, 0) != 0)
                return -1;
        }
    }

    std::array<char, 4> code{};
    uint32_t size = 0;
    if (read_fourcc(*stream_, code) < 0 || !fourcc_is(code, "FORM"))
        return -1;
    if (read_be32(*stream_, size) < 0 || read_fourcc(*stream_, code) < 0)
        return -1;
    bool aifc = fourcc_is(code, "AIFC");
    if (!aifc && !fourcc_is(code, "AIFF"))
        return -1;

    bool have_comm = false;
    uint32_t comm_frames = 0;
    for (;;) {
        if (read_fourcc(*stream_, code) < 0 || read_be32(*stream_, size) < 0)
            return -1;
        if (fourcc_is(code, "COMM")) {
            if (parse_comm_chunk(size, aifc, comm_frames) < 0)
                return -1;
            have_comm = true;
        } else if (fourcc_is(code, "SSND")) {
            // Without a seek back, the format must come first.
            if (!have_comm || parse_sound_header(size, comm_frames) < 0)
                return -1;
            if (mapper_)
                tag_mapper_put(*mapper_, nullptr, nullptr, 0);
            return 0;
        } else if (const char* key = text_key(code)) {
            if (read_text_chunk(key, size) < 0)
                return -1;
        } else if (skip_chunk(size) < 0) {
            return -1;
        }
    }
}

// Writers put text chunks after the samples too. Problems here only end the
// search: the audio has been read.
void aiff_source::read_trailing_chunks()
{
    if (trailing_done_ || !sound_tail_)
        return;
    trailing_done_ = true;
    uint64_t left = *sound_tail_ + static_cast<uint64_t>(frames_total_ - frames_read_) *
                                       format_.bytes_per_frame;
    if (!fits(left) || skip_bytes(*stream_, left) < 0)
        return;
    for (;;) {
        std::array<char, 4> code{};
        uint32_t size = 0;
        if (read_fourcc(*stream_, code) < 0 || read_be32(*stream_, size) < 0)
            break;
        const char* key = text_key(code);
        if ((key ? read_text_chunk(key, size) : skip_chunk(size)) < 0)
            break;
    }
    if (mapper_)
        tag_mapper_put(*mapper_, nullptr, nullptr, 0);
}

int64_t aiff_source::read(void* buffer, uint32_t nframes)
{
    uint64_t n = std::min<uint64_t>(
        nframes, static_cast<uint64_t>(std::max<int64_t>(0, frames_total_ - frames_read_)));
    uint64_t frame = format_.bytes_per_frame;
    auto nbytes = static_cast<size_t>(n * frame);
    int64_t got = nbytes ? read_exact(*stream_, buffer, nbytes) : 0;
    if (got < 0)
        return -1;
    auto frames = static_cast<int64_t>(static_cast<uint64_t>(got) / frame);
    frames_read_ += frames;
    if (frames == 0)
        read_trailing_chunks();
    return frames;
}
