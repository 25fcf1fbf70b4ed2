// The FLAC reader on arbitrary bytes: libFLAC's decoder into our stage,
// with the Vorbis comments and the front cover routed as tags. The first
// byte picks how the stream behaves.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "input/flac_source.hpp"
#include "input/input_test_support.hpp"
#include "tags/tag_mapper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    flac_source source(fuzz::stream_of(data, size), "fuzz.flac");
    if (source.open() != flac_source::open_result::ok)
        return 0;
    tag_list tags, covers;
    tag_mapper mapper;
    mapper.sink = [&tags](const tag_entry& entry) { tags.append(entry); };
    source.route_tags((mode & 2) ? &mapper : nullptr, (mode & 2) ? &covers : nullptr);
    for (std::size_t i = 0; i < tags.size(); ++i)
        FUZZ_CHECK(tags[i].data.size() <= size);
    for (std::size_t i = 0; i < covers.size(); ++i)
        FUZZ_CHECK(covers[i].fourcc == fourcc("covr") && covers[i].data.size() <= size);

    const sample_format& format = source.format();
    FUZZ_CHECK(format.channels_per_frame <= 8);
    FUZZ_CHECK(format.bytes_per_frame == 4 * format.channels_per_frame);
    // STREAMINFO's sample count is only what the stream claims (the progress
    // line shows it); libFLAC hands over every frame there is, so no bound
    // on the frames read follows from it.
    fuzz::read_to_end(source, 1024);
    return 0;
}
