// write_tag with an arbitrary code, name and value into an in-memory
// writer. A first byte below 0x80 picks one of the codes with a layout of
// their own; otherwise four bytes are the code. Then the name up to a NUL,
// then the value.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.hpp"
#include "tags/tag_list.hpp"
#include "tags/write_tag.hpp"

namespace {

constexpr std::array<uint32_t, 24> CODES = {
    fourcc("trkn"), fourcc("disk"), fourcc("gnre"), fourcc("tmpo"), fourcc("akID"),
    fourcc("cpil"), fourcc("hdvd"), fourcc("pcst"), fourcc("pgap"), fourcc("rtng"),
    fourcc("stik"), fourcc("atID"), fourcc("cmID"), fourcc("cnID"), fourcc("geID"),
    fourcc("sfID"), fourcc("tvsn"), fourcc("tvss"), fourcc("plID"), fourcc("covr"),
    fourcc("\xA9nam"), fourcc("\xA9""day"), fourcc("----"), fourcc("purl")};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    tag_entry entry;
    if (data[0] < 0x80) {
        entry.fourcc = CODES[data[0] % CODES.size()];
        ++data, --size;
    } else {
        if (size < 4)
            return 0;
        entry.fourcc = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 |
                       uint32_t(data[2]) << 8 | data[3];
        data += 4, size -= 4;
    }
    const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t name_length = nul ? size_t(nul - data) : 0;
    if (entry.fourcc == TAG_FREEFORM)
        entry.name = std::string_view(reinterpret_cast<const char*>(data), name_length);
    if (nul)
        data += name_length + 1, size -= name_length + 1;
    // Entries from a tag_list have a NUL after the value; so does this one.
    tag_list list;
    list.append({entry.fourcc, entry.name,
                 std::string_view(reinterpret_cast<const char*>(data), size)});

    memory_io io;
    auto writer = started_writer(io);
    write_tag(*writer, list[0]);
    FUZZ_CHECK(writer->items.size() <= 1);
    const auto file = fuzz::finalize_and_read(*writer, io, size & 1);
    FUZZ_CHECK(file.items.size() == writer->items.size());
    return 0;
}
