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
    const uint8_t mode = data[0];
    memory_byte_source::options stream;
    stream.seekable = mode & 1;
    if (mode & 4)
        stream.max_read = 7;  // a pipe that delivers a few bytes at a time
    const bool ignore_length = mode & 2;
    wave_source source(std::make_unique<memory_byte_source>(
                           std::vector<uint8_t>(data + 1, data + size), stream),
                       ignore_length);

    uint64_t data_length = 0;
    if (source.parse_wave_header(data_length) < 0)
        return 0;
    source.set_length(data_length);
    const sample_format& format = source.format();
    FUZZ_CHECK(format.channels_per_frame > 0);
    FUZZ_CHECK(format.bytes_per_frame > 0);
    FUZZ_CHECK(format.sample_rate > 0);
    FUZZ_CHECK(source.data_offset() >= 0 && uint64_t(source.data_offset()) <= size - 1);

    constexpr uint32_t FRAMES = 512;
    std::vector<uint8_t> buffer(size_t{FRAMES} * format.bytes_per_frame);
    int64_t total = 0;
    for (;;) {
        const int64_t n = source.read(buffer.data(), FRAMES);
        if (n <= 0)
            break;
        FUZZ_CHECK(n <= FRAMES);
        total += n;
        FUZZ_CHECK(source.position() == total);
    }
    // No frame comes from beyond the input, and a stated length is kept.
    FUZZ_CHECK(uint64_t(total) * format.bytes_per_frame <= size - 1);
    if (source.length() != PCM_LENGTH_UNKNOWN)
        FUZZ_CHECK(total <= source.length());
    return 0;
}
