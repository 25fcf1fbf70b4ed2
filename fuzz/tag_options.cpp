// The command line as an argument vector of arbitrary words (NUL-separated
// in the input), then every collected tag into an M4A file that must read
// back. File names stay inside a scratch directory: '/' becomes '_'.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/options.hpp"
#include "fuzz_support.hpp"
#include "tags/write_tag.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Tag files the arguments may name: a short text and an image header.
    const std::string dir = fuzz::scratch_path(".options");
    mkdir(dir.c_str(), 0700);
    FUZZ_CHECK(chdir(dir.c_str()) == 0);
    const std::string text = "a tag value\n";
    fuzz::write_file("t", reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
    fuzz::write_file("p", png, sizeof png);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words{"tamberlo"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += data[i] == '/' ? '_' : char(data[i]);
        }
    }
    if (!word.empty())
        words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // Refused, help or version shown: the run is over with nothing to tag.
    encode_options options;
    if (parse_options(int(words.size()), argv.data(), options) != 0)
        return 0;
    FUZZ_CHECK(options.input_filename);

    memory_io io;
    auto writer = started_writer(io);
    for (std::size_t i = 0; i < options.tags.size(); ++i)
        write_tag(*writer, options.tags[i]);
    fuzz::finalize_and_read(*writer, io, options.moov_before_mdat);
    return 0;
}
