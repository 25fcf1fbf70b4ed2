// The CAF reader on arbitrary bytes: header, samples, and the info entries
// before and after the data. The first byte picks how the stream behaves.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "input/caf_source.hpp"
#include "input/input_test_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    int entries = 0;
    caf_tag_callback on_tag = [&entries](const char* key, const char* value, int64_t length) {
        if (!key) {
            FUZZ_CHECK(!value && length == 0);
            return;
        }
        FUZZ_CHECK(value && length >= 0);
        FUZZ_CHECK(std::strlen(value) <= size_t(length) && value[length] == '\0');
        (void)std::strlen(key);
        ++entries;
    };
    caf_source source(fuzz::stream_of(data, size), (mode & 2) ? on_tag : caf_tag_callback{});

    int64_t data_length = 0;
    if (source.parse_caf_header(data_length) < 0)
        return 0;
    source.set_length(data_length);
    const sample_format& format = source.format();
    const unsigned channels = format.channels_per_frame;
    FUZZ_CHECK(channels > 0 && channels <= CAF_MAX_CHANNELS);
    // The channel map is a permutation of the file's channels.
    unsigned seen = 0;
    for (unsigned k = 0; k < channels; ++k) {
        FUZZ_CHECK(source.channel_map()[k] < channels);
        seen |= 1u << source.channel_map()[k];
    }
    FUZZ_CHECK(seen == (1u << channels) - 1);

    const int64_t total = fuzz::read_to_end(source, 512);
    FUZZ_CHECK(uint64_t(total) * format.bytes_per_frame <= size - 1);
    if (source.length() != PCM_LENGTH_UNKNOWN)
        FUZZ_CHECK(total <= source.length());
    return 0;
}
