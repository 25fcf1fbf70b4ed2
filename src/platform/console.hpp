// The program's contact with files, the console and the interrupt.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

// Set to 1 by SIGINT, SIGTERM or SIGHUP once install_interrupt_handler ran.
extern volatile std::sig_atomic_t interrupted;

void install_interrupt_handler();

// "-" is standard input (mode starting with 'r') or standard output; any
// other name is opened with fopen. Returns nullptr with errno set.
FILE* open_file_utf8(const char* name, const char* mode);

// Formatted text to a stream; UTF-8 passes through unchanged on POSIX.
void console_printf(FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The whole file, at most READ_WHOLE_FILE_LIMIT bytes, or nothing after a
// warning on standard error. The string's data() is NUL-terminated.
inline constexpr uint32_t READ_WHOLE_FILE_LIMIT = 5242880;
std::optional<std::string> read_whole_file(const char* name);

// Byte-I/O callbacks over a stdio stream. They report the stream's sticky
// error indicator and never print.
int64_t file_read(FILE* stream, void* buffer, uint32_t nbytes);
int64_t file_write(FILE* stream, const void* buffer, uint32_t nbytes);
int file_seek(FILE* stream, int64_t offset, int origin);
int64_t file_tell(FILE* stream);

// Whether the stream is a regular (disk) file.
bool is_disk_file(FILE* stream);
