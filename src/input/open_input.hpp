#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "input/sample_source.hpp"
#include "tags/tag_mapper.hpp"

// What opening the input needs to know of the run's settings.
struct input_settings {
    std::string name = "-";                 // "-" = standard input
    bool is_raw = false;
    uint32_t raw_channels = 0;
    uint32_t raw_rate = 0;
    std::optional<std::string> raw_format;  // "S16L" when absent
    bool ignore_length = false;
    // Tags found in the file go through the mapper into file_tags; both
    // outlive the chain, which may find tags after the audio.
    ::tag_mapper* tag_mapper = nullptr;
    tag_list* file_tags = nullptr;
};

// The input stream and the reader chain over it. The caller closes file
// after releasing the chain; file is set whenever the open succeeded, even
// when no chain could be built.
struct opened_input {
    FILE* file = nullptr;
    std::unique_ptr<sample_source> chain;  // its top stage delivers signed 16-bit frames
};

// Opens the input and builds the reader chain; chain is null after a message.
opened_input open_input(const input_settings& settings);
