// The settings of one run, filled from the command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/version.hpp"
#include "encoder/aac_encoder.hpp"
#include "encoder/encoder_params.hpp"
#include "tags/tag_list.hpp"
#include "tags/tag_mapper.hpp"

struct encode_options {
    encoder_params params;

    std::optional<std::string> input_filename;   // "-" = standard input
    FILE* input_file = nullptr;                  // opened by open_input, closed by the driver
    std::optional<std::string> output_filename;  // "-" = standard output; derived when absent
    FILE* output_file = nullptr;

    uint32_t gapless_mode = 0;       // 0 iTunSMPB, 1 edit list, 2 both
    uint32_t include_sbr_delay = 0;
    uint32_t ignore_length = 0;
    uint32_t silent = 0;
    uint32_t moov_before_mdat = 0;
    uint32_t is_raw = 0;
    uint32_t raw_channels = 0;
    uint32_t raw_rate = 0;
    std::optional<std::string> raw_format;

    tag_list tags;        // tagging options, in command-line order
    tag_list caf_tags;    // tags found in the input file
    ::tag_mapper tag_mapper;  // its sink appends to caf_tags for CAF input
    std::optional<std::string> json_tag_path;
};

// parse_options' result when --version stood among the options: the version
// text is on standard output and the run is over, successfully.
inline constexpr int OPTIONS_VERSION_SHOWN = 1;

// Fills options from the command line. 0 on success; -1 after printing a
// refusal or the help text; OPTIONS_VERSION_SHOWN.
int parse_options(int argc, char** argv, encode_options& options);

// The help text, with the version filled in.
std::string usage_text();

// What --version prints: the program's version, then the encoder library's
// as it reports itself ("unknown" when it lists no encoder module).
std::string version_text(const LIB_INFO& library);

// Every option as the user spells it, so the documentation can be checked
// against the parser: the long name ("" for -o, which has none) and the
// short letter ('\0' for none).
struct option_spelling {
    std::string_view long_name;
    char short_name;
};
std::vector<option_spelling> option_spellings();
