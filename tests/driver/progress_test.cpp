/*
 * Checks the exact text of progress lines, run summaries and durations, using a clock each test
 * controls instead of real time. Output goes to an in-memory stdio stream, which is read back and
 * compared as a string. A meter is started with a total and a rate in frames per second, fed
 * absolute positions with a print interval in frames, then finished. Expected speeds and remaining
 * times follow from the difference between clock readings, so tests move the clock between calls.
 */
#include "driver/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// Passed as the total when the length is not known; the progress line then has no percent, total
// time or ETA.
constexpr int64_t UNKNOWN = std::numeric_limits<int64_t>::max();

// A stdio stream whose bytes the test can read back.
class memory_stream {
public:
    memory_stream() : file_(open_memstream(&data_, &size_)) {}
    ~memory_stream()
    {
        // The stream must be closed before its buffer is freed, since closing may still write to
        // the buffer.
        std::fclose(file_);
        std::free(data_);
    }
    // A copy would close the same stream and free the same buffer a second time.
    memory_stream(const memory_stream&) = delete;
    memory_stream& operator=(const memory_stream&) = delete;

    FILE* file() { return file_; }
    std::string text()
    {
        // data_ and size_ are brought up to date by a flush or close. The stream stays open, so
        // later calls return the earlier text plus whatever was added.
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    // Both must stay declared before file_: members are initialized in declaration order, and
    // open_memstream receives their addresses.
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
};

std::string duration_text(double seconds)
{
    memory_stream out;
    print_duration(out.file(), seconds);
    return out.text();
}

// A meter writing to memory with a clock the test sets.
struct meter_fixture : ::testing::Test {
    // Declared ahead of meter, whose initializer needs the open stream and which is destroyed
    // first.
    memory_stream out;
    double now_ms = 1'700'000'000'000.0;
    // The lambda reads now_ms through this on each call, so a test advances time by adding to the
    // member.
    progress_meter meter{out.file(), [this] { return now_ms; }};
};

TEST(print_duration, formats_spans)
{
    struct {
        double seconds;
        const char* text;
    } const cases[] = {
        {0, "00:00.000"},
        {-0.0, "00:00.000"},
        {65.25, "01:05.250"},
        {3725.5, "1:02:05.500"},
        {59.999, "00:59.999"},
        {0.0004, "00:00.000"},
        // Rounding to 1000 ms carries into the seconds, minutes and hours.
        {0.9996, "00:01.000"},
        {59.9996, "01:00.000"},
        {3599.9999, "1:00:00.000"},
        {7199.9996, "2:00:00.000"},
        {360000, "100:00:00.000"},
        // Spans with no such form.
        {-0.001, "--:--.---"},
        {-3725.5, "--:--.---"},
        {std::numeric_limits<double>::infinity(), "--:--.---"},
        {-std::numeric_limits<double>::infinity(), "--:--.---"},
        {std::numeric_limits<double>::quiet_NaN(), "--:--.---"},
        {1e300, "--:--.---"},
        {3600.0 * 2147483648.0, "--:--.---"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(duration_text(c.seconds), c.text) << "seconds " << c.seconds;
}

TEST_F(meter_fixture, ten_second_run_prints_final_line_and_summary)
{
    meter.start(441000, 44100);
    // 10 s of audio in 0.4 s gives 25x.
    now_ms += 400;
    meter.finish(441000);
    EXPECT_EQ(out.text(),
              "\r[100%] 00:10.000/00:10.000 (25x), ETA 00:00.000   "
              "\n441000/441000 samples processed in 00:00.400\n");
}

TEST_F(meter_fixture, updates_print_once_per_interval)
{
    meter.start(441000, 44100);
    now_ms += 100;
    // Both positions are less than 88200 frames from the start, the second by a single frame.
    meter.update(44100, 88200);
    meter.update(88199, 88200);
    EXPECT_EQ(out.text(), "");

    now_ms += 100;  // 2 s of audio in 0.2 s, a fifth done
    meter.update(88200, 88200);
    // The ETA is elapsed * total / position - elapsed: 0.2 * 441000 / 88200 - 0.2 = 0.8 s.
    const std::string first = "\r[20%] 00:02.000/00:10.000 (10x), ETA 00:00.800   ";
    EXPECT_EQ(out.text(), first);

    // The interval counts from the last printed line, not from the last call.
    meter.update(176399, 88200);
    EXPECT_EQ(out.text(), first);
    now_ms += 200;
    meter.update(176400, 88200);
    EXPECT_EQ(out.text(), first + "\r[40%] 00:04.000/00:10.000 (10x), ETA 00:00.600   ");
}

TEST_F(meter_fixture, short_run_prints_only_final_line_and_summary)
{
    meter.start(44100, 44100);
    // 43 whole blocks fit, ending at 44032 after 430 ms; the update after the loop reports the
    // remaining 68 frames.
    for (int64_t position = 1024; position <= 44100; position += 1024) {
        now_ms += 10;
        meter.update(position, 88200);
    }
    meter.update(44100, 88200);
    EXPECT_EQ(out.text(), "");
    meter.finish(44100);
    EXPECT_EQ(out.text(),
              "\r[100%] 00:01.000/00:01.000 (2x), ETA 00:00.000   "
              "\n44100/44100 samples processed in 00:00.430\n");
}

TEST_F(meter_fixture, unknown_length_shows_time_and_speed_only)
{
    meter.start(UNKNOWN, 48000);
    now_ms += 1000;
    meter.update(96000, 96000);
    now_ms += 500;
    // The 24000 frames since the last line are below the interval, yet finish prints them. 2.5 s
    // in 1.5 s is 1.67, shown as 2x.
    meter.finish(120000);
    EXPECT_EQ(out.text(),
              "\r00:02.000 (2x)   "
              "\r00:02.500 (2x)   "
              "\n120000 samples processed in 00:01.500\n");
}

TEST_F(meter_fixture, percent_is_rounded_half_up)
{
    struct {
        int64_t position;
        const char* prefix;
    } const cases[] = {
        {333, "\r[33%] "},
        {666, "\r[67%] "},
        {5, "\r[1%] "},  // 0.5 rounds up
        {4, "\r[0%] "},
    };
    for (const auto& c : cases) {
        memory_stream line;
        progress_meter m{line.file(), [this] { return now_ms; }};
        m.start(1000, 1000);
        // An interval of 0 makes the first update print at once.
        m.update(c.position, 0);
        // Searching backwards from index 0 can match at the very start only, so the rest of the
        // line is ignored.
        EXPECT_EQ(line.text().rfind(c.prefix, 0), 0u) << line.text();
    }
}

TEST_F(meter_fixture, no_elapsed_time_gives_speed_one)
{
    meter.start(96000, 48000);
    meter.finish(96000);
    EXPECT_EQ(out.text(),
              "\r[100%] 00:02.000/00:02.000 (1x), ETA 00:00.000   "
              "\n96000/96000 samples processed in 00:00.000\n");
}

TEST_F(meter_fixture, final_line_uses_a_fresh_clock_reading)
{
    int reads = 0;
    // Each reading is one second later than the one before. The line sees 1 s of audio in 2 s, and
    // that 0.5 prints as 0x; sharing the summary's reading would give 1x.
    progress_meter m{out.file(), [&] { return 1000.0 * reads++; }};
    m.start(48000, 48000);  // reads 0
    m.finish(48000);        // summary reads 1 s, the line 2 s
    EXPECT_EQ(out.text(),
              "\r[100%] 00:01.000/00:01.000 (0x), ETA 00:00.000   "
              "\n48000/48000 samples processed in 00:01.000\n");
}

// Once the position reaches the total nothing remains, however the
// division rounds: elapsed * total / position - elapsed comes out a tiny
// negative number for these lengths and times.
TEST_F(meter_fixture, reaching_the_total_leaves_no_time)
{
    struct {
        int64_t total;
        int64_t position;
        double elapsed_ms;
        const char* line;
    } const cases[] = {
        {13230, 13230, 3, "\r[100%] 00:00.300/00:00.300 (100x), ETA 00:00.000   "},
        {14400, 14400, 11, "\r[100%] 00:00.327/00:00.327 (30x), ETA 00:00.000   "},
        {441000, 441000, 400, "\r[100%] 00:10.000/00:10.000 (25x), ETA 00:00.000   "},
        // Read beyond a shorter reported length.
        {44100, 44101, 1000, "\r[100%] 00:01.000/00:01.000 (1x), ETA 00:00.000   "},
        // One frame short of the end still has a little time left.
        {44100, 44099, 1000, "\r[100%] 00:01.000/00:01.000 (1x), ETA 00:00.000   "},
        {44100, 22050, 1000, "\r[50%] 00:00.500/00:01.000 (0x), ETA 00:01.000   "},
    };
    for (const auto& c : cases) {
        memory_stream line;
        double clock = 0;
        // Captured by reference, so the assignment after start becomes the elapsed time.
        progress_meter m{line.file(), [&] { return clock; }};
        m.start(c.total, 44100);
        clock = c.elapsed_ms;
        m.update(c.position, 0);
        EXPECT_EQ(line.text(), c.line) << "total " << c.total << " position " << c.position;
    }
}

TEST_F(meter_fixture, remaining_time_is_a_placeholder_only_when_unbounded)
{
    struct {
        int64_t total;
        int64_t position;
        const char* text;
    } const cases[] = {
        // Nothing read of a known, non-empty input: unbounded.
        {48000, 0,
         "\r[0%] 00:00.000/00:01.000 (0x), ETA --:--.---   "
         "\n0/48000 samples processed in 00:01.000\n"},
        // A length of 0 reported while frames were read: past the end.
        {0, 48000,
         "\r[100%] 00:01.000/00:00.000 (1x), ETA 00:00.000   "
         "\n48000/0 samples processed in 00:01.000\n"},
        // Read far beyond the reported length: the percent must not overflow.
        {1, 4800000000000,
         "\r[480000000000000%] 27777:46:40.000/00:00.000 (100000000x), ETA 00:00.000   "
         "\n4800000000000/1 samples processed in 00:01.000\n"},
        // Nothing known and nothing read.
        {0, 0,
         "\r[100%] 00:00.000/00:00.000 (0x), ETA 00:00.000   "
         "\n0/0 samples processed in 00:01.000\n"},
    };
    for (const auto& c : cases) {
        memory_stream line;
        double clock = 0;
        progress_meter m{line.file(), [&] { return clock; }};
        m.start(c.total, 48000);
        clock = 1000;
        // No update came before, so finish prints the line itself, even at position 0. In the
        // far-overrun case 4800000000000 / 48000 is 100000000 s, or 27777:46:40, and the percent
        // needs more than 32 bits.
        m.finish(c.position);
        EXPECT_EQ(line.text(), c.text) << "total " << c.total << " position " << c.position;
    }
}

TEST_F(meter_fixture, finish_after_a_later_line_prints_only_summary)
{
    meter.start(UNKNOWN, 1000);
    now_ms += 1000;
    meter.update(5000, 2000);
    // 4000 lies behind the 5000 already shown, so no line is repeated, while the summary still
    // reports the position given to finish.
    meter.finish(4000);
    EXPECT_EQ(out.text(), "\r00:05.000 (5x)   \n4000 samples processed in 00:01.000\n");
}

TEST_F(meter_fixture, huge_interval_never_prints)
{
    meter.start(UNKNOWN, 1000);
    meter.update(100, 0);
    // The last printed position is 100, and adding this interval to it would overflow int64_t; the
    // distance between the positions stays in range.
    meter.update(UNKNOWN - 1, UNKNOWN);
    EXPECT_EQ(out.text(), "\r00:00.100 (1x)   ");
}

TEST(wall_clock, reads_calendar_time_in_milliseconds)
{
    double ms = wall_clock_ms();
    double seconds = static_cast<double>(std::time(nullptr));
    // std::time counts whole seconds and is read slightly later, so the two may differ by a
    // fraction of a second or more.
    EXPECT_NEAR(ms / 1000, seconds, 2.0);
    // The reading carries no fraction of a millisecond.
    EXPECT_EQ(ms, std::floor(ms));
}

}  // namespace
