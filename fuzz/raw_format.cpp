// The "--raw-format" text on arbitrary bytes: either refused, or a sample
// layout the reader chain can take.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "input/raw_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    sample_format format{};
    if (!parse_raw_format(text.c_str(), format)) {
        FUZZ_CHECK(format.sample_type == 0 && format.bits_per_channel == 0);
        return 0;
    }
    const uint32_t kind = format.sample_type & ~PCM_BIG_ENDIAN;
    const unsigned bits = format.bits_per_channel;
    FUZZ_CHECK(kind == PCM_SINT || kind == PCM_UINT || kind == PCM_FLOAT);
    if (kind == PCM_FLOAT)
        FUZZ_CHECK(bits == 32 || bits == 64);
    else
        FUZZ_CHECK(bits >= 8 && bits <= 32);
    return 0;
}
