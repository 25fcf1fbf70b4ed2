// Shared set-up of the end-to-end tests: scratch files and the program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

inline bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

} // namespace e2e
