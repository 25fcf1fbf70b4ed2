#include "input/sample_conversion.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Unaligned loads and stores through memcpy, which compilers turn into plain
// moves and vectorise.
template <typename T>
inline T load(const unsigned char* in)
{
    T value;
    std::memcpy(&value, in, sizeof value);
    return value;
}

template <typename T>
inline void store(unsigned char* out, T value)
{
    std::memcpy(out, &value, sizeof value);
}

inline uint16_t swap_bytes(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap_bytes(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap_bytes(uint64_t v) { return __builtin_bswap64(v); }

// A stored word in the given file byte order, as a host value.
template <typename T, bool BigEndian>
inline T load_ordered(const unsigned char* in)
{
    T value = load<T>(in);
    if constexpr (BigEndian != (std::endian::native == std::endian::big))
        value = swap_bytes(value);
    return value;
}

// One stored integer sample assembled byte by byte, its value in the top bits.
template <unsigned S, bool BigEndian>
inline uint32_t assemble(const unsigned char* in)
{
    uint32_t word = 0;
    for (unsigned b = 0; b < S; ++b) {
        unsigned shift = BigEndian ? 24 - 8 * b : 32 - 8 * S + 8 * b;
        word |= uint32_t{in[b]} << shift;
    }
    return word;
}

// Three-byte samples, four per step: each 32-bit lane takes its three bytes
// from the block shifted by a multiple of three bytes. Returns the samples
// done; the 16-byte loads stay within the block.
template <bool BigEndian, bool Unsigned>
size_t s24_to_s32_sse2([[maybe_unused]] const unsigned char* in, [[maybe_unused]] unsigned char* out,
                       [[maybe_unused]] size_t count)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i flip = _mm_set1_epi32(Unsigned ? static_cast<int>(0x80000000u) : 0);
    for (; i + 6 <= count; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
        __m128i low = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
        __m128i high = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
        __m128i lanes = _mm_unpacklo_epi64(low, high);  // b0 b1 b2 in each lane's low bytes
        __m128i words;
        if constexpr (BigEndian) {
            // b0 << 24 | b1 << 16 | b2 << 8
            const __m128i middle = _mm_set1_epi32(0x00FF0000);
            const __m128i bottom = _mm_set1_epi32(0x0000FF00);
            words = _mm_or_si128(_mm_slli_epi32(lanes, 24),
                                 _mm_or_si128(_mm_and_si128(_mm_slli_epi32(lanes, 8), middle),
                                              _mm_and_si128(_mm_srli_epi32(lanes, 8), bottom)));
        } else {
            words = _mm_slli_epi32(lanes, 8);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_xor_si128(words, flip));
    }
#endif
    return i;
}

// Integer layouts: the stored value lands in the top bits of the word. Each
// width is one plain loop over the block.
template <unsigned S, bool BigEndian, bool Unsigned>
void int_to_s32(const unsigned char* in, unsigned char* out, size_t count)
{
    constexpr uint32_t flip = Unsigned ? 0x80000000u : 0;
    if constexpr (S == 1) {
        for (size_t i = 0; i < count; ++i)
            store(out + 4 * i, (uint32_t{in[i]} << 24) ^ flip);
    } else if constexpr (S == 2) {
        size_t i = 0;
#if defined(__SSE2__)
        if constexpr (!BigEndian && std::endian::native == std::endian::little) {
            // Interleaving zeros below each sample puts it in the top half.
            const __m128i zero = _mm_setzero_si128();
            const __m128i flip_words = _mm_set1_epi32(static_cast<int>(flip));
            for (; i + 8 <= count; i += 8) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
                __m128i low = _mm_xor_si128(_mm_unpacklo_epi16(zero, v), flip_words);
                __m128i high = _mm_xor_si128(_mm_unpackhi_epi16(zero, v), flip_words);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), low);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), high);
            }
        }
#endif
        for (; i < count; ++i)
            store(out + 4 * i, (uint32_t{load_ordered<uint16_t, BigEndian>(in + 2 * i)} << 16) ^ flip);
    } else if constexpr (S == 3) {
        // Four samples are three whole words: each sample is cut from them
        // with shifts and masks, and nothing is read beyond the block.
        size_t i = s24_to_s32_sse2<BigEndian, Unsigned>(in, out, count);
        for (; i + 4 <= count; i += 4) {
            const unsigned char* p = in + 3 * i;
            uint32_t w0 = load_ordered<uint32_t, BigEndian>(p);
            uint32_t w1 = load_ordered<uint32_t, BigEndian>(p + 4);
            uint32_t w2 = load_ordered<uint32_t, BigEndian>(p + 8);
            uint32_t s[4];
            if constexpr (BigEndian) {
                s[0] = w0 & 0xFFFFFF00u;
                s[1] = w0 << 24 | ((w1 >> 8) & 0x00FFFF00u);
                s[2] = w1 << 16 | ((w2 >> 16) & 0x0000FF00u);
                s[3] = w2 << 8;
            } else {
                s[0] = w0 << 8;
                s[1] = ((w0 >> 16) & 0x0000FF00u) | w1 << 16;
                s[2] = ((w1 >> 8) & 0x00FFFF00u) | w2 << 24;
                s[3] = w2 & 0xFFFFFF00u;
            }
            for (unsigned k = 0; k < 4; ++k)
                store(out + 4 * (i + k), s[k] ^ flip);
        }
        for (; i < count; ++i)
            store(out + 4 * i, assemble<3, BigEndian>(in + 3 * i) ^ flip);
    } else {
        static_assert(S == 4);
        for (size_t i = 0; i < count; ++i)
            store(out + 4 * i, load_ordered<uint32_t, BigEndian>(in + 4 * i) ^ flip);
    }
}

// A single-precision sample keeps its bits: it is a 4-byte word in the
// file's byte order, the same as a 32-bit integer.
template <bool BigEndian>
constexpr unpack_routine f32_to_f32 = int_to_s32<4, BigEndian, false>;

template <bool BigEndian>
void f64_to_f32(const unsigned char* in, unsigned char* out, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        auto value = std::bit_cast<double>(load_ordered<uint64_t, BigEndian>(in + 8 * i));
        store(out + 4 * i, static_cast<float>(value));  // round to nearest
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

// 32768 x is exact in single precision wherever it is finite, and where it
// overflows to an infinity the double product is beyond the limits too, so
// the steps below give what the product in double precision gives.
inline int16_t float_sample_to_s16(float x)
{
    float y = 32768.0f * x;
    if (y != y)
        return 0;  // NaN
    y = y > -32768.0f ? y : -32768.0f;
    y = y < 32767.0f ? y : 32767.0f;
    return static_cast<int16_t>(static_cast<int32_t>(y));  // truncates toward zero
}

inline int16_t s32_sample_round_to_s16(int32_t x)
{
    int32_t y = ((x >> 15) + 1) >> 1;
    return static_cast<int16_t>(y > 32767 ? 32767 : y);
}

#if defined(__SSE2__)
// Eight samples per step, by the same rules as the single-sample forms:
// max and min return their first operand exactly when the comparisons there
// keep y, and the saturating pack does the final limit to 32767.
void float_to_s16(const unsigned char* in, int16_t* out, size_t count)
{
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 low = _mm_set1_ps(-32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);
    auto four = [&](const unsigned char* p) {
        __m128 y = _mm_mul_ps(_mm_loadu_ps(reinterpret_cast<const float*>(p)), scale);
        y = _mm_and_ps(y, _mm_cmpeq_ps(y, y));  // NaN gives 0
        return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(y, low), high));
    };
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i packed = _mm_packs_epi32(four(in + 4 * i), four(in + 4 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
    for (; i < count; ++i)
        out[i] = float_sample_to_s16(load<float>(in + 4 * i));
}

// Rounds to the nearest 16-bit value, halves up; the top half-step saturates.
void s32_round_to_s16(const unsigned char* in, int16_t* out, size_t count)
{
    const __m128i one = _mm_set1_epi32(1);
    auto four = [&](const unsigned char* p) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm_srai_epi32(_mm_add_epi32(_mm_srai_epi32(x, 15), one), 1);
    };
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i packed = _mm_packs_epi32(four(in + 4 * i), four(in + 4 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
    for (; i < count; ++i)
        out[i] = s32_sample_round_to_s16(load<int32_t>(in + 4 * i));
}
#else
void float_to_s16(const unsigned char* in, int16_t* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = float_sample_to_s16(load<float>(in + 4 * i));
}

// Rounds to the nearest 16-bit value, halves up; the top half-step saturates.
void s32_round_to_s16(const unsigned char* in, int16_t* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = s32_sample_round_to_s16(load<int32_t>(in + 4 * i));
}
#endif

// 16 significant bits or fewer: the container's upper half, unchanged.
void s32_high_to_s16(const unsigned char* in, int16_t* out, size_t count)
{
    size_t i = 0;
#if defined(__SSE2__)
    // After the shift every value fits, so the saturating pack only packs.
    for (; i + 8 <= count; i += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i + 16));
        __m128i packed = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
#endif
    for (; i < count; ++i)
        out[i] = static_cast<int16_t>(load<int32_t>(in + 4 * i) >> 16);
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
