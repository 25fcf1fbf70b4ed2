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

#include "input/input_test_support.hpp"
#include "input/sample_source.hpp"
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

// The reader harnesses' byte stream over the input less its first byte,
// which picks how it behaves: bit 0 seekable, bit 2 a pipe that delivers a
// few bytes at a time. Bits 1 and 3 are each harness's own.
inline std::unique_ptr<memory_byte_source> stream_of(const uint8_t* data, size_t size)
{
    memory_byte_source::options options;
    options.seekable = data[0] & 1;
    if (data[0] & 4)
        options.max_read = 7;
    return std::make_unique<memory_byte_source>(std::vector<uint8_t>(data + 1, data + size),
                                                options);
}

// Reads a container stage to its end in blocks of frames; every read stays
// within the block and the position follows. Returns the frames delivered.
inline int64_t read_to_end(sample_source& source, uint32_t frames)
{
    const sample_format& format = source.format();
    FUZZ_CHECK(format.channels_per_frame > 0);
    FUZZ_CHECK(format.bytes_per_frame > 0);
    FUZZ_CHECK(format.sample_rate > 0);
    std::vector<uint8_t> buffer(size_t{frames} * format.bytes_per_frame);
    int64_t total = 0;
    for (;;) {
        const int64_t n = source.read(buffer.data(), frames);
        if (n <= 0)
            break;
        FUZZ_CHECK(n <= frames);
        total += n;
        FUZZ_CHECK(source.position() == total);
    }
    FUZZ_CHECK(source.read(buffer.data(), frames) <= 0);  // the end stays the end
    return total;
}

}  // namespace fuzz
