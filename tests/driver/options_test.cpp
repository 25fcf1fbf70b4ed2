/*
 * Runs parse_options on made-up command lines and checks its results together: the status, the
 * filled encode_options and the text on each output stream. The path goes through parse(), which
 * builds an argv, captures both streams, calls the parser and returns a parse_result for the tests
 * to compare, often row by row from a table. Status 0 means ready to encode, OPTIONS_VERSION_SHOWN
 * ends a version request, and -1 covers both the help and a refusal, told apart by whether
 * standard output holds the help. usage_text and version_text are also called directly, so their
 * wording is checked apart from the parser. Nothing is encoded here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver/options.hpp"

namespace {

// The help text as the user must see it, one entry per line.
const std::vector<std::string> expected_help = {
    "tamberlo 0.6.2",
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

// Puts a line feed after every entry, the last one included, which is the form the parser must
// print.
std::string joined_help()
{
    std::string text;
    for (const std::string& line : expected_help)
        text += line + '\n';
    return text;
}

// One call of parse_options on a fresh record, with what it printed.
struct parse_result {
    // 0 to go on, -1 after help or a refusal, OPTIONS_VERSION_SHOWN after the version text.
    int status = 0;
    // Default-constructed for every call, so a value seen by one test cannot come from an earlier
    // parse.
    encode_options options;
    std::string out;
    std::string err;
};

// Takes the arguments without the program name, which it adds itself as argv[0]. Its strings and
// argv are gone on return, while the tests go on reading the options in the result.
parse_result parse(const std::vector<std::string>& args)
{
    std::vector<std::string> storage{"tamberlo"};
    storage.insert(storage.end(), args.begin(), args.end());
    // Pointers are taken only once storage is complete: a later insertion could move the strings
    // and leave argv dangling. They are char* because argv is writable by convention.
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    // argv ends with a null pointer as it does in main, and argc, taken from storage, does not
    // count it.
    argv.push_back(nullptr);

    parse_result r;
    // Both captures must start before the call and be collected after it; otherwise the parser's
    // text would go to the test log and the result would look silent.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = parse_options(int(storage.size()), argv.data(), r.options);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

using entry = std::tuple<uint32_t, std::string, std::string>;  // code, name, data

// Turns the list into plain tuples that compare with ==, so one EXPECT_EQ checks number, order,
// code, name and data, and gtest can print both sides.
std::vector<entry> entries_of(const tag_list& list)
{
    std::vector<entry> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        tag_entry e = list[i];
        out.emplace_back(e.fourcc, std::string(e.name), std::string(e.data));
    }
    return out;
}

// Used only to label a failing row. Each argument is followed by a space, so an empty one shows as
// a double space.
std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args)
        text += a + ' ';
    return text;
}

// The process id keeps test processes that run at the same time from overwriting each other's
// files. Within one process the name alone tells files apart, so tests must not share one.
std::string temp_path(const std::string& name)
{
    return std::string(TAMBERLO_TEST_TMP) + "/options_" + std::to_string(getpid()) + "_" + name;
}

// Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
// statement, so the file is complete when the path is returned.
std::string write_temp(const std::string& name, const std::string& bytes)
{
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The key holds the single byte 0xA9, not the two-byte UTF-8 form a terminal would send. No split
// literal is needed here, because n is not a hex digit.
constexpr uint32_t TITLE = fourcc("\xA9nam");

} // namespace

TEST(HelpText, MatchesEveryLine)
{
    // Guards the table itself: a forgotten comma would join two neighbouring literals into one
    // entry without any compiler error, and the count would drop.
    ASSERT_EQ(expected_help.size(), 96u);
    const std::string text = usage_text();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each pass takes the text up to the next line feed and moves start past it. When none is
    // left, start points behind the last line feed, which the next check uses to prove that
    // nothing follows it.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "text after the last line feed";
    // Fatal, because the loop below indexes both vectors with the same counter.
    ASSERT_EQ(lines.size(), expected_help.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], expected_help[i]) << "line " << i + 1;
}

// Everything that shows the help instead of running: on standard output,
// status -1. The scanner's own complaint, if any, is on standard error.
TEST(HelpText, ShownForHelpUnknownOptionMissingArgumentAndNoInput)
{
    struct help_case {
        const char* what;
        std::vector<std::string> args;
        // True where the option scanner itself rejects the word; a plain request for help or a
        // missing input name leaves standard error empty.
        bool scanner_complains;
    };
    // Prefixes are the subtle rows. --hel fits only --help, so it is accepted, while --he also
    // fits --header-period, and --raw- fits the channels, rate and format options, so both are
    // ambiguous. An option that needs an argument stands last in its row, as any word after it
    // would be taken as that argument.
    const help_case cases[] = {
        {"-h", {"-h", "in.wav"}, false},
        {"--help", {"--help", "-b", "128", "in.wav"}, false},
        {"abbreviated --hel", {"--hel", "in.wav"}, false},
        {"no input name", {"-b", "128"}, false},
        {"nothing at all", {}, false},
        {"unknown short option", {"-x", "in.wav"}, true},
        {"unknown long option", {"--bogus", "in.wav"}, true},
        {"ambiguous prefix", {"--raw-", "1", "in.wav"}, true},
        {"ambiguous --he", {"--he", "1", "in.wav"}, true},
        {"missing argument", {"in.wav", "-b"}, true},
        {"missing long argument", {"in.wav", "--title"}, true},
        {"argument to a flag", {"--silent=1", "in.wav"}, true},
    };
    for (const help_case& c : cases) {
        SCOPED_TRACE(c.what);
        parse_result r = parse(c.args);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.out, joined_help());
        // Only the presence of a message is checked, since its wording belongs to the scanner and
        // not to the program.
        EXPECT_EQ(!r.err.empty(), c.scanner_complains) << r.err;
    }
}

// --version answers wherever it stands among the options, before anything
// else on the line can refuse the run or show the help.
TEST(VersionOption, PrintedWhereverItStands)
{
    struct version_case {
        const char* what;
        std::vector<std::string> args;
    };
    // Several rows hold something that would otherwise print or refuse: -m 9 is out of range, -x
    // is unknown, and the missing cover file would give a warning. The version must win over them
    // even when it comes later, so it has to be found before any option is acted on.
    const version_case cases[] = {
        {"alone", {"--version"}},
        {"after a full command", {"-b", "128", "-o", "out.m4a", "in.wav", "--version"}},
        {"before the input", {"--version", "in.wav"}},
        {"abbreviated", {"--vers"}},
        {"with --help", {"-h", "--version"}},
        {"after a refused value", {"-m", "9", "--version"}},
        {"after an unknown option", {"-x", "--version"}},
        {"twice, among short options", {"-S", "--version", "-C", "--version"}},
        {"with a tag file that does not exist", {"--tag-from-file", "covr:/nonexistent/x", "--version"}},
    };
    // Built from the linked library, so the test does not depend on which release is installed.
    // The fixed wording is checked in TextNamesProgramAndLibrary.
    const std::string expected = version_text(encoder_lib_info());
    for (const version_case& c : cases) {
        SCOPED_TRACE(c.what);
        parse_result r = parse(c.args);
        EXPECT_EQ(r.status, OPTIONS_VERSION_SHOWN);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");  // no scanner complaint, no warning, no refusal
    }
}

// Where the word is an argument or the input name, the line means what it
// always meant.
TEST(VersionOption, NotAnOptionWhereItIsAnArgument)
{
    // An option that needs an argument takes the next word whatever it looks like, so a search for
    // --version has to know which options take one.
    parse_result output = parse({"-b", "128", "-o", "--version", "in.wav"});
    ASSERT_EQ(output.status, 0) << output.err;
    EXPECT_EQ(output.options.output_filename, "--version");
    EXPECT_EQ(output.out, "");

    parse_result title = parse({"-b", "128", "--title", "--version", "in.wav"});
    ASSERT_EQ(title.status, 0) << title.err;
    EXPECT_EQ(entries_of(title.options.tags), (std::vector<entry>{{TITLE, "", "--version"}}));

    // After -- every word is an operand, even one spelled like an option.
    parse_result input = parse({"-b", "128", "--", "--version"});
    ASSERT_EQ(input.status, 0) << input.err;
    EXPECT_EQ(input.options.input_filename, "--version");

    // With a value attached it is a scanner error like any other flag given an argument: the help
    // appears and no version text.
    parse_result with_value = parse({"--version=1", "in.wav"});
    EXPECT_EQ(with_value.status, -1);
    EXPECT_EQ(with_value.out, joined_help());
    EXPECT_NE(with_value.err, "");  // the scanner says it takes no argument
}

TEST(VersionOption, TextNamesProgramAndLibrary)
{
    // Value-initialised, so the version string starts out empty; snprintf then fills it within the
    // size of the array.
    LIB_INFO library{};
    std::snprintf(library.versionStr, sizeof library.versionStr, "%s", "4.0.1");
    EXPECT_EQ(version_text(library), "tamberlo 0.6.2\nlibfdk-aac 4.0.1\n");
    // An empty version string becomes the word unknown, so the line is never left without a value.
    EXPECT_EQ(version_text(LIB_INFO{}), "tamberlo 0.6.2\nlibfdk-aac unknown\n");

    // The library linked here reports its encoder module.
    const std::string linked = version_text(encoder_lib_info());
    // A prefix test: rfind from position 0 can match only at the start, and the version number
    // after it is left open.
    EXPECT_EQ(linked.rfind("tamberlo 0.6.2\nlibfdk-aac ", 0), 0u) << linked;
    EXPECT_EQ(linked.find("unknown"), std::string::npos) << linked;
}

// Refusals share status -1 with the help, so the streams carry the difference: exactly one message
// on standard error and nothing on standard output.
TEST(Refusals, OneLineOnStandardErrorAndNoHelp)
{
    struct refusal {
        std::vector<std::string> args;
        const char* message;
    };
    // Some rows sit at a limit. 4294967296 is 2^32, one more than 32 bits hold, and the 23-digit
    // number overflows 64 bits as well. For -L, 4294967295 must not wrap round to the valid -1. A
    // bitrate of 0 with mode 0 counts as neither given. The key rows need three or four bytes: the
    // UTF-8 sign before "name" counts as one byte, which makes five. "co:/nonexistent/x" must fail
    // on its key before the file is looked for, or a warning would appear instead.
    const refusal cases[] = {
        {{"-p", "abc", "in"}, "invalid arg for profile\n"},
        {{"--profile", "", "in"}, "invalid arg for profile\n"},
        {{"-b", "k128", "in"}, "invalid arg for bitrate\n"},
        {{"-b", "-", "in"}, "invalid arg for bitrate\n"},
        {{"-b", "4294967296", "in"}, "invalid arg for bitrate\n"},
        {{"-b", "99999999999999999999999", "in"}, "invalid arg for bitrate\n"},
        {{"-m", "6", "in"}, "invalid arg for bitrate-mode\n"},
        {{"-m", "-1", "in"}, "invalid arg for bitrate-mode\n"},
        {{"--bitrate-mode=x", "in"}, "invalid arg for bitrate-mode\n"},
        {{"-w", "wide", "in"}, "invalid arg for bandwidth\n"},
        {{"-a", "2", "in"}, "invalid arg for afterburner\n"},
        {{"-a", "-1", "in"}, "invalid arg for afterburner\n"},
        {{"-L", "2", "in"}, "invalid arg for lowdelay-sbr\n"},
        {{"-L", "-2", "in"}, "invalid arg for lowdelay-sbr\n"},
        {{"--lowdelay-sbr", "x", "in"}, "invalid arg for lowdelay-sbr\n"},
        {{"-L", "4294967295", "in"}, "invalid arg for lowdelay-sbr\n"},
        {{"-s", "3", "in"}, "invalid arg for sbr-ratio\n"},
        {{"-s", "-1", "in"}, "invalid arg for sbr-ratio\n"},
        {{"-f", "adts", "in"}, "invalid arg for transport-format\n"},
        {{"-P", "?", "in"}, "invalid arg for header-period\n"},
        {{"-G", "3", "in"}, "invalid arg for gapless-mode\n"},
        {{"-G", "-1", "in"}, "invalid arg for gapless-mode\n"},
        {{"--raw-channels", "two", "in"}, "invalid arg for raw-channels\n"},
        {{"--raw-rate", "fast", "in"}, "invalid arg for raw-rate\n"},
        {{"in"}, "bitrate or bitrate-mode is mandatory\n"},
        {{"-b", "0", "-m", "0", "in"}, "bitrate or bitrate-mode is mandatory\n"},
        {{"-b", "128", "-o", "-", "in"}, "stdout streaming is not available on M4A output\n"},
        {{"-b", "128", "-o-", "-f0", "in"}, "stdout streaming is not available on M4A output\n"},
        {{"--tag", "nam", "in"}, "invalid arg for tag\n"},
        {{"--tag", "ab:x", "in"}, "invalid arg for tag\n"},
        {{"--tag", "abcde:x", "in"}, "invalid arg for tag\n"},
        {{"--tag", ":x", "in"}, "invalid arg for tag\n"},
        {{"--tag", "ab:", "in"}, "invalid arg for tag\n"},  // the key is checked first
        {{"--tag", "\xC2\xA9name:x", "in"}, "invalid arg for tag\n"},
        {{"--tag-from-file", "covr", "in"}, "invalid arg for tag\n"},
        {{"--tag-from-file", "co:/nonexistent/x", "in"}, "invalid arg for tag\n"},
        {{"--long-tag", "nocolon", "in"}, "invalid arg for tag\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(joined(c.args));
        parse_result r = parse(c.args);
        EXPECT_EQ(r.status, -1);
        // The whole text is compared, so a second message or a warning before the refusal fails
        // the row.
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

// Options after the refused one must leave no trace: -S stays 0 and the title is not added, which
// shows that parsing ended at -m 9 and did not collect errors.
TEST(Refusals, StopTheScanAtTheFirstBadOption)
{
    parse_result r = parse({"-m", "9", "--title", "late", "-S", "in"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "invalid arg for bitrate-mode\n");
    EXPECT_EQ(r.options.silent, 0u);
    EXPECT_TRUE(r.options.tags.empty());
}

// Accepted numeric arguments and where they land.
TEST(Numbers, ScanAndKilobitRule)
{
    using field = int64_t (*)(const encode_options&);
    // One row: the arguments, a getter for the field they should set, and its value.
    struct number_case {
        std::vector<std::string> args;
        // Lambdas without captures convert to this plain function pointer. The common int64_t
        // result keeps an unsigned 4294967295 apart from a signed -1, and the table expects both.
        field get;
        int64_t expected;
    };
    const field bitrate = [](const encode_options& o) -> int64_t { return o.params.bitrate; };
    const field mode = [](const encode_options& o) -> int64_t { return o.params.bitrate_mode; };
    const field profile = [](const encode_options& o) -> int64_t { return o.params.profile; };
    const field lowdelay = [](const encode_options& o) -> int64_t { return o.params.lowdelay_sbr; };
    // A bitrate below 10000 is taken as kilobits: 9999 becomes 9999000, while 10000 stays 10000.
    // Scanning stops at the first character that is not a digit, so 128k reads as 128 and gives
    // 128000. -b -1 wraps to 4294967295, which is over the limit and is not multiplied. Rows that
    // test another field carry -m 1 or a bitrate, because a command line without either is
    // refused.
    const number_case cases[] = {
        {{"-b", "128", "in"}, bitrate, 128000},
        {{"-b", "1", "in"}, bitrate, 1000},
        {{"-b", "9999", "in"}, bitrate, 9999000},
        {{"-b", "10000", "in"}, bitrate, 10000},
        {{"-b", "320000", "in"}, bitrate, 320000},
        {{"-b", "128k", "in"}, bitrate, 128000},
        {{"-b", "  64", "in"}, bitrate, 64000},
        {{"-b", "+96", "in"}, bitrate, 96000},
        {{"-b128", "in"}, bitrate, 128000},
        {{"--bitrate=128", "in"}, bitrate, 128000},
        {{"--bitrate", "128", "in"}, bitrate, 128000},  // exact name beats bitrate-mode
        {{"--bandw", "8000", "-b", "1", "in"}, bitrate, 1000},
        {{"-b", "4294967295", "in"}, bitrate, 4294967295},
        {{"-b", "-1", "in"}, bitrate, 4294967295},    // unsigned scan wraps
        {{"-b", "64", "-b", "96", "in"}, bitrate, 96000},  // the later one wins
        {{"-m", "3", "in"}, mode, 3},
        {{"-m", "5", "in"}, mode, 5},
        {{"--bitrate-m", "4", "in"}, mode, 4},
        {{"-b", "0", "-m", "1", "in"}, bitrate, 0},
        {{"-m", "1", "--profile", "5x", "in"}, profile, 5},
        {{"-m", "1", "-p", "-1", "in"}, profile, 4294967295},
        {{"-m", "1", "-L", "-1", "in"}, lowdelay, -1},
        {{"-m", "1", "-L-1", "in"}, lowdelay, -1},
        {{"-m", "1", "--lowdelay-sbr", "-1", "in"}, lowdelay, -1},
        {{"-m", "1", "--lowdelay-sbr=1", "in"}, lowdelay, 1},
        {{"-m", "1", "-L", "+1", "in"}, lowdelay, 1},
        {{"-m", "1", "-L", "0", "in"}, lowdelay, 0},
        {{"-m", "1", "-a", "0", "in"}, [](const encode_options& o) -> int64_t { return o.params.afterburner; }, 0},
        {{"-m", "1", "in"}, [](const encode_options& o) -> int64_t { return o.params.afterburner; }, 1},
        {{"-m", "1", "-s", "2", "in"}, [](const encode_options& o) -> int64_t { return o.params.sbr_ratio; }, 2},
        {{"-m", "1", "-w", "16000", "in"}, [](const encode_options& o) -> int64_t { return o.params.bandwidth; }, 16000},
        {{"-m", "1", "-f", "2", "in"}, [](const encode_options& o) -> int64_t { return o.params.transport_format; }, 2},
        {{"-m", "1", "-P", "10", "in"}, [](const encode_options& o) -> int64_t { return o.params.header_period; }, 10},
        {{"-m", "1", "-G", "2", "in"}, [](const encode_options& o) -> int64_t { return o.gapless_mode; }, 2},
        {{"-m", "1", "--gapless-mode", "1", "in"}, [](const encode_options& o) -> int64_t { return o.gapless_mode; }, 1},
        {{"-m", "1", "--raw-channels", "6", "in"}, [](const encode_options& o) -> int64_t { return o.raw_channels; }, 6},
        {{"-m", "1", "--raw-rate", "48000", "in"}, [](const encode_options& o) -> int64_t { return o.raw_rate; }, 48000},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        parse_result r = parse(c.args);
        // Stops at the first failing row: after a refusal the fields may be only partly filled,
        // and comparing them would mislead.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(c.get(r.options), c.expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
    }
}

TEST(Switches, FlagsNamesAndDefaults)
{
    // The shortest accepted command line, so every other field shows its default.
    parse_result plain = parse({"-b", "128", "in.wav"});
    ASSERT_EQ(plain.status, 0);
    const encode_options& d = plain.options;
    EXPECT_EQ(d.input_filename, "in.wav");
    // An absent name is distinct from an empty one; the parser leaves the output name unset and
    // does not derive one from the input.
    EXPECT_FALSE(d.output_filename);
    EXPECT_EQ(d.params.afterburner, 1u);
    // One sum checks six flags at once: it is 0 only when none of them is set.
    EXPECT_EQ(d.params.adts_crc_check + d.include_sbr_delay + d.ignore_length + d.silent +
                  d.moov_before_mdat + d.is_raw,
              0u);
    // The help names 2 channels and 44100 Hz as defaults, but they are filled in only for raw
    // input; see RawInputDefaults.
    EXPECT_EQ(d.raw_channels, 0u);
    EXPECT_EQ(d.raw_rate, 0u);
    EXPECT_FALSE(d.raw_format);
    EXPECT_FALSE(d.json_tag_path);

    // Options stand on both sides of the input name, so this also checks that the scan goes on
    // after the first operand.
    parse_result all = parse({"-C", "--include-sbr-delay", "-I", "in.wav", "-S", "--moov-before-mdat",
                              "-o", "out.m4a", "--tag-from-json", "t.json?a.b", "-b", "128"});
    ASSERT_EQ(all.status, 0) << all.err;
    const encode_options& o = all.options;
    EXPECT_EQ(o.params.adts_crc_check, 1u);
    EXPECT_EQ(o.include_sbr_delay, 1u);
    EXPECT_EQ(o.ignore_length, 1u);
    EXPECT_EQ(o.silent, 1u);
    EXPECT_EQ(o.moov_before_mdat, 1u);
    EXPECT_EQ(o.output_filename, "out.m4a");
    // The path and the dotted part after ? are still one string here; the parser does not split
    // them or open the file.
    EXPECT_EQ(o.json_tag_path, "t.json?a.b");
    EXPECT_EQ(o.input_filename, "in.wav");
    EXPECT_EQ(o.is_raw, 0u);

    // In a cluster the flags are read one letter at a time until b, which needs an argument and
    // takes the rest of the word: 64, then times 1000.
    parse_result cluster = parse({"-CISb64", "in.wav"});
    ASSERT_EQ(cluster.status, 0) << cluster.err;
    EXPECT_EQ(cluster.options.params.adts_crc_check + cluster.options.ignore_length +
                  cluster.options.silent,
              3u);
    EXPECT_EQ(cluster.options.params.bitrate, 64000u);
}

TEST(Switches, InputNames)
{
    // The first operand is the input; further ones are ignored without a message.
    parse_result two = parse({"-b", "128", "first.wav", "second.wav"});
    ASSERT_EQ(two.status, 0);
    EXPECT_EQ(two.options.input_filename, "first.wav");

    // After -- the word is a file name, so the silent flag must also stay off.
    parse_result dash = parse({"-b", "128", "--", "-S"});
    ASSERT_EQ(dash.status, 0);
    EXPECT_EQ(dash.options.input_filename, "-S");
    EXPECT_EQ(dash.options.silent, 0u);

    // A lone dash is an operand and not an option; it is kept as it is, to mean standard input.
    parse_result stdin_input = parse({"-b", "128", "-"});
    ASSERT_EQ(stdin_input.status, 0);
    EXPECT_EQ(stdin_input.options.input_filename, "-");
}

// The environment must not change how the command line reads: with
// POSIXLY_CORRECT set, the input name may still come before the options.
TEST(Switches, InputNameAnywhereWhateverTheEnvironment)
{
    struct order_case {
        std::vector<std::string> args;
        const char* input;
        uint32_t silent;
    };
    // The second row puts an option behind two operands, and the third places an option-like word
    // behind --. In the last row the operand before -- comes first and wins, so -S is neither the
    // input nor a flag.
    const order_case cases[] = {
        {{"in.wav", "-b", "128", "-S"}, "in.wav", 1},
        {{"-b", "128", "in.wav", "second.wav", "-S"}, "in.wav", 1},
        {{"-b", "128", "--", "-S", "x"}, "-S", 0},
        {{"-b", "128", "-", "--", "-S"}, "-", 0},
    };
    // The plain pass has to come first, because once the variable is set it stays set for the rest
    // of the loop. getopt traditionally reads it and then stops at the first operand, which would
    // lose the -S after in.wav.
    for (bool posix : {false, true}) {
        if (posix)
            setenv("POSIXLY_CORRECT", "1", 1);
        for (const order_case& c : cases) {
            SCOPED_TRACE(joined(c.args) + (posix ? "with POSIXLY_CORRECT" : ""));
            parse_result r = parse(c.args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.options.input_filename, c.input);
            EXPECT_EQ(r.options.params.bitrate, 128000u);
            EXPECT_EQ(r.options.silent, c.silent);
        }
        // -- alone supplies no operand, so this counts as a missing input name and shows the help.
        parse_result none = parse({"-b", "128", "--"});
        EXPECT_EQ(none.status, -1);
        EXPECT_EQ(none.out, joined_help());
    }
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("POSIXLY_CORRECT");
}

TEST(Switches, StandardOutputNeedsATransportStream)
{
    // Format 2 is a stream that can be written in order, so - is accepted here; the same name with
    // the default M4A output is among the refusals.
    parse_result adts = parse({"-b", "128", "-f", "2", "-o", "-", "in.wav"});
    ASSERT_EQ(adts.status, 0) << adts.err;
    EXPECT_EQ(adts.options.output_filename, "-");

    // Only the exact name - means standard output. This one merely begins with a dash and is an
    // ordinary M4A file.
    parse_result named = parse({"-b", "128", "-o", "-.m4a", "in.wav"});
    EXPECT_EQ(named.status, 0) << named.err;
}

TEST(Switches, RawInputDefaults)
{
    // With -R and nothing else, all three parts of the description get their defaults.
    parse_result plain = parse({"-R", "-b", "128", "in.pcm"});
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.options.is_raw, 1u);
    EXPECT_EQ(plain.options.raw_channels, 2u);
    EXPECT_EQ(plain.options.raw_rate, 44100u);
    EXPECT_EQ(plain.options.raw_format, "S16L");

    // Given values replace the defaults, and the format keeps the case it was typed in; parsing
    // the text is left to later code.
    parse_result given = parse({"--raw", "--raw-channels", "1", "--raw-rate", "8000",
                                "--raw-format", "f32b", "-b", "128", "in.pcm"});
    ASSERT_EQ(given.status, 0);
    EXPECT_EQ(given.options.raw_channels, 1u);
    EXPECT_EQ(given.options.raw_rate, 8000u);
    EXPECT_EQ(given.options.raw_format, "f32b");

    // Without --raw the description stays as given: nothing is filled in.
    parse_result not_raw = parse({"--raw-rate", "8000", "-b", "128", "in.wav"});
    ASSERT_EQ(not_raw.status, 0);
    EXPECT_EQ(not_raw.options.raw_channels, 0u);
    EXPECT_FALSE(not_raw.options.raw_format);
}

// A parse that ended inside a cluster of short options must not leak its
// scanner state into the next one.
TEST(Switches, EveryParseStartsAfresh)
{
    // Parsing ends at h with the S of the same word still unread. A scanner that keeps its
    // position in static storage, as getopt does, would go on from there in the next call and
    // switch silent on.
    parse_result first = parse({"-hS", "in.wav"});
    EXPECT_EQ(first.status, -1);
    parse_result second = parse({"-b", "128", "in.wav"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.options.silent, 0u);
    EXPECT_EQ(second.options.params.bitrate, 128000u);
}

TEST(TagOptions, EntriesInCommandLineOrder)
{
    // One row: a label, the tagging options alone, and the full list of entries they must give, in
    // order.
    struct tag_case {
        const char* what;
        std::vector<std::string> args;
        std::vector<entry> expected;
    };
    // A three-letter key gets the 0xA9 byte in front, and the UTF-8 pair C2 A9 is folded into that
    // byte, so nam, its UTF-8 form and --title all give the same code. Only the first colon
    // separates: "xid :a:b:c" has the four-byte key "xid " with its space, and the value a:b:c. A
    // long tag may have an empty name, but an entry with an empty value is dropped. Track, disk
    // and tempo stay as typed, even when they are not numbers.
    const tag_case cases[] = {
        {"every fixed-code option",
         {"--title", "T", "--artist", "Ar", "--album", "Al", "--genre", "G", "--date", "2001",
          "--composer", "C", "--grouping", "Gr", "--comment", "Co", "--album-artist", "AA",
          "--track", "3/12", "--disk", "1/2", "--tempo", "120"},
         {{TITLE, "", "T"},
          {fourcc("\xA9" "ART"), "", "Ar"},
          {fourcc("\xA9" "alb"), "", "Al"},
          {fourcc("\xA9" "gen"), "", "G"},
          {fourcc("\xA9" "day"), "", "2001"},
          {fourcc("\xA9" "wrt"), "", "C"},
          {fourcc("\xA9" "grp"), "", "Gr"},
          {fourcc("\xA9" "cmt"), "", "Co"},
          {fourcc("aART"), "", "AA"},
          {fourcc("trkn"), "", "3/12"},
          {fourcc("disk"), "", "1/2"},
          {fourcc("tmpo"), "", "120"}}},
        {"empty values are ignored",
         {"--title", "", "--tag", "nam:", "--long-tag", "name:", "--long-tag", ":", "--artist=",
          "--album", "kept"},
         {{fourcc("\xA9" "alb"), "", "kept"}}},
        {"three ways to a title",
         {"--tag", "nam:Foo", "--tag", "\xC2\xA9nam:Foo", "--title", "Foo"},
         {{TITLE, "", "Foo"}, {TITLE, "", "Foo"}, {TITLE, "", "Foo"}}},
        {"four-byte keys, later colons belong to the value",
         {"--tag", "cpil:1", "--tag", "xid :a:b:c", "--tag", "----:v"},
         {{fourcc("cpil"), "", "1"}, {fourcc("xid "), "", "a:b:c"}, {TAG_FREEFORM, "", "v"}}},
        {"a raw 0xA9 byte key",
         {"--tag", "\xA9too:enc"},
         {{fourcc("\xA9too"), "", "enc"}}},
        {"long tags keep their names",
         {"--long-tag", "a:b:c", "--long-tag", ":x", "--long-tag", "Very Long Name:v"},
         {{TAG_FREEFORM, "a", "b:c"}, {TAG_FREEFORM, "", "x"}, {TAG_FREEFORM, "Very Long Name", "v"}}},
        {"numbers stay text",
         {"--track", "x", "--tempo", "fast", "--disk", "/"},
         {{fourcc("trkn"), "", "x"}, {fourcc("tmpo"), "", "fast"}, {fourcc("disk"), "", "/"}}},
        {"repeats add entries",
         {"--title", "one", "--title", "two"},
         {{TITLE, "", "one"}, {TITLE, "", "two"}}},
        {"abbreviated names", {"--tit", "t", "--album-", "aa"},
         {{TITLE, "", "t"}, {fourcc("aART"), "", "aa"}}},
    };
    for (const tag_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, because the table is const. The bitrate and input name are appended here so that
        // the rows can hold only tagging options.
        std::vector<std::string> args(c.args);
        args.insert(args.end(), {"-b", "128", "in.wav"});
        parse_result r = parse(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Equality of the whole list also catches an extra entry or a changed order, for instance
        // if repeated titles were merged.
        EXPECT_EQ(entries_of(r.options.tags), c.expected);
    }
}

TEST(TagOptions, ValuesFromFiles)
{
    // The length is given because the data holds zero bytes: without it the string would end after
    // the fourth byte. The count is 4 + 2 + 4 + 4 + 3 = 17.
    const std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\0\0end", 17);
    const std::string cover = write_temp("cover.jpg", jpeg);
    const std::string empty = write_temp("empty.txt", "");
    const std::string text = write_temp("lyrics.txt", "line one\nline two\n");

    // The empty file comes last on purpose: it still gives an entry, unlike an empty value typed
    // on the command line, which is dropped.
    parse_result r = parse({"--tag-from-file", "covr:" + cover, "--tag-from-file", "\xC2\xA9lyr:" + text,
                            "--tag-from-file", "desc:" + empty, "-b", "128", "in.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<entry> expected = {
        {fourcc("covr"), "", jpeg},
        {fourcc("\xA9lyr"), "", "line one\nline two\n"},
        {fourcc("desc"), "", ""},
    };
    EXPECT_EQ(entries_of(r.options.tags), expected);
    ASSERT_EQ(r.options.tags.size(), 3u);
    EXPECT_EQ(r.options.tags[0].data.size(), 17u);
    // Index 17 is one past the data. A zero must be readable there, so the stored bytes are
    // followed by a terminator that the size does not count.
    EXPECT_EQ(r.options.tags[0].data.data()[17], '\0');
    for (const std::string& path : {cover, empty, text})
        std::remove(path.c_str());
}

TEST(TagOptions, UnreadableFilesWarnAndParsingGoesOn)
{
    const std::string missing = temp_path("does_not_exist");
    // 5242880 is 5 * 1024 * 1024, the largest size accepted. This file and the next, one byte
    // longer, check both sides of the limit.
    const std::string exact = write_temp("exact", std::string(5242880, 'x'));
    const std::string over = write_temp("over", std::string(5242881, 'x'));
    const std::string dir = temp_path("some-dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

    // Four arguments that cannot be read and one that can, with a title at the end to show that
    // parsing carries on after the warnings. "ldes:" has a valid key and an empty file name, so it
    // fails at opening and not at the key check.
    parse_result r = parse({"--tag-from-file", "desc:" + missing, "--tag-from-file", "ldes:",
                            "--tag-from-file", "ldes:" + over, "--tag-from-file", "nam:" + dir,
                            "--tag-from-file", "cprt:" + exact, "--title", "after", "-b", "128",
                            "in.wav"});
    // Removed before the first fatal assertion, so a failure does not leave a directory that would
    // make mkdir fail later.
    rmdir(dir.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    // Warnings follow the command line's order. The second names an empty path, which leaves
    // nothing between its two colons.
    EXPECT_EQ(r.err, "WARNING: " + missing + ": No such file or directory\n"
                     "WARNING: : No such file or directory\n"
                     "WARNING: " + over + ": size too large\n"
                     "WARNING: " + dir + ": Is a directory\n");
    // The unreadable files add no entry, not even an empty one; what remains is the file at the
    // limit and then the title.
    ASSERT_EQ(r.options.tags.size(), 2u);
    EXPECT_EQ(r.options.tags[0].fourcc, fourcc("cprt"));
    EXPECT_EQ(r.options.tags[0].data.size(), 5242880u);
    EXPECT_EQ(r.options.tags[1].data, "after");
    std::remove(exact.c_str());
    std::remove(over.c_str());
}
