// Shared set-up of the end-to-end tests: scratch files and the program.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "support/audio_compare.hpp"
#include "support/fdk_decode.hpp"
#include "support/ffmpeg.hpp"
#include "support/process.hpp"
#include "support/signals.hpp"

namespace e2e {

using namespace test_support;

// A directory of its own for the running test (ctest runs tests in parallel).
inline std::string scratch_dir()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    std::filesystem::path dir = std::filesystem::path(TAMBERLO_TEST_TMP) / "e2e" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

inline std::string input_wav(const std::string& dir, const std::string& name, const pcm16& pcm)
{
    std::string path = dir + "/" + name;
    EXPECT_TRUE(write_wav(path, pcm)) << path;
    return path;
}

struct gapless_info {
    uint32_t priming = 0;
    uint32_t padding = 0;
    uint64_t length = 0;
};

// The three values of the iTunSMPB text.
inline std::optional<gapless_info> itunsmpb(const m4a_file& file)
{
    const test_support::m4a_item* item = file.item("iTunSMPB");
    if (!item)
        return std::nullopt;
    gapless_info g;
    unsigned hi = 0, lo = 0;
    if (std::sscanf(item->data.c_str(), " %*x %x %x %8x%8x", &g.priming, &g.padding, &hi, &lo) != 4)
        return std::nullopt;
    g.length = uint64_t(hi) << 32 | lo;
    return g;
}

inline bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// Runs the program on a pipe fed with the WAV image: the first part at once,
// the signal once the output has reached min_output bytes (so the program is
// busy whatever the machine's speed), then a trickle until it stops reading.
inline process_result interrupt_while_feeding(std::vector<std::string> args, std::string_view wav,
                                              std::size_t first_bytes, const std::string& output,
                                              std::uintmax_t min_output, int signal = SIGINT)
{
    args.insert(args.begin(), TAMBERLO_BINARY);
    child_process child(args);
    EXPECT_TRUE(child.started());
    EXPECT_TRUE(child.write_stdin(wav.substr(0, first_bytes)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code error;
    while (std::filesystem::file_size(output, error) < min_output || error) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the output never reached " << min_output << " bytes";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(child.send_signal(signal));
    for (std::size_t at = first_bytes; at < wav.size(); at += 4096) {
        if (!child.write_stdin(wav.substr(at, 4096), std::chrono::seconds(5)))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return child.wait();
}

} // namespace e2e
