// The AIFF and AIFF-C reader on arbitrary bytes: header, samples and the
// text chunks around them. The first byte picks how the stream behaves.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "input/aiff_source.hpp"
#include "input/input_test_support.hpp"
#include "tags/tag_mapper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    tag_list tags;
    tag_mapper mapper;
    mapper.sink = [&tags](const tag_entry& entry) { tags.append(entry); };
    aiff_source source(fuzz::stream_of(data, size), mode & 2, (mode & 8) ? &mapper : nullptr);

    if (source.parse_aiff_header() < 0)
        return 0;
    const sample_format& format = source.format();
    FUZZ_CHECK(source.data_offset() >= 0 && uint64_t(source.data_offset()) <= size - 1);

    const int64_t total = fuzz::read_to_end(source, 512);
    FUZZ_CHECK(uint64_t(total) * format.bytes_per_frame <= size - 1);
    if (source.length() != PCM_LENGTH_UNKNOWN)
        FUZZ_CHECK(total <= source.length());
    for (std::size_t i = 0; i < tags.size(); ++i)
        FUZZ_CHECK(tags[i].data.size() <= size);
    return 0;
}
