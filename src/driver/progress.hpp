// The progress line on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>

// Wall-clock time in milliseconds.
double wall_clock_ms();

class progress_meter {
public:
    using clock_fn = std::function<double()>;  // milliseconds

    explicit progress_meter(FILE* out = stderr, clock_fn clock = wall_clock_ms)
        : out_(out), clock_(std::move(clock)) {}

    void start(int64_t total, double sample_rate);     // progress_start
    void update(int64_t position, int64_t interval);   // progress_update
    void finish(int64_t position);                     // progress_finish

private:
    void print_line(int64_t position);

    FILE* out_;
    clock_fn clock_;
    double start_time_ = 0;
    double sample_rate_ = 0;
    int64_t total_ = 0;
    int64_t last_position_ = 0;
};

// Writes a time span as [h:]mm:ss.mmm, or "--:--.---" for a span that has no
// such form (negative, unbounded, not a number, hours beyond int).
void print_duration(FILE* out, double seconds);
