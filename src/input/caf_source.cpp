#include "input/caf_source.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

#include "input/binary_reader.hpp"

namespace {

constexpr uint32_t code_of(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 |
           uint32_t(uint8_t(text[2])) << 8 | uint32_t(uint8_t(text[3]));
}

constexpr uint32_t CAF_FILE = code_of("caff");
constexpr uint32_t CAF_DESC = code_of("desc");
constexpr uint32_t CAF_CHAN = code_of("chan");
constexpr uint32_t CAF_INFO = code_of("info");
constexpr uint32_t CAF_DATA = code_of("data");
constexpr uint32_t CAF_LPCM = code_of("lpcm");

// Format flags of "lpcm".
constexpr uint32_t CAF_FLAG_FLOAT = 1;
constexpr uint32_t CAF_FLAG_LITTLE_ENDIAN = 2;

// Layout tags with a meaning of their own.
constexpr uint32_t CAF_LAYOUT_DESCRIPTIONS = 0;
constexpr uint32_t CAF_LAYOUT_BITMAP = 0x10000;

constexpr int64_t CAF_DESC_SIZE = 32;
constexpr int64_t CAF_CHAN_HEAD_SIZE = 12;     // tag, bitmap, description count
constexpr int64_t CAF_DESCRIPTION_SIZE = 20;   // label, flags, three coordinates

// Channel labels: 1..16 stand for the WAVE speaker bits 0..15.
constexpr uint32_t LABEL_BACK_LEFT = 5;        // CAF "surround"
constexpr uint32_t LABEL_BACK_RIGHT = 6;
constexpr uint32_t LABEL_SIDE_LEFT = 10;       // CAF "surround direct"
constexpr uint32_t LABEL_SIDE_RIGHT = 11;
constexpr uint32_t LABEL_REAR_LEFT = 33;       // CAF "rear surround"
constexpr uint32_t LABEL_REAR_RIGHT = 34;
constexpr uint32_t LABEL_MONO = 42;
constexpr uint32_t LABEL_CENTER = 3;
constexpr uint32_t LABEL_MAX_SPEAKER = 16;
constexpr uint32_t LABEL_MAX = 255;

// A frame is held in 8 bits.
constexpr uint32_t MAX_BYTES_PER_PACKET = 255;
constexpr uint32_t MAX_BITS_PER_CHANNEL = 255;

// The info chunk is read in pieces of this size, so a size that promises
// more than the file holds costs no more memory than the file has.
constexpr size_t INFO_READ_STEP = 64 * 1024;

struct caf_layout {
    uint32_t tag;                     // low 16 bits: the channel count
    std::array<uint8_t, 8> labels;    // in file order, then zeros
};

constexpr std::array<caf_layout, 46> caf_layout_table = {{
    {0x640001, {3}},
    {0x950002, {3, 4}},
    {0x650002, {1, 2}},
    {0x670002, {1, 2}},
    {0x6A0002, {1, 2}},
    {0x850003, {1, 2, 4}},
    {0x710003, {1, 2, 3}},
    {0x960003, {1, 3, 2}},
    {0x720003, {3, 1, 2}},
    {0x830003, {1, 2, 9}},
    {0x880004, {1, 2, 3, 4}},
    {0x980004, {1, 3, 2, 4}},
    {0x860004, {1, 2, 4, 9}},
    {0x990004, {1, 2, 9, 4}},
    {0x6C0004, {1, 2, 10, 11}},
    {0x840004, {1, 2, 10, 11}},
    {0x730004, {1, 2, 3, 9}},
    {0x740004, {3, 1, 2, 9}},
    {0x970004, {1, 3, 2, 9}},
    {0x870005, {1, 2, 4, 10, 11}},
    {0x8A0005, {1, 2, 10, 11, 4}},
    {0x890005, {1, 2, 3, 4, 9}},
    {0x9A0005, {1, 3, 2, 9, 4}},
    {0x750005, {1, 2, 3, 10, 11}},
    {0x6D0005, {1, 2, 10, 11, 3}},
    {0x760005, {1, 2, 10, 11, 3}},
    {0x770005, {1, 3, 2, 10, 11}},
    {0x780005, {3, 1, 2, 10, 11}},
    {0x790006, {1, 2, 3, 4, 10, 11}},
    {0x7A0006, {1, 2, 10, 11, 3, 4}},
    {0x7B0006, {1, 3, 2, 10, 11, 4}},
    {0x7C0006, {3, 1, 2, 10, 11, 4}},
    {0x6E0006, {1, 2, 10, 11, 3, 9}},
    {0x8B0006, {1, 2, 10, 11, 3, 9}},
    {0x8D0006, {3, 1, 2, 10, 11, 9}},
    {0x7D0007, {1, 2, 3, 4, 10, 11, 9}},
    {0x8E0007, {3, 1, 2, 10, 11, 9, 4}},
    {0x8C0007, {1, 2, 10, 11, 3, 5, 6}},
    {0x940007, {1, 2, 10, 11, 3, 7, 8}},
    {0x8F0007, {3, 1, 2, 10, 11, 5, 6}},
    {0x7E0008, {1, 2, 3, 4, 10, 11, 7, 8}},
    {0x7F0008, {3, 7, 8, 1, 2, 5, 6, 4}},
    {0x800008, {1, 2, 3, 4, 10, 11, 5, 6}},
    {0x810008, {1, 2, 10, 11, 3, 4, 7, 8}},
    {0x6F0008, {1, 2, 5, 6, 3, 9, 10, 11}},
    {0x900008, {3, 1, 2, 10, 11, 5, 6, 9}},
}};

// Every row lists as many labels as its tag says, each a speaker label.
constexpr bool layout_table_is_consistent()
{
    for (const caf_layout& row : caf_layout_table) {
        unsigned count = row.tag & 0xFFFF;
        if (count == 0 || count > CAF_MAX_CHANNELS)
            return false;
        for (unsigned i = 0; i < row.labels.size(); ++i)
            if ((i < count) != (row.labels[i] != 0) || row.labels[i] > LABEL_MAX_SPEAKER)
                return false;
    }
    return true;
}
static_assert(layout_table_is_consistent());

const caf_layout* find_layout(uint32_t tag)
{
    auto row = std::find_if(caf_layout_table.begin(), caf_layout_table.end(),
                            [tag](const caf_layout& r) { return r.tag == tag; });
    return row == caf_layout_table.end() ? nullptr : &*row;
}

// Chunk sizes are signed; a negative one would have to be skipped backwards.
int skip_rest(byte_source& stream, int64_t size, int64_t used)
{
    return size < used ? -1 : skip_bytes(stream, static_cast<uint64_t>(size - used));
}

// The sample type for each value of the lpcm flags (bit 0 float, bit 1
// little-endian); other flags are not read.
constexpr std::array<uint32_t, 4> caf_sample_types = {
    PCM_SINT | PCM_BIG_ENDIAN,   // 0
    PCM_FLOAT | PCM_BIG_ENDIAN,  // CAF_FLAG_FLOAT
    PCM_SINT,                    // CAF_FLAG_LITTLE_ENDIAN
    PCM_FLOAT,                   // both
};
static_assert(caf_sample_types[CAF_FLAG_FLOAT | CAF_FLAG_LITTLE_ENDIAN] == PCM_FLOAT);

// CAF names the back pair "surround" and the side pair "surround direct";
// files that use the former without the latter mean the sides, and then
// their rear pair means the back.
struct label_change {
    uint32_t from;
    uint32_t to;
};
constexpr std::array<label_change, 4> surround_without_sides = {{
    {LABEL_BACK_LEFT, LABEL_SIDE_LEFT},
    {LABEL_BACK_RIGHT, LABEL_SIDE_RIGHT},
    {LABEL_REAR_LEFT, LABEL_BACK_LEFT},
    {LABEL_REAR_RIGHT, LABEL_BACK_RIGHT},
}};

// The rate in whole frames per second. NaN, negative, sub-1 Hz rates (they
// truncate to 0, which the encoder library divides by) and rates beyond 32
// bits are refused with 0.
uint32_t sample_rate_of(double rate)
{
    if (!(rate >= 1.0 && rate < 4294967296.0))
        return 0;
    return static_cast<uint32_t>(rate);
}

} // namespace

caf_source::caf_source(std::unique_ptr<byte_source> stream, caf_tag_callback on_tag)
    : stream_(std::move(stream)), on_tag_(std::move(on_tag))
{
}

int caf_source::parse_desc_chunk(int64_t size)
{
    if (size < CAF_DESC_SIZE)
        return -1;
    uint64_t rate_bits = 0;
    uint32_t format_id = 0, flags = 0, bytes_per_packet = 0, frames_per_packet = 0;
    uint32_t channels = 0, bits = 0;
    if (scan_be(*stream_, "QLLLLLL", &rate_bits, &format_id, &flags, &bytes_per_packet,
                &frames_per_packet, &channels, &bits) < 7)
        return -1;
    uint32_t rate = sample_rate_of(std::bit_cast<double>(rate_bits));
    if (format_id != CAF_LPCM || rate == 0 || flags >= caf_sample_types.size())
        return -1;
    if (channels < 1 || channels > CAF_MAX_CHANNELS || bits == 0 || frames_per_packet != 1)
        return -1;
    if (bytes_per_packet == 0 || bytes_per_packet % channels != 0 ||
        bytes_per_packet < channels * ((uint64_t{bits} + 7) / 8))
        return -1;
    if (bytes_per_packet > MAX_BYTES_PER_PACKET || bits > MAX_BITS_PER_CHANNEL)
        return -1;
    if (skip_rest(*stream_, size, CAF_DESC_SIZE) < 0)
        return -1;

    format_.sample_rate = rate;
    format_.bits_per_channel = static_cast<uint8_t>(bits);
    format_.bytes_per_frame = static_cast<uint8_t>(bytes_per_packet);
    format_.channels_per_frame = static_cast<uint8_t>(channels);
    format_.sample_type = caf_sample_types[flags];
    // A layout read before describes the channels of the earlier "desc".
    format_.channel_mask = 0;
    std::iota(channel_map_.begin(), channel_map_.end(), uint8_t{0});
    return 0;
}

int caf_source::layout_from_labels(std::span<uint32_t> labels)
{
    uint32_t mask = 0;
    for (uint32_t label : labels)
        mask |= uint32_t{1} << (label - 1);
    // Two channels with the same label leave a bit short.
    if (static_cast<size_t>(std::popcount(mask)) != labels.size())
        return -1;
    // The labels are distinct now: list the channels by ascending label.
    std::array<uint8_t, LABEL_MAX_SPEAKER + 1> channel_of{};
    for (size_t i = 0; i < labels.size(); ++i)
        channel_of[labels[i]] = static_cast<uint8_t>(i);
    size_t k = 0;
    for (uint32_t label = 1; label <= LABEL_MAX_SPEAKER; ++label)
        if (mask & uint32_t{1} << (label - 1))
            channel_map_[k++] = channel_of[label];
    format_.channel_mask = mask;
    return 0;
}

int caf_source::parse_chan_chunk(int64_t size)
{
    const unsigned channels = format_.channels_per_frame;
    if (channels == 0 || size < CAF_CHAN_HEAD_SIZE)
        return -1;
    uint32_t tag = 0, bitmap = 0, descriptions = 0;
    if (scan_be(*stream_, "LLL", &tag, &bitmap, &descriptions) < 3)
        return -1;

    std::array<uint32_t, CAF_MAX_CHANNELS> labels{};
    if (tag == CAF_LAYOUT_BITMAP) {
        if (static_cast<unsigned>(std::popcount(bitmap)) != channels ||
            skip_rest(*stream_, size, CAF_CHAN_HEAD_SIZE) < 0)
            return -1;
        format_.channel_mask = bitmap;
        std::iota(channel_map_.begin(), channel_map_.end(), uint8_t{0});
        return 0;
    }
    if (tag != CAF_LAYOUT_DESCRIPTIONS) {
        if ((tag & 0xFFFF) != channels || skip_rest(*stream_, size, CAF_CHAN_HEAD_SIZE) < 0)
            return -1;
        const caf_layout* layout = find_layout(tag);
        if (!layout)
            return -1;
        std::copy(layout->labels.begin(), layout->labels.begin() + channels, labels.begin());
        return layout_from_labels(std::span(labels.data(), channels));
    }

    const int64_t described = CAF_DESCRIPTION_SIZE * channels + CAF_CHAN_HEAD_SIZE;
    if (descriptions != channels || size < described)
        return -1;
    for (unsigned i = 0; i < channels; ++i) {
        if (read_be32(*stream_, labels[i]) < 0 || labels[i] == 0 || labels[i] > LABEL_MAX ||
            skip_bytes(*stream_, CAF_DESCRIPTION_SIZE - 4) < 0)
            return -1;
    }
    if (skip_rest(*stream_, size, described) < 0)
        return -1;

    const auto used = std::span(labels.data(), channels);
    bool has_side_pair = std::adjacent_find(used.begin(), used.end(), [](uint32_t a, uint32_t b) {
                             return a == LABEL_SIDE_LEFT && b == LABEL_SIDE_RIGHT;
                         }) != used.end();
    for (uint32_t& label : used) {
        if (!has_side_pair) {
            auto change = std::find_if(surround_without_sides.begin(), surround_without_sides.end(),
                                       [label](const label_change& c) { return c.from == label; });
            if (change != surround_without_sides.end())
                label = change->to;
        }
        if (label == LABEL_MONO)
            label = LABEL_CENTER;
        if (label > LABEL_MAX_SPEAKER)
            return -1;
    }
    return layout_from_labels(used);
}

// 0 when the chunk was read (its entries handed over), -1 when it was too
// small or could not be held.
int caf_source::read_info_chunk(int64_t size)
{
    if (size < 4)
        return -1;
    std::vector<char> text;
    try {
        // Piece by piece until the chunk is full or the stream ends; a short
        // chunk is not an error, its entries are taken as far as they go.
        const auto total = static_cast<uint64_t>(size);
        size_t have = 0;
        while (have < total) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(total - have, INFO_READ_STEP));
            text.resize(have + want);
            int64_t got = read_exact(*stream_, text.data() + have, want);
            if (got <= 0)
                break;
            have += static_cast<size_t>(got);
            if (static_cast<size_t>(got) < want)
                break;
        }
        text.resize(have);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (!on_tag_)
        return 0;

    // After the entry count: key NUL value NUL, ... An entry whose key or
    // value runs to the end of the chunk without its NUL is dropped.
    const char* end = text.data() + text.size();
    const char* key = text.size() > 4 ? text.data() + 4 : end;
    while (key < end) {
        const char* key_end = static_cast<const char*>(std::memchr(key, 0, static_cast<size_t>(end - key)));
        if (!key_end || key_end + 1 >= end)
            break;
        const char* value = key_end + 1;
        const char* value_end = static_cast<const char*>(std::memchr(value, 0, static_cast<size_t>(end - value)));
        if (!value_end)
            break;
        on_tag_(key, value, value_end - value);
        key = value_end + 1;
    }
    on_tag_(nullptr, nullptr, 0);  // lets the mapper emit track and disc numbers
    return 0;
}

int caf_source::parse_caf_header(int64_t& data_length)
{
    data_length = 0;
    uint32_t file_type = 0;
    if (read_be32(*stream_, file_type) < 0 || file_type != CAF_FILE)
        return -1;
    if (skip_bytes(*stream_, 4) < 0)  // file version and flags
        return -1;

    bool have_desc = false;
    for (;;) {
        uint32_t type = 0;
        uint64_t raw_size = 0;
        if (scan_be(*stream_, "LQ", &type, &raw_size) < 2 || type == 0)
            return -1;
        const auto size = static_cast<int64_t>(raw_size);
        if (type == CAF_DESC) {
            if (parse_desc_chunk(size) < 0)
                return -1;
            have_desc = true;
        } else if (type == CAF_INFO) {
            if (read_info_chunk(size) < 0)
                return -1;
        } else if (type == CAF_CHAN) {
            if (parse_chan_chunk(size) < 0)
                return -1;
        } else if (type == CAF_DATA) {
            if (!have_desc || skip_bytes(*stream_, 4) < 0)  // the edit count
                return -1;
            // -1 leaves the size open; so does any size too small to hold the
            // edit count, which later falls back on the file size alike.
            data_length = size < 4 ? -1 : size - 4;
            data_offset_ = stream_->has_tell() ? stream_->tell() : -1;
            choose_reorder();
            return 0;
        } else if (size < 0 || skip_bytes(*stream_, static_cast<uint64_t>(size)) < 0) {
            return -1;
        }
    }
}

void caf_source::set_length(int64_t data_length)
{
    const int64_t frame = format_.bytes_per_frame;
    if (data_length >= 0 && data_length % frame == 0) {
        frames_total_ = data_length / frame;
        return;
    }
    frames_total_ = PCM_LENGTH_UNKNOWN;
    if (!stream_->has_seek() || data_offset_ < 0 || stream_->seek(0, 2) != 0)
        return;
    int64_t size = stream_->has_tell() ? stream_->tell() : -1;
    if (size > 0)
        frames_total_ = std::max<int64_t>(0, (size - data_offset_) / frame);
    stream_->seek(data_offset_, 0);
}

// Decided once: either frames pass as stored, or every frame goes through
// one byte permutation.
void caf_source::choose_reorder()
{
    const unsigned channels = format_.channels_per_frame;
    reorder_.clear();
    if (std::is_sorted(channel_map_.begin(), channel_map_.begin() + channels))
        return;
    const unsigned sample_bytes = format_.bytes_per_frame / channels;
    reorder_.resize(format_.bytes_per_frame);
    for (unsigned k = 0; k < channels; ++k)
        for (unsigned b = 0; b < sample_bytes; ++b)
            reorder_[k * sample_bytes + b] = static_cast<uint8_t>(channel_map_[k] * sample_bytes + b);
}

void caf_source::reorder(unsigned char* frames, size_t count) const
{
    const size_t frame_bytes = reorder_.size();
    std::array<unsigned char, MAX_BYTES_PER_PACKET> stored;
    for (size_t f = 0; f < count; ++f, frames += frame_bytes) {
        std::memcpy(stored.data(), frames, frame_bytes);
        for (size_t i = 0; i < frame_bytes; ++i)
            frames[i] = stored[reorder_[i]];
    }
}

// The chunks after the data: info entries are handed over, anything else is
// skipped. Trouble here only ends the look; the audio is already read.
void caf_source::read_trailing_chunks()
{
    for (;;) {
        uint32_t type = 0;
        uint64_t raw_size = 0;
        if (scan_be(*stream_, "LQ", &type, &raw_size) < 2 || type == 0)
            return;
        const auto size = static_cast<int64_t>(raw_size);
        if (size < 0)
            return;
        if (type == CAF_INFO) {
            if (read_info_chunk(size) < 0)
                return;
        } else if (skip_bytes(*stream_, static_cast<uint64_t>(size)) < 0) {
            return;
        }
    }
}

int64_t caf_source::read(void* buffer, uint32_t nframes)
{
    const uint64_t frame = format_.bytes_per_frame;
    const uint64_t left = static_cast<uint64_t>(std::max<int64_t>(0, frames_total_ - frames_read_));
    const uint64_t n = std::min<uint64_t>(nframes, left);
    int64_t frames = 0;
    if (n * frame != 0) {
        int64_t got = read_exact(*stream_, buffer, static_cast<size_t>(n * frame));
        if (got < 0)
            return -1;
        frames = static_cast<int64_t>(static_cast<uint64_t>(got) / frame);
    }
    if (frames == 0) {
        read_trailing_chunks();
        return 0;
    }
    if (!reorder_.empty())
        reorder(static_cast<unsigned char*>(buffer), static_cast<size_t>(frames));
    frames_read_ += frames;
    return frames;
}
