// open_input and the whole reader chain on arbitrary bytes, from a disk
// file or from a pipe. The first byte picks the variant; raw input takes
// its description from the next bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "input/open_input.hpp"
#include "tags/tag_mapper.hpp"

namespace {

constexpr std::array<const char*, 12> RAW_FORMATS = {
    "S16L", "S16B", "U8", "S24L", "S24B", "U24B", "S32L", "S32B", "F32L", "F32B", "F64L", "F64B"};

// Feeds the bytes through a pipe, which is then closed; the reader sees a
// stream it cannot seek. The bytes must fit the pipe's buffer.
int pipe_with(const uint8_t* data, size_t& size)
{
    int fds[2];
    FUZZ_CHECK(pipe(fds) == 0);
    int capacity = fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    if (capacity < 0)
        capacity = fcntl(fds[1], F_GETPIPE_SZ);
    size = std::min(size, size_t(capacity));
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fds[1], data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += size_t(n);
    }
    close(fds[1]);
    return fds[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data, --size;

    input_settings settings;
    settings.ignore_length = mode & 2;
    if (mode & 4) {
        if (size < 3)
            return 0;
        settings.is_raw = true;
        settings.raw_channels = data[0] % 10;  // 0 and 9 must be refused or read
        settings.raw_rate = data[1] % 4 == 0 ? 0 : 8000u * (1 + data[1] % 12);
        settings.raw_format = RAW_FORMATS[data[2] % RAW_FORMATS.size()];
        data += 3, size -= 3;
    }
    tag_mapper mapper;
    tag_list file_tags;
    settings.tag_mapper = &mapper;
    settings.file_tags = &file_tags;

    int pipe_fd = -1;
    std::string path;
    if (mode & 1) {
        pipe_fd = pipe_with(data, size);
        settings.name = "/dev/fd/" + std::to_string(pipe_fd);
    } else {
        path = fuzz::scratch_path(".in");
        fuzz::write_file(path, data, size);
        settings.name = path;
    }

    opened_input input = open_input(settings);
    if (input.chain) {
        const sample_format& format = input.chain->format();
        FUZZ_CHECK(format.channels_per_frame > 0);
        FUZZ_CHECK(format.sample_rate > 0);
        FUZZ_CHECK(format.bits_per_channel == 16);
        std::vector<int16_t> buffer(size_t{1024} * format.channels_per_frame);
        for (;;) {
            const int64_t n = input.chain->read(buffer.data(), 1024);
            if (n <= 0)
                break;
            FUZZ_CHECK(n <= 1024);
        }
        // The extrapolated blocks come on top of the input, which is bounded
        // by its bytes.
        FUZZ_CHECK(input.chain->position() >= 0);
        FUZZ_CHECK(uint64_t(input.chain->position()) <= size);
    }
    input.chain.reset();
    if (input.file)
        std::fclose(input.file);
    if (pipe_fd >= 0)
        close(pipe_fd);
    return 0;
}
