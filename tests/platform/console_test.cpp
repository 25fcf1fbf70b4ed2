/*
 * Tests the platform file helpers: read_whole_file() with its limit and warnings, the stream
 * callbacks and open_file_utf8(). Inputs are files in a scratch directory, or a descriptor put in
 * place of descriptor 0 when the path is "-". Warnings are captured from stderr and compared as
 * exact text. Descriptor 0, the flags of stdin and the SIGPIPE setting belong to the whole
 * process, so the stdin helpers restore the descriptor and clear the flags, and their calls must
 * not overlap.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/console.hpp"

namespace {

// Creates the directory if needed but not the file itself; the missing-file test relies on that.
std::string scratch(const std::string& name)
{
    std::filesystem::path dir = std::filesystem::path(TAMBERLO_TEST_TMP) / "console";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

std::string write_file(const std::string& name, const std::string& bytes)
{
    std::string path = scratch(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

TEST(ReadWholeFile, LimitIsFiveMebibytes)
{
    struct row {
        std::size_t size;
        bool accepted;
    };
    // The rows sit on the edges: empty, small, exactly the limit, which is still accepted, and one
    // byte more.
    const row rows[] = {{0, true}, {7, true}, {READ_WHOLE_FILE_LIMIT, true},
                        {READ_WHOLE_FILE_LIMIT + 1, false}};
    for (const row& r : rows) {
        std::string bytes(r.size, '\0');
        // Since 7 is odd, the pattern runs through all 256 byte values, NUL and line ends
        // included, so a reader that treats the data as text would be caught.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 7);
        std::string path = write_file("limit.bin", bytes);
        testing::internal::CaptureStderr();
        std::optional<std::string> got = read_whole_file(path.c_str());
        std::string warning = testing::internal::GetCapturedStderr();
        if (r.accepted) {
            ASSERT_TRUE(got) << r.size;
            EXPECT_EQ(*got, bytes);
            EXPECT_EQ(got->c_str()[got->size()], '\0');  // a NUL follows the data
            EXPECT_EQ(warning, "");
        } else {
            EXPECT_FALSE(got) << r.size;
            EXPECT_EQ(warning, "WARNING: " + path + ": size too large\n");
        }
    }
}

TEST(ReadWholeFile, MissingFileWarnsWithSystemText)
{
    std::string path = scratch("does-not-exist");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_whole_file(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: " + path + ": No such file or directory\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_whole_file(""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: : No such file or directory\n");
}

// read_whole_file("-") with standard input on the given descriptor.
std::optional<std::string> read_stdin_from(int fd)
{
    int saved = dup(0);
    dup2(fd, 0);
    // End-of-file and error flags outlive the change of descriptor. Left set by an earlier case,
    // they could spoil this read.
    std::clearerr(stdin);
    std::optional<std::string> got = read_whole_file("-");
    dup2(saved, 0);
    close(saved);
    std::clearerr(stdin);
    return got;
}

// A read that fails is a warning with the system's text and no contents,
// never an empty or truncated file.
TEST(ReadWholeFile, FailedReadWarnsWithSystemText)
{
    std::string dir = scratch("a-directory");
    std::filesystem::create_directories(dir);
    std::string file = write_file("write-only.txt", "contents");
    // The file has a size, but reading through a write-only descriptor fails with EBADF.
    int write_only = open(file.c_str(), O_WRONLY);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_GE(write_only, 0);

    struct {
        const char* what;
        // The reads are stored as functions so that each one runs while stderr is being captured.
        std::function<std::optional<std::string>()> read;
        std::string warning;
    } const cases[] = {
        {"a directory", [&] { return read_whole_file(dir.c_str()); },
         "WARNING: " + dir + ": Is a directory\n"},
        {"a directory with a slash", [&] { return read_whole_file((dir + "/").c_str()); },
         "WARNING: " + dir + "/: Is a directory\n"},
        {"a directory as standard input",
         [&] {
             int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
             auto got = read_stdin_from(fd);
             close(fd);
             return got;
         },
         "WARNING: -: Is a directory\n"},
        // The size is known, the read fails.
        {"a disk file that cannot be read", [&] { return read_stdin_from(write_only); },
         "WARNING: -: Bad file descriptor\n"},
        // No size, and the read fails.
        {"a stream that cannot be read", [&] { return read_stdin_from(pipe_ends[1]); },
         "WARNING: -: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        std::optional<std::string> got = c.read();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.what;
        // The message is evaluated only when the check fails, so got->size() is not reached on an
        // empty optional.
        EXPECT_FALSE(got) << c.what << " gave " << got->size() << " bytes";
    }
    close(write_only);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

// Standard input on a pipe cannot seek: the size is unknown and the read
// must stop one byte past the limit.
std::optional<std::string> read_stdin_pipe(std::size_t size)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int saved = dup(0);
    dup2(fds[0], 0);
    // Descriptor 0 is now the only read end. Putting the old one back later therefore leaves the
    // pipe without a reader, and a blocked write() ends with an error.
    close(fds[0]);
    // A pipe holds only a limited amount, so filling it on the thread that also reads could block
    // forever. The thread owns the write end, and closing it gives the reader its end of file.
    std::thread writer([fd = fds[1], size] {
        std::string chunk(65536, 'x');
        std::size_t left = size;
        while (left > 0) {
            ssize_t n = write(fd, chunk.data(), std::min(left, chunk.size()));
            if (n <= 0)
                break;  // the reader stopped early
            left -= static_cast<std::size_t>(n);
        }
        close(fd);
    });
    std::clearerr(stdin);
    std::optional<std::string> got = read_whole_file("-");
    // Unblock the writer if the reader stopped before the end.
    dup2(saved, 0);
    close(saved);
    // The join must follow the dup2() above. If the reader stopped at the limit, the thread may
    // still be blocked in write(), and joining first would hang.
    writer.join();
    std::clearerr(stdin);
    return got;
}

TEST(ReadWholeFile, StandardInputPipe)
{
    // With the signal ignored, writing to a pipe without a reader returns -1 instead of killing
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    auto small = read_stdin_pipe(100000);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), 100000u);

    auto exact = read_stdin_pipe(READ_WHOLE_FILE_LIMIT);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), READ_WHOLE_FILE_LIMIT);

    testing::internal::CaptureStderr();
    // Twice the limit leaves the writer with data to send when the reader gives up, which
    // exercises the early stop.
    auto large = read_stdin_pipe(READ_WHOLE_FILE_LIMIT * 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: -: size too large\n");
    EXPECT_FALSE(large);
}

TEST(FileCallbacks, ErrorIndicatorIsSticky)
{
    // A stream opened for reading only cannot be written: the write fails and
    // every later transfer reports it, reads included.
    std::string path = write_file("sticky.bin", "abcdef");
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    char buffer[4];
    EXPECT_EQ(file_read(f, buffer, 2), 2);
    EXPECT_EQ(file_write(f, "zz", 2), -1);
    EXPECT_EQ(file_read(f, buffer, 2), -1);
    // The seek itself succeeds but does not clear the error flag, so the read after it still
    // returns -1.
    EXPECT_EQ(file_seek(f, 0, 0), 0);
    EXPECT_EQ(file_read(f, buffer, 2), -1);
    EXPECT_EQ(file_seek(f, 0, 7), -1);  // unknown origin
    std::fclose(f);
}

TEST(FileCallbacks, SeekTellAndShortReads)
{
    std::string path = write_file("seek.bin", "0123456789");
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    EXPECT_TRUE(is_disk_file(f));
    char buffer[16] = {};
    // Origin 2 counts from the end: 10 - 3 = 7. The 16-byte read then returns the 3 bytes left,
    // and the next one returns 0, not an error.
    EXPECT_EQ(file_seek(f, -3, 2), 0);
    EXPECT_EQ(file_tell(f), 7);
    EXPECT_EQ(file_read(f, buffer, 16), 3);
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_EQ(file_read(f, buffer, 16), 0);
    EXPECT_EQ(file_seek(f, 2, 0), 0);
    // Origin 1 counts from the current position, so 2 + 3 gives the 5 checked below.
    EXPECT_EQ(file_seek(f, 3, 1), 0);
    EXPECT_EQ(file_tell(f), 5);
    std::fclose(f);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* p = fdopen(fds[0], "rb");
    EXPECT_FALSE(is_disk_file(p));
    // fclose() also closes fds[0], which leaves only the write end to close by hand.
    std::fclose(p);
    close(fds[1]);
}

TEST(OpenFile, DashIsStandardStream)
{
    // For "-" the mode picks the stream: reading gives stdin and writing stdout. The test does not
    // close them, since the whole process shares them.
    EXPECT_EQ(open_file_utf8("-", "rb"), stdin);
    EXPECT_EQ(open_file_utf8("-", "wb+"), stdout);
    std::string path = write_file("\xE6\x97\xA5\xE6\x9C\xAC.wav", "RIFF");  // a Japanese name
    FILE* f = open_file_utf8(path.c_str(), "rb");
    ASSERT_TRUE(f);
    std::fclose(f);
}

} // namespace
