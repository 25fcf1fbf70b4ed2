// Shared pieces of the fuzz harnesses: a check that stops the run where a
// property breaks, scratch files, and an M4A writer over memory.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mp4/m4a_writer.hpp"
#include "mp4/test_io.hpp"
#include "mp4/writer_fixture.hpp"
#include "support/fdk_decode.hpp"

// A broken property is a finding like a crash: abort, so libFuzzer keeps the
// input.
#define FUZZ_CHECK(condition)                                                         \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,       \
                         #condition);                                                 \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace fuzz {

// A file name of this process's own, so harnesses may run side by side.
inline std::string scratch_path(const char* suffix)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/tamberlo-fuzz-" +
           std::to_string(getpid()) + suffix;
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
}

// Finalizes the writer and reads the file back with the tests' M4A reader,
// which follows every box and table: sizes must add up and offsets stay
// inside the file.
inline test_support::m4a_file finalize_and_read(m4a_writer& writer, memory_io& io, bool relocate)
{
    FUZZ_CHECK(writer.finalize(relocate) == 0);
    std::string why;
    auto file = test_support::read_m4a_bytes(io.bytes, &why);
    if (!file) {
        std::fprintf(stderr, "unreadable M4A output: %s\n", why.c_str());
        std::abort();
    }
    for (const auto& box : file->boxes)
        FUZZ_CHECK(box.offset + box.size <= io.bytes.size());
    return *file;
}

}  // namespace fuzz
