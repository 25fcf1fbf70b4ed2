#include "input/sample_conversion.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <new>

namespace {

inline void store_u32(unsigned char* out, uint32_t value)
{
    std::memcpy(out, &value, 4);
}

inline uint32_t load_u32(const unsigned char* in)
{
    uint32_t value;
    std::memcpy(&value, in, 4);
    return value;
}

// Integer layouts: the stored value lands in the top bits of the word.
template <unsigned S, bool BigEndian, bool Unsigned>
void int_to_s32(const unsigned char* in, unsigned char* out, size_t count)
{
    for (size_t i = 0; i < count; ++i, in += S, out += 4) {
        uint32_t word = 0;
        for (unsigned b = 0; b < S; ++b) {
            unsigned shift = BigEndian ? 24 - 8 * b : 32 - 8 * S + 8 * b;
            word |= uint32_t{in[b]} << shift;
        }
        if constexpr (Unsigned)
            word ^= 0x80000000u;
        store_u32(out, word);
    }
}

// A single-precision sample keeps its bits: it is a 4-byte word in the
// file's byte order, the same as a 32-bit integer.
template <bool BigEndian>
constexpr unpack_routine f32_to_f32 = int_to_s32<4, BigEndian, false>;

template <bool BigEndian>
void f64_to_f32(const unsigned char* in, unsigned char* out, size_t count)
{
    for (size_t i = 0; i < count; ++i, in += 8, out += 4) {
        uint64_t word = 0;
        for (unsigned b = 0; b < 8; ++b)
            word |= uint64_t{in[b]} << (BigEndian ? 56 - 8 * b : 8 * b);
        double value;
        std::memcpy(&value, &word, 8);
        auto single = static_cast<float>(value);  // round to nearest
        std::memcpy(out, &single, 4);
    }
}

struct unpack_entry {
    uint32_t sample_type;
    unsigned bytes_per_sample;
    unpack_routine routine;
};

constexpr uint32_t S_LE = PCM_SINT;
constexpr uint32_t S_BE = PCM_SINT | PCM_BIG_ENDIAN;
constexpr uint32_t U_LE = PCM_UINT;
constexpr uint32_t U_BE = PCM_UINT | PCM_BIG_ENDIAN;
constexpr uint32_t F_LE = PCM_FLOAT;
constexpr uint32_t F_BE = PCM_FLOAT | PCM_BIG_ENDIAN;

constexpr std::array<unpack_entry, 20> UNPACK_ROUTINES = {{
    {S_LE, 1, int_to_s32<1, false, false>}, {S_LE, 2, int_to_s32<2, false, false>},
    {S_LE, 3, int_to_s32<3, false, false>}, {S_LE, 4, int_to_s32<4, false, false>},
    {U_LE, 1, int_to_s32<1, false, true>},  {U_LE, 2, int_to_s32<2, false, true>},
    {U_LE, 3, int_to_s32<3, false, true>},  {U_LE, 4, int_to_s32<4, false, true>},
    {S_BE, 1, int_to_s32<1, true, false>},  {S_BE, 2, int_to_s32<2, true, false>},
    {S_BE, 3, int_to_s32<3, true, false>},  {S_BE, 4, int_to_s32<4, true, false>},
    {U_BE, 1, int_to_s32<1, true, true>},   {U_BE, 2, int_to_s32<2, true, true>},
    {U_BE, 3, int_to_s32<3, true, true>},   {U_BE, 4, int_to_s32<4, true, true>},
    {F_LE, 4, f32_to_f32<false>},           {F_LE, 8, f64_to_f32<false>},
    {F_BE, 4, f32_to_f32<true>},            {F_BE, 8, f64_to_f32<true>},
}};

void float_to_s16(const unsigned char* in, int16_t* out, size_t count)
{
    for (size_t i = 0; i < count; ++i, in += 4) {
        float x;
        std::memcpy(&x, in, 4);
        double y = 32768.0 * static_cast<double>(x);
        if (std::isnan(y))
            out[i] = 0;
        else if (y < -32768.0)
            out[i] = -32768;
        else
            out[i] = static_cast<int16_t>(y > 32767.0 ? 32767.0 : y);  // truncates toward zero
    }
}

// Rounds to the nearest 16-bit value, halves up; the top half-step saturates.
void s32_round_to_s16(const unsigned char* in, int16_t* out, size_t count)
{
    for (size_t i = 0; i < count; ++i, in += 4) {
        auto x = static_cast<int32_t>(load_u32(in));
        int32_t y = ((x >> 15) + 1) >> 1;
        out[i] = static_cast<int16_t>(y > 32767 ? 32767 : y);
    }
}

// 16 significant bits or fewer: the container's upper half, unchanged.
void s32_high_to_s16(const unsigned char* in, int16_t* out, size_t count)
{
    for (size_t i = 0; i < count; ++i, in += 4)
        out[i] = static_cast<int16_t>(static_cast<int32_t>(load_u32(in)) >> 16);
}

} // namespace

unpack_routine find_unpack_routine(uint32_t sample_type, unsigned bytes_per_sample)
{
    for (const auto& entry : UNPACK_ROUTINES)
        if (entry.sample_type == sample_type && entry.bytes_per_sample == bytes_per_sample)
            return entry.routine;
    return nullptr;
}

int64_t read_frames(sample_source& source, std::vector<unsigned char>& work, uint32_t nframes,
                    size_t frame_bytes)
{
    size_t need = size_t{nframes} * frame_bytes;
    if (work.size() < need) {
        try {
            work.reserve(need);  // exactly the working size
            work.resize(need);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    uint32_t got = 0;
    while (got < nframes) {
        int64_t n = source.read(work.data() + size_t{got} * frame_bytes, nframes - got);
        if (n <= 0)
            break;  // a failing source is the end of the input
        got += static_cast<uint32_t>(n);
    }
    return got;
}

sample_unpacker::sample_unpacker(std::unique_ptr<sample_source> source)
    : source_(std::move(source)), format_(source_->format()), unpack_(nullptr)
{
    const sample_format& in = source_->format();
    unsigned channels = in.channels_per_frame;
    unsigned bytes_per_sample = channels ? in.bytes_per_frame / channels : 0;
    unpack_ = find_unpack_routine(in.sample_type, bytes_per_sample);
    format_.sample_type = (in.sample_type & PCM_FLOAT) ? PCM_FLOAT : PCM_SINT;
    format_.bytes_per_frame = static_cast<uint8_t>(4 * channels);
}

int64_t sample_unpacker::read(void* buffer, uint32_t nframes)
{
    const sample_format& in = source_->format();
    int64_t got = read_frames(*source_, work_, nframes, in.bytes_per_frame);
    if (got <= 0)
        return got;
    if (!unpack_)
        return -1;
    unpack_(work_.data(), static_cast<unsigned char*>(buffer),
            static_cast<size_t>(got) * in.channels_per_frame);
    return got;
}

sample_narrower::sample_narrower(std::unique_ptr<sample_source> source)
    : source_(std::move(source)), format_(source_->format())
{
    const sample_format& in = source_->format();
    if (in.sample_type & PCM_FLOAT)
        narrow_ = float_to_s16;
    else if (in.bits_per_channel > 16)
        narrow_ = s32_round_to_s16;
    else
        narrow_ = s32_high_to_s16;
    format_.sample_type = PCM_SINT;
    format_.bits_per_channel = 16;
    format_.bytes_per_frame = static_cast<uint8_t>(2 * in.channels_per_frame);
}

int64_t sample_narrower::read(void* buffer, uint32_t nframes)
{
    // The words below are 4 bytes per channel whatever the source's frame
    // size field says.
    size_t channels = source_->format().channels_per_frame;
    int64_t got = read_frames(*source_, work_, nframes, 4 * channels);
    if (got > 0)
        narrow_(work_.data(), static_cast<int16_t*>(buffer), static_cast<size_t>(got) * channels);
    return got;
}
