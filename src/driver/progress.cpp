#include "driver/progress.hpp"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <ctime>
#include <limits>

namespace {

constexpr int64_t UNKNOWN_LENGTH = std::numeric_limits<int64_t>::max();
constexpr const char* NO_DURATION = "--:--.---";

}  // namespace

double wall_clock_ms()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec / 1000000);
}

void print_duration(FILE* out, double seconds)
{
    // NaN fails the comparison too; -0.0 passes and prints as zero.
    if (!(seconds >= 0) || seconds / 3600 >= static_cast<double>(INT_MAX)) {
        std::fputs(NO_DURATION, out);
        return;
    }
    double t = seconds;
    int64_t h = static_cast<int64_t>(t / 3600);
    t -= static_cast<double>(h) * 3600;
    int m = static_cast<int>(t / 60);
    t -= m * 60;
    int s = static_cast<int>(t);
    int ms = static_cast<int>(1000 * (t - s) + 0.5);
    // Rounding .9995 up gives 1000 ms: carry it so every field keeps its width.
    if (ms >= 1000) {
        ms -= 1000;
        if (++s == 60) {
            s = 0;
            if (++m == 60) {
                m = 0;
                ++h;
            }
        }
    }
    if (h > INT_MAX) {
        std::fputs(NO_DURATION, out);
    } else if (h != 0) {
        std::fprintf(out, "%d:%02d:%02d.%03d", static_cast<int>(h), m, s, ms);
    } else {
        std::fprintf(out, "%02d:%02d.%03d", m, s, ms);
    }
}

void progress_meter::start(int64_t total, double sample_rate)
{
    start_time_ = clock_();
    sample_rate_ = sample_rate;
    total_ = total;
    last_position_ = 0;
}

void progress_meter::print_line(int64_t position)
{
    double elapsed = (clock_() - start_time_) / 1000;
    double pos = static_cast<double>(position);
    double done = pos / sample_rate_;
    double speed = elapsed != 0 ? done / elapsed : 1.0;

    if (total_ == UNKNOWN_LENGTH) {
        std::fputc('\r', out_);
        print_duration(out_, done);
        std::fprintf(out_, " (%.0fx)   ", speed);
    } else {
        double total = static_cast<double>(total_);
        // Printed from the double so that a position far beyond a short
        // reported length cannot overflow an int.
        double percent = total_ != 0 ? std::trunc(100 * pos / total + 0.5) : 100;
        // Nothing is left once the position reaches the total. Before that,
        // the time per frame times the frames left cannot round below zero
        // the way elapsed * total / position - elapsed does at the end.
        double remaining = position >= total_ ? 0
                         : position != 0      ? elapsed * static_cast<double>(total_ - position) / pos
                                              : std::numeric_limits<double>::infinity();
        std::fprintf(out_, "\r[%.0f%%] ", percent);
        print_duration(out_, done);
        std::fputc('/', out_);
        print_duration(out_, total / sample_rate_);
        std::fprintf(out_, " (%.0fx), ETA ", speed);
        print_duration(out_, remaining);
        std::fputs("   ", out_);
    }
    last_position_ = position;
}

void progress_meter::update(int64_t position, int64_t interval)
{
    int64_t next;
    // A threshold past the int64 range is never reached.
    if (__builtin_add_overflow(last_position_, interval, &next) || position < next)
        return;
    print_line(position);
}

void progress_meter::finish(int64_t position)
{
    double summary = (clock_() - start_time_) / 1000;
    if (position >= last_position_)
        print_line(position);
    if (total_ == UNKNOWN_LENGTH)
        std::fprintf(out_, "\n%" PRId64 " samples processed in ", position);
    else
        std::fprintf(out_, "\n%" PRId64 "/%" PRId64 " samples processed in ", position, total_);
    print_duration(out_, summary);
    std::fputc('\n', out_);
}
