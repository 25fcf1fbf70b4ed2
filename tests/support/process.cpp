/*
 * Starts a child program with its standard streams redirected and gathers its output while the
 * caller feeds, signals or waits for it. A collector thread drains both output pipes, so a
 * talkative child does not stall while the caller is still writing its input. The output strings
 * belong to that thread until it is joined, and only then may they be moved out. Feeding must come
 * before wait(), which closes the child's input; run_process() does the steps in that order.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace test_support {

namespace {

// Resetting to -1 makes a second call do nothing, instead of closing a number the system has since
// given to another file.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Reads both output pipes until each reaches end of file.
void collect(int out_fd, int err_fd, std::string& out, std::string& err)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not only POLLIN: a hang-up may be reported alone, and read() then
            // returns 0 for end of file.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll() skips negative descriptors, so the other pipe goes on alone. The
                // descriptor itself stays open here; the destructor closes it.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

// Failures do not throw: they are kept in spawn_error_ and reported by wait().
child_process::child_process(const std::vector<std::string>& argv, const std::string& stdin_file)
{
    // Writing to a child that has exited must fail with EPIPE, not end the test.
    std::signal(SIGPIPE, SIG_IGN);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int in_file = -1;
    // With an input file no pipe is made and stdin_fd_ stays -1, so write_stdin() refuses any
    // bytes.
    if (!stdin_file.empty()) {
        in_file = ::open(stdin_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in_file < 0) {
            spawn_error_ = "cannot open " + stdin_file + ": " + std::strerror(errno);
            return;
        }
    } else if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        spawn_error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // O_CLOEXEC leaves the child only its dup2 copies on 0 to 2. Otherwise it would inherit the
    // write end of its own input and never see end of file.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || argv.empty()) {
        spawn_error_ = argv.empty() ? "no program" : std::string("pipe: ") + std::strerror(errno);
        // These descriptors are still locals, so the destructor would not close them.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_file})
            if (fd >= 0)
                ::close(fd);
        return;
    }

    // Everything the child needs is prepared before fork: it only calls
    // async-signal-safe functions.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Carries the result of exec. Success closes the write end and the parent reads 0 bytes;
    // failure sends errno. Without this pipe a failed exec shows only as exit status 127.
    int report[2];
    bool have_report = ::pipe2(report, O_CLOEXEC) == 0;

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_file >= 0 ? in_file : in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // Ignored signals and the blocked mask survive exec; give the child defaults.
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            ::sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(args[0], args.data());
        // Saved at once, before another call can change errno.
        int code = errno;
        if (have_report)
            (void)!::write(report[1], &code, sizeof code);
        ::_exit(127);
    }

    // The parent must drop its copies of the child's ends; a write end kept here would stop the
    // collector from ever reaching end of file.
    for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1], in_file})
        if (fd >= 0)
            ::close(fd);
    stdin_fd_ = in_pipe[1];
    if (stdin_fd_ >= 0)
        ::fcntl(stdin_fd_, F_SETFL, O_NONBLOCK);  // so that a feed can give up
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (pid < 0) {
        spawn_error_ = std::string("fork: ") + std::strerror(errno);
        close_fd(stdin_fd_);
        close_fd(out_fd_);
        close_fd(err_fd_);
        if (have_report) {
            ::close(report[0]);
            ::close(report[1]);
        }
        return;
    }
    pid_ = pid;
    if (have_report) {
        ::close(report[1]);
        // The parent's write end is closed first, or this read would never end. It blocks until
        // exec succeeds or fails, so the outcome is known when the constructor returns.
        int code = 0;
        ssize_t n;
        while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof code))
            spawn_error_ = "cannot run " + argv[0] + ": " + std::strerror(code);
        ::close(report[0]);
    }
    // The thread holds references to out_ and err_, so the object must stay in place until the
    // join.
    collector_ = std::thread(collect, out_fd_, err_fd_, std::ref(out_), std::ref(err_));
}

// A child nobody waited for is killed and then reaped, so it does not remain as a zombie.
child_process::~child_process()
{
    if (pid_ > 0 && !waited_) {
        ::kill(pid_, SIGKILL);
        close_stdin();
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Join before closing, because the collector still polls these descriptors; destroying a
    // joinable std::thread would also end the program.
    if (collector_.joinable())
        collector_.join();
    close_fd(stdin_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
}

// True means the pipe accepted every byte, not that the child has read them. The deadline is
// checked only when the pipe is full.
bool child_process::write_stdin(std::string_view bytes, std::chrono::milliseconds time_limit)
{
    auto deadline = std::chrono::steady_clock::now() + time_limit;
    while (!bytes.empty()) {
        if (stdin_fd_ < 0)
            return false;
        ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        // EAGAIN means a full pipe and is worth waiting for; others, such as EPIPE from a child
        // that stopped reading, are final.
        if (errno != EAGAIN)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // The cast above drops fractions, so 4.7 ms left becomes 4 and the wait is 5. Waits are
        // capped at one second, then the deadline is checked again.
        pollfd fd{stdin_fd_, POLLOUT, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    }
    return true;
}

void child_process::close_stdin()
{
    close_fd(stdin_fd_);
}

bool child_process::send_signal(int signal)
{
    // Once reaped, the process id may belong to another process, so waited_ blocks the signal.
    return pid_ > 0 && !waited_ && ::kill(pid_, signal) == 0;
}

process_result child_process::wait(std::chrono::milliseconds time_limit)
{
    process_result result;
    // A child that reads to end of file would not exit while its input stays open.
    close_stdin();
    if (pid_ <= 0 || waited_) {
        result.exit_status = 127;
        result.err = spawn_error_.empty() ? "not started" : spawn_error_;
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + time_limit;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs, which leaves room to check the deadline between
        // short sleeps.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            break;
        if (r < 0 && errno != EINTR)
            break;
        if (!result.timed_out && std::chrono::steady_clock::now() >= deadline) {
            // Set once, so the kill is sent once; the loop goes on until the killed child is
            // reaped.
            result.timed_out = true;
            ::kill(pid_, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waited_ = true;
    // Grandchildren may hold the pipes open; the output ends with them.
    if (collector_.joinable())
        collector_.join();
    // The join above has ended the collector's use of these strings, so they can be moved out.
    result.out = std::move(out_);
    result.err = std::move(err_);
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    // After a failed exec the reason comes first in err, ahead of anything the child printed.
    if (!spawn_error_.empty())
        result.err = spawn_error_ + "\n" + result.err;
    return result;
}

process_result run_process(const std::vector<std::string>& argv, const process_input& input,
                           std::chrono::milliseconds time_limit)
{
    // The limit applies to feeding and to waiting separately, so a limit of 10 s can take about 20
    // s in all.
    child_process child(argv, input.file);
    if (input.bytes)
        child.write_stdin(*input.bytes, time_limit);  // a child may stop reading early
    return child.wait(time_limit);
}

}  // namespace test_support
