// import_json_tags on an arbitrary document; after the first NUL byte comes
// the dotted path. The items must make an M4A file that reads back.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "tags/json_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t document = nul ? size_t(nul - data) : size;
    const std::string path = fuzz::scratch_path(".json");
    fuzz::write_file(path, data, document);
    std::string argument = path;
    if (nul)
        argument += "?" + std::string(reinterpret_cast<const char*>(nul + 1), size - document - 1);

    memory_io io;
    auto writer = started_writer(io);
    import_json_tags(*writer, argument);
    const auto file = fuzz::finalize_and_read(*writer, io, false);
    FUZZ_CHECK(file.items.size() == writer->items.size());
    return 0;
}
