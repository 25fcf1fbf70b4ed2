// Running a program as a child process, without a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

struct process_result {
    int exit_status = -1;   // exit code, or -1 when killed by a signal
    int term_signal = 0;    // the signal that ended it, or 0
    bool timed_out = false; // killed by wait() after its time limit
    std::string out;        // standard output, bytes
    std::string err;        // standard error, text

    bool exited_with(int status) const { return term_signal == 0 && exit_status == status; }
};

// Standard input of the child: empty, a byte string written
// while the output is collected, or a file opened for it.
struct process_input {
    std::optional<std::string> bytes;
    std::string file;

    static process_input from_bytes(std::string b) { return {std::move(b), {}}; }
    static process_input from_file(std::string path) { return {std::nullopt, std::move(path)}; }
};

inline constexpr std::chrono::milliseconds PROCESS_TIME_LIMIT{std::chrono::minutes(5)};

// argv[0] is looked up in PATH unless it holds a slash. A failure to
// start it reports exit status 127 and the reason on err.
process_result run_process(const std::vector<std::string>& argv, const process_input& input = {},
                           std::chrono::milliseconds time_limit = PROCESS_TIME_LIMIT);

// A running child whose standard input is a pipe the test feeds; its output
// is collected by a thread so the child never blocks on a full pipe.
class child_process {
public:
    // With a stdin_file the pipe is not used and write_stdin fails.
    explicit child_process(const std::vector<std::string>& argv, const std::string& stdin_file = {});
    ~child_process();  // kills and reaps a child still running
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Blocks until all bytes are in the pipe; false once the child closed it
    // or after the time limit.
    bool write_stdin(std::string_view bytes, std::chrono::milliseconds time_limit = PROCESS_TIME_LIMIT);
    void close_stdin();
    bool send_signal(int signal);

    // Closes standard input, waits for the child (SIGKILL after the time
    // limit) and returns what it wrote. Call once.
    process_result wait(std::chrono::milliseconds time_limit = PROCESS_TIME_LIMIT);

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::string spawn_error_;
    std::thread collector_;
    bool waited_ = false;
};

#ifdef TAMBERLO_BINARY
// The program under test with the given arguments.
inline process_result run_tamberlo(std::vector<std::string> args, const process_input& input = {},
                                   std::chrono::milliseconds time_limit = PROCESS_TIME_LIMIT)
{
    args.insert(args.begin(), TAMBERLO_BINARY);
    return run_process(args, input, time_limit);
}
#endif

}  // namespace test_support
