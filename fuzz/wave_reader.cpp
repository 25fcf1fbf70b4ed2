// The WAV and RF64 reader on arbitrary bytes: header parse, then every
// sample to the end. The first byte picks how the stream behaves.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "input/input_test_support.hpp"
#include "input/wave_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool ignore_length = data[0] & 2;
    wave_source source(fuzz::stream_of(data, size), ignore_length);

    uint64_t data_length = 0;
    if (source.parse_wave_header(data_length) < 0)
        return 0;
    source.set_length(data_length);
    const sample_format& format = source.format();
    FUZZ_CHECK(source.data_offset() >= 0 && uint64_t(source.data_offset()) <= size - 1);

    const int64_t total = fuzz::read_to_end(source, 512);
    // No frame comes from beyond the input, and a stated length is kept.
    FUZZ_CHECK(uint64_t(total) * format.bytes_per_frame <= size - 1);
    if (source.length() != PCM_LENGTH_UNKNOWN)
        FUZZ_CHECK(total <= source.length());
    return 0;
}
