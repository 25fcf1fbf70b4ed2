/*
 * Turns the command line into an encode_options and builds the usage and version texts. One
 * constexpr table drives the parsing: the array for getopt_long is derived from it at compile
 * time, and each option found is looked up there by id and applied through the row's accessor.
 * parse_options() scans the line twice, first quietly for --version and then in earnest, and
 * afterwards checks the rules that span several options and fills in defaults. Both scans run on
 * getopt's global variables, so two parses must not overlap.
 */
#include "driver/options.hpp"

#include <getopt.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "encoder/aac_encoder.hpp"
#include "platform/console.hpp"
#include "tags/scan_number.hpp"

namespace {

// The count is part of the type: more lines than it allows do not compile, and fewer leave empty
// entries that print as blank lines. The list is not derived from option_rows, so a new option has
// to be described here by hand. usage_text() replaces the first line.
constexpr std::array<std::string_view, 96> usage_lines = {
    "tamberlo %s",
    "Usage: tamberlo [options] input_file",
    "Options:",
    " -h, --help                    Print this help message",
    " -p, --profile <n>             Profile (audio object type)",
    "                                 2: MPEG-4 AAC LC (default)",
    "                                 5: MPEG-4 HE-AAC (SBR)",
    "                                29: MPEG-4 HE-AAC v2 (SBR+PS)",
    "                                23: MPEG-4 AAC LD",
    "                                39: MPEG-4 AAC ELD",
    "                               129: MPEG-2 AAC LC",
    "                               132: MPEG-2 HE-AAC (SBR)",
    "                               156: MPEG-2 HE-AAC v2 (SBR+PS)",
    " -b, --bitrate <n>             Bitrate in bits per seconds (for CBR)",
    " -m, --bitrate-mode <n>        Bitrate configuration",
    "                                 0: CBR (default)",
    "                                 1-5: VBR",
    "                               (VBR mode is not officially supported, and",
    "                                works only on a certain combination of",
    "                                parameter settings, sample rate, and",
    "                                channel configuration)",
    " -w, --bandwidth <n>           Frequency bandwidth in Hz (AAC LC only)",
    " -a, --afterburner <n>         Afterburner",
    "                                 0: Off",
    "                                 1: On(default)",
    " -L, --lowdelay-sbr <-1|0|1>   Configure SBR activity on AAC ELD",
    "                                -1: Use ELD SBR auto configurator",
    "                                 0: Disable SBR on ELD (default)",
    "                                 1: Enable SBR on ELD",
    " -s, --sbr-ratio <0|1|2>       Controls activation of downsampled SBR",
    "                                 0: Use lib default (default)",
    "                                 1: downsampled SBR (default for ELD+SBR)",
    "                                 2: dual-rate SBR (default for HE-AAC)",
    " -f, --transport-format <n>    Transport format",
    "                                 0: RAW (default, muxed into M4A)",
    "                                 1: ADIF",
    "                                 2: ADTS",
    "                                 6: LATM MCP=1",
    "                                 7: LATM MCP=0",
    "                                10: LOAS/LATM (LATM within LOAS)",
    " -C, --adts-crc-check          Add CRC protection on ADTS header",
    " -P, --header-period <n>       StreamMuxConfig/PCE repetition period in",
    "                               transport layer",
    "",
    " -o <filename>                 Output filename",
    " -G, --gapless-mode <n>        Encoder delay signaling for gapless playback",
    "                                 0: iTunSMPB (default)",
    "                                 1: ISO standard (edts + sgpd)",
    "                                 2: Both",
    " --include-sbr-delay           Count SBR decoder delay in encoder delay",
    "                               This is not iTunes compatible, but is default",
    "                               behavior of FDK library.",
    " -I, --ignorelength            Ignore length of WAV header",
    " -S, --silent                  Don't print progress messages",
    " --moov-before-mdat            Place moov box before mdat box on m4a output",
    "",
    "Options for raw (headerless) input:",
    " -R, --raw                     Treat input as raw (by default WAV is",
    "                               assumed)",
    " --raw-channels <n>            Number of channels (default: 2)",
    " --raw-rate     <n>            Sample rate (default: 44100)",
    " --raw-format   <spec>         Sample format, default is \"S16L\".",
    "                               Spec is as follows:",
    "                                1st char: S(igned)|U(nsigned)|F(loat)",
    "                                2nd part: bits per channel",
    "                                Last char: L(ittle)|B(ig)",
    "                               Last char can be omitted, in which case L is",
    "                               assumed. Spec is case insensitive, therefore",
    "                               \"u16b\" is same as \"U16B\".",
    "",
    "Tagging options:",
    " --title <string>",
    " --artist <string>",
    " --album <string>",
    " --genre <string>",
    " --date <string>",
    " --composer <string>",
    " --grouping <string>",
    " --comment <string>",
    " --album-artist <string>",
    " --track <number[/total]>",
    " --disk <number[/total]>",
    " --tempo <n>",
    " --tag <fcc>:<value>          Set iTunes predefined tag with four char code.",
    " --tag-from-file <fcc>:<filename>",
    "                              Same as above, but value is read from file.",
    " --long-tag <name>:<value>    Set arbitrary tag as iTunes custom metadata.",
    " --tag-from-json <filename[?dot_notation]>",
    "                              Read tags from JSON. By default, tags are",
    "                              assumed to be direct children of the root",
    "                              object(dictionary).",
    "                              Optionally, position of the dictionary",
    "                              that contains tags can be specified with",
    "                              dotted notation.",
    "                              Example:",
    "                                --tag-from-json /path/to/json?format.tags",
};

// What an option does with its argument.
enum class action {
    // Prints the usage and then stops parsing with the same -1 as a refused argument.
    help,
    version,        // answered before the scan, wherever it stands
    number,         // unsigned, at most max
    signed_number,  // lowdelay-sbr: -1 to 1
    // Takes no argument; stores 1 through the row's number accessor.
    flag,
    // Stored as given, without any check here.
    text,
    fixed_tag,      // the identifier is the tag code
    tag,            // fcc:value
    tag_from_file,  // fcc:filename
    long_tag,       // name:value
};

using number_field = uint32_t& (*)(encode_options&);
using text_field = std::optional<std::string>& (*)(encode_options&);

// One option. Number and flag rows must set number, and text rows must set text, because
// apply_option() calls them without a null check. The accessors return a reference into the
// encode_options they are given, so the table itself holds no state and can be constexpr.
struct option_row {
    const char* name;
    int id;  // short letter, or a four-character code for long-only options
    action what;
    number_field number = nullptr;  // number and flag options
    // Inclusive, and read for number rows only: with a max of 5, bitrate-mode 5 passes and 6 is
    // refused.
    uint32_t max = UINT32_MAX;
    text_field text = nullptr;
};

// The array of five is four characters and the terminating zero, so a code of another length does
// not compile. A code with its top bit set becomes a negative int; converting it back to uint32_t
// restores it exactly, which the fixed tags depend on.
constexpr int code_id(const char (&code)[5])
{
    return int(fourcc(code));
}

constexpr uint32_t ANY = UINT32_MAX;
constexpr int VERSION_ID = code_id("vers");

// Ids must be unique, since find_row() returns the first match, and for fixed_tag rows the id is
// also the tag code that gets written. The literals are split after \xA9 because a hex escape
// swallows every hex digit that follows: in one piece, the A of ART would become part of the
// escape.
constexpr std::array<option_row, 37> option_rows = {{
    {"help", 'h', action::help},
    {"version", VERSION_ID, action::version},
    {"profile", 'p', action::number, [](encode_options& o) -> uint32_t& { return o.params.profile; }, ANY},
    {"bitrate", 'b', action::number, [](encode_options& o) -> uint32_t& { return o.params.bitrate; }, ANY},
    {"bitrate-mode", 'm', action::number, [](encode_options& o) -> uint32_t& { return o.params.bitrate_mode; }, 5},
    {"bandwidth", 'w', action::number, [](encode_options& o) -> uint32_t& { return o.params.bandwidth; }, ANY},
    {"afterburner", 'a', action::number, [](encode_options& o) -> uint32_t& { return o.params.afterburner; }, 1},
    {"lowdelay-sbr", 'L', action::signed_number},
    {"sbr-ratio", 's', action::number, [](encode_options& o) -> uint32_t& { return o.params.sbr_ratio; }, 2},
    {"transport-format", 'f', action::number, [](encode_options& o) -> uint32_t& { return o.params.transport_format; }, ANY},
    {"adts-crc-check", 'C', action::flag, [](encode_options& o) -> uint32_t& { return o.params.adts_crc_check; }},
    {"header-period", 'P', action::number, [](encode_options& o) -> uint32_t& { return o.params.header_period; }, ANY},
    {"gapless-mode", 'G', action::number, [](encode_options& o) -> uint32_t& { return o.gapless_mode; }, 2},
    {"include-sbr-delay", code_id("sdly"), action::flag, [](encode_options& o) -> uint32_t& { return o.include_sbr_delay; }},
    {"ignorelength", 'I', action::flag, [](encode_options& o) -> uint32_t& { return o.ignore_length; }},
    {"silent", 'S', action::flag, [](encode_options& o) -> uint32_t& { return o.silent; }},
    {"moov-before-mdat", code_id("moov"), action::flag, [](encode_options& o) -> uint32_t& { return o.moov_before_mdat; }},
    {"raw", 'R', action::flag, [](encode_options& o) -> uint32_t& { return o.is_raw; }},
    {"raw-channels", code_id("rchn"), action::number, [](encode_options& o) -> uint32_t& { return o.raw_channels; }, ANY},
    {"raw-rate", code_id("rrat"), action::number, [](encode_options& o) -> uint32_t& { return o.raw_rate; }, ANY},
    {"raw-format", code_id("rfmt"), action::text, nullptr, ANY,
     [](encode_options& o) -> std::optional<std::string>& { return o.raw_format; }},
    {"title", code_id("\xA9" "nam"), action::fixed_tag},
    {"artist", code_id("\xA9" "ART"), action::fixed_tag},
    {"album", code_id("\xA9" "alb"), action::fixed_tag},
    {"genre", code_id("\xA9" "gen"), action::fixed_tag},
    {"date", code_id("\xA9" "day"), action::fixed_tag},
    {"composer", code_id("\xA9" "wrt"), action::fixed_tag},
    {"grouping", code_id("\xA9" "grp"), action::fixed_tag},
    {"comment", code_id("\xA9" "cmt"), action::fixed_tag},
    {"album-artist", code_id("aART"), action::fixed_tag},
    {"track", code_id("trkn"), action::fixed_tag},
    {"disk", code_id("disk"), action::fixed_tag},
    {"tempo", code_id("tmpo"), action::fixed_tag},
    {"tag", code_id("stag"), action::tag},
    {"tag-from-file", code_id("stgf"), action::tag_from_file},
    {"long-tag", code_id("ltag"), action::long_tag},
    {"tag-from-json", code_id("tfjs"), action::text, nullptr, ANY,
     [](encode_options& o) -> std::optional<std::string>& { return o.json_tag_path; }},
}};

// -o has no long form, so it is not in the table. The leading '-' hands
// every non-option back in place (identifier 1), so the input name may
// stand anywhere even when POSIXLY_CORRECT would stop the scan at it:
// configuration comes from the command line only.
constexpr const char* short_options = "-hp:b:m:w:a:L:s:f:CP:G:Io:SR";
constexpr int NON_OPTION = 1;

// Must agree with apply_option(): the actions excluded here get a null argument, and the others
// dereference theirs or store it.
constexpr bool takes_argument(action what)
{
    return what != action::help && what != action::version && what != action::flag;
}

// Only the long forms come from the table; a row with a letter id needs that letter in
// short_options as well, with a colon if it takes an argument.
constexpr std::array<option, option_rows.size() + 1> long_options = [] {
    std::array<option, option_rows.size() + 1> table{};
    for (std::size_t i = 0; i < option_rows.size(); ++i) {
        const option_row& row = option_rows[i];
        // The null third member makes getopt_long return row.id itself, so long and short
        // spellings arrive with the same id.
        table[i] = {row.name, takes_argument(row.what) ? required_argument : no_argument, nullptr,
                    row.id};
    }
    return table;  // ends with the all-zero entry getopt_long expects
}();

// Returns null for getopt's '?', which no row uses; the caller takes that as an unknown option or
// a missing argument.
const option_row* find_row(int id)
{
    for (const option_row& row : option_rows)
        if (row.id == id)
            return &row;
    return nullptr;
}

// A quiet scan with the same table: true when --version is one of the
// options (not an argument of another one, nor after "--"). Scripts ask for
// the version whatever else the line holds, so nothing may refuse it first.
bool asks_for_version(int argc, char** argv)
{
    // Errors are silenced for this pass only; the main scan meets the same ones again and must be
    // able to report them.
    const int saved_opterr = opterr;
    opterr = 0;
    // Zero makes getopt start afresh. The main scan has to do the same, because this one leaves
    // its position wherever it stopped.
    optind = 0;
    bool found = false;
    for (;;) {
        // Errors are passed over and values are not examined, so "-b x --version" still shows the
        // version although x is no bitrate.
        const int id = getopt_long(argc, argv, short_options, long_options.data(), nullptr);
        if (id == -1)
            break;
        if (id == VERSION_ID) {
            found = true;
            break;
        }
    }
    opterr = saved_opterr;
    return found;
}

void print_usage()
{
    const std::string text = usage_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Returns -1 so that callers can report and fail in one statement.
int refuse(const char* name)
{
    std::fprintf(stderr, "invalid arg for %s\n", name);
    return -1;
}

// The code named by a --tag key: a leading 0xC2 (UTF-8 lead byte of the
// copyright sign) is dropped; three bytes get 0xA9 in front, four are the
// code itself.
std::optional<uint32_t> key_code(std::string_view key)
{
    // "©nam" in UTF-8 is C2 A9 6E 61 6D; without the first byte it has four bytes and yields
    // 0xA96E616D, the same code as plain "nam".
    if (!key.empty() && uint8_t(key[0]) == 0xC2)
        key.remove_prefix(1);
    // The step through uint8_t prevents sign extension: where char is signed, 0xA9 would otherwise
    // fill the upper bits with ones.
    auto byte = [&](std::size_t i) { return uint32_t(uint8_t(key[i])); };
    if (key.size() == 3)
        return 0xA9u << 24 | byte(0) << 16 | byte(1) << 8 | byte(2);
    if (key.size() == 4)
        return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // Any other length names no code, and the caller refuses the option.
    return std::nullopt;
}

// The key-value tagging options; 0, or -1 after the refusal message.
int add_key_value_tag(tag_list& tags, action what, const char* argument)
{
    // The first colon ends the key, so a key cannot contain one.
    const char* colon = std::strchr(argument, ':');
    if (!colon)
        return refuse("tag");
    const std::string_view key(argument, std::size_t(colon - argument));
    const char* value = colon + 1;  // runs to the argument's end, may hold more ':'

    // A long tag's name is free text, so it skips the key_code() check that the other two forms go
    // through.
    if (what == action::long_tag) {
        // An empty value adds nothing but is not an error, so a script may pass an unset variable.
        if (*value)
            tags.append({TAG_FREEFORM, key, value});
        return 0;
    }
    // The key is checked before the value: "abcde:" is refused although its value is empty, while
    // "nam:" is quietly ignored.
    const auto code = key_code(key);
    if (!code)
        return refuse("tag");
    if (what == action::tag) {
        if (*value)
            tags.append({*code, {}, value});
        return 0;
    }
    // An unreadable file has been reported by the reader; parsing goes on.
    if (auto contents = read_whole_file(value))
        tags.append({*code, {}, *contents});
    return 0;
}

// One recognised option; 0, or -1 after a message.
int apply_option(encode_options& options, const option_row& row, const char* argument)
{
    // Repeated number, flag and text options overwrite the field, so the last one counts; tag
    // options append to the list instead.
    switch (row.what) {
    case action::help:
        print_usage();
        // encode() turns this into exit status 1, the same as for a refused command line.
        return -1;
    case action::version:
        return 0;  // asks_for_version has answered it
    case action::number: {
        const auto value = scan_u32(argument);
        // Text that scan_u32 rejects and values above the row's limit get the same message; the
        // field keeps its earlier value.
        if (!value || *value > row.max)
            return refuse(row.name);
        row.number(options) = *value;
        return 0;
    }
    case action::signed_number: {
        const auto value = scan_i32(argument);
        // Fixed limits, because the row's max is unsigned and cannot express the -1.
        if (!value || *value < -1 || *value > 1)
            return refuse(row.name);
        options.params.lowdelay_sbr = *value;
        return 0;
    }
    case action::flag:
        row.number(options) = 1;
        return 0;
    case action::text:
        row.text(options) = argument;
        return 0;
    case action::fixed_tag:
        // An empty argument is skipped without an error, as with the key-value forms.
        if (*argument)
            options.tags.append({uint32_t(row.id), {}, argument});
        return 0;
    case action::tag:
    case action::tag_from_file:
    case action::long_tag:
        return add_key_value_tag(options.tags, row.what, argument);
    }
    return 0;
}

} // namespace

std::string usage_text()
{
    std::string text;
    for (std::string_view line : usage_lines) {
        // The "%s" is never used as a printf format: the line is recognised by its full text, so
        // it must read the same here and in usage_lines.
        if (line == "tamberlo %s")
            text.append("tamberlo ").append(TAMBERLO_VERSION);
        else
            text.append(line);
        text += '\n';
    }
    return text;
}

std::string version_text(const LIB_INFO& library)
{
    // An empty version string is reported as "unknown" instead of leaving the line blank.
    const char* library_version = library.versionStr[0] ? library.versionStr : "unknown";
    return std::string("tamberlo ") + TAMBERLO_VERSION + "\nlibfdk-aac " + library_version + '\n';
}

// Lists each spelling the parser accepts, with '\0' where an option has no short letter.
std::vector<option_spelling> option_spellings()
{
    std::vector<option_spelling> spellings;
    for (const option_row& row : option_rows) {
        // Short letters are plain ASCII; four-character codes are either far larger or, with the
        // top bit set, negative, so the range check tells them apart.
        const bool letter = row.id > 0 && row.id < 128;
        spellings.push_back({row.name, letter ? char(row.id) : '\0'});
    }
    // -o is missing from the table and is added by hand, with an empty long name.
    spellings.push_back({"", 'o'});
    return spellings;
}

// Returns 0 when options are ready, -1 after a message or the usage text, and
// OPTIONS_VERSION_SHOWN when only the version was wanted. Fields are not reset first, so each
// parse needs a fresh encode_options; after a failure the object may be partly filled.
int parse_options(int argc, char** argv, encode_options& options)
{
    // Set before the scan, so that "-a 0" can still switch it off.
    options.params.afterburner = 1;

    if (asks_for_version(argc, argv)) {
        const std::string text = version_text(encoder_lib_info());
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return OPTIONS_VERSION_SHOWN;
    }

    const char* input = nullptr;  // the first non-option argument
    optind = 0;  // full reinitialisation, so a process can parse more than once
    for (;;) {
        const int id = getopt_long(argc, argv, short_options, long_options.data(), nullptr);
        if (id == -1)
            break;
        if (id == NON_OPTION) {
            // The first input name counts, whereas for -o the last one does.
            if (!input)
                input = optarg;  // later names are ignored
            continue;
        }
        if (id == 'o') {
            options.output_filename = optarg;
            continue;
        }
        const option_row* row = find_row(id);
        if (!row) {  // unknown option or missing argument: getopt has said which
            print_usage();
            return -1;
        }
        if (apply_option(options, *row, optarg) < 0)
            return -1;
    }

    // Arguments after "--" are not handed back by getopt; optind is left at the first of them. A
    // name found earlier takes precedence.
    if (!input && optind < argc)
        input = argv[optind];  // after "--"
    if (!input) {
        print_usage();
        return -1;
    }
    // Zero means not given, so an explicit "-b 0" is refused too unless a VBR mode is set.
    if (options.params.bitrate == 0 && options.params.bitrate_mode == 0) {
        std::fputs("bitrate or bitrate-mode is mandatory\n", stderr);
        return -1;
    }
    // An output name that was not given compares unequal to "-", so the derived name is not
    // affected. The M4A writer works through a sink with seek and tell, which a pipe cannot serve.
    if (options.output_filename == "-" && options.params.transport_format == 0) {
        std::fputs("stdout streaming is not available on M4A output\n", stderr);
        return -1;
    }
    // 128 becomes 128000 and 9999 becomes 9999000, while 10000 is taken as bits per second
    // already. Zero is left alone for the VBR modes.
    if (options.params.bitrate > 0 && options.params.bitrate < 10000)
        options.params.bitrate *= 1000;  // small values are kilobits per second
    // The defaults are filled in only for raw input. An explicit 0 for channels or rate is
    // replaced as well, being no different from an absent option.
    if (options.is_raw) {
        if (options.raw_channels == 0)
            options.raw_channels = 2;
        if (options.raw_rate == 0)
            options.raw_rate = 44100;
        if (!options.raw_format)
            options.raw_format = "S16L";
    }
    // Set on each successful parse; encode() relies on this when it dereferences the name to
    // derive the output name.
    options.input_filename = input;
    return 0;
}
