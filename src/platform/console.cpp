/*
 * Wraps stdio and POSIX calls for opening, reading, writing and seeking files, and turns
 * termination signals into a flag. Whole-file reads go through the same opener as streams, so "-"
 * works there too, and they end in either the full contents or an empty optional, never a partial
 * text. The byte-I/O functions take a stream the caller has opened and leave closing it to the
 * caller.
 */
#include "platform/console.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

volatile std::sig_atomic_t interrupted = 0;

namespace {

extern "C" void on_interrupt(int)
{
    // Storing to a volatile sig_atomic_t is one of the few things a signal handler may do; the
    // rest of the program has to poll the flag.
    interrupted = 1;
}

} // namespace

void install_interrupt_handler()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a read from a slow pipe just carries on
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

FILE* open_file_utf8(const char* name, const char* mode)
{
    if (std::strcmp(name, "-") == 0)
        return mode[0] == 'r' ? stdin : stdout;  // POSIX streams are binary already
    return std::fopen(name, mode);
}

void console_printf(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
}

std::optional<std::string> read_whole_file(const char* name)
{
    FILE* file = open_file_utf8(name, "rb");
    if (!file) {
        console_printf(stderr, "WARNING: %s: %s\n", name, std::strerror(errno));
        return std::nullopt;
    }
    // Standard input was not opened here, so it stays open; each return after this point must run
    // this once.
    auto close = [file] {
        if (file != stdin)
            std::fclose(file);
    };
    auto refuse = [&](const char* why) -> std::optional<std::string> {
        console_printf(stderr, "WARNING: %s: %s\n", name, why);
        close();
        return std::nullopt;
    };
    auto too_large = [&]() -> std::optional<std::string> {
        console_printf(stderr, "WARNING: %s: size too large\n", name);
        close();
        return std::nullopt;
    };

    // fopen opens a directory for reading, and its end position says nothing
    // about a size.
    struct stat st {};
    // The message is built as an argument, before refuse closes the file, so fclose cannot disturb
    // errno first.
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode))
        return refuse(std::strerror(EISDIR));

    std::optional<std::string> contents;
    try {
        int64_t size = -1;
        // A failed seek or a failed ftell both leave size at -1, which selects the pipe branch
        // below.
        if (std::fseek(file, 0, SEEK_END) == 0)
            size = std::ftell(file);
        std::string data;
        if (size >= 0) {
            if (size > READ_WHOLE_FILE_LIMIT)
                return too_large();
            std::fseek(file, 0, SEEK_SET);
            data.resize(static_cast<size_t>(size));
            // The second resize trims the string to the bytes actually read, in case the file
            // shrank after it was measured.
            data.resize(std::fread(data.data(), 1, data.size(), file));
        } else {
            // Not seekable (a pipe): read up to one byte past the limit so an
            // oversized stream is recognised without reading all of it.
            std::clearerr(file);
            data.resize(READ_WHOLE_FILE_LIMIT + 1);
            size_t got = 0;
            // fread may return fewer bytes than asked, so reading goes on until it returns 0 or
            // the buffer is full. A full buffer holds 5242881 bytes, one over the limit, and is
            // refused.
            while (got < data.size()) {
                size_t n = std::fread(data.data() + got, 1, data.size() - got, file);
                if (n == 0)
                    break;
                got += n;
            }
            if (got > READ_WHOLE_FILE_LIMIT)
                return too_large();
            data.resize(got);
        }
        // A failed read is not a short file: what came before the error is
        // not the file's contents.
        if (std::ferror(file))
            return refuse(std::strerror(errno));
        contents = std::move(data);
    } catch (const std::bad_alloc&) {
        contents.reset();
    }
    close();
    return contents;
}

int64_t file_read(FILE* stream, void* buffer, uint32_t nbytes)
{
    size_t n = std::fread(buffer, 1, nbytes, stream);
    // A short count at end of file is returned as it is, down to 0; only the error indicator gives
    // -1, and it does so on later calls too until cleared.
    return std::ferror(stream) ? -1 : static_cast<int64_t>(n);
}

int64_t file_write(FILE* stream, const void* buffer, uint32_t nbytes)
{
    size_t n = std::fwrite(buffer, 1, nbytes, stream);
    return std::ferror(stream) ? -1 : static_cast<int64_t>(n);
}

int file_seek(FILE* stream, int64_t offset, int origin)
{
    static constexpr int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // origin indexes the table above, so anything but 0, 1 or 2 must be turned away first.
    if (origin < 0 || origin > 2)
        return -1;
    return fseeko(stream, static_cast<off_t>(offset), whence[origin]) == 0 ? 0 : -1;
}

int64_t file_tell(FILE* stream)
{
    return static_cast<int64_t>(ftello(stream));
}

bool is_disk_file(FILE* stream)
{
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}
