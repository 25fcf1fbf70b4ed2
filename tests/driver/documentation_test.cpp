// The manual page and the bash completion against the option table and the
// help text, so that neither can drift from the parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.hpp"
#include "driver/version.hpp"
#include "support/process.hpp"

namespace {

using test_support::process_result;
using test_support::run_process;

const std::string MAN_PAGE = std::string(TAMBERLO_SOURCE_DIR) + "/doc/tamberlo.1";
const std::string COMPLETION = std::string(TAMBERLO_SOURCE_DIR) + "/doc/bash-completion/tamberlo";

// std::getline drops the newline and adds no empty line for a trailing one, while blank lines in
// the middle are kept: "a\n\nb\n" gives "a", "", "b". Empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The words of a rendered text: runs of letters, digits and hyphens, so
// "--raw" is not found inside "--raw-rate" nor "-b" inside "-b128".
std::set<std::string> words_of(const std::string& text)
{
    std::set<std::string> words;
    std::string word;
    // The added space ends the last word, which would otherwise be lost when the text stops on a
    // letter.
    for (char c : text + ' ') {
        // The cast keeps std::isalnum defined for bytes above 127, which are negative where char
        // is signed.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
            word += c;
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

// The short form needs a nonzero short_name and the long form a nonempty long_name. Callers test
// for these first, or know them from the help text; otherwise the result is a bare "--" or a
// hyphen followed by a NUL.
std::string spelled(const option_spelling& option, bool long_form)
{
    return long_form ? "--" + std::string(option.long_name) : std::string("-") + option.short_name;
}

// Runs the completion function on the words of a command line, the last one
// being completed, in the given directory; the candidates, one per line.
std::vector<std::string> complete(const std::vector<std::string>& words,
                                  const std::string& directory = TAMBERLO_TEST_TMP)
{
    // After the shift only the command line is left in "$@", so {"tamberlo", "--"} gives a
    // COMP_CWORD of 1, the index of the last word. Status 3 marks a failed cd or source and trips
    // the exit check below.
    const std::string script =
        "cd \"$1\" && source \"$2\" || exit 3\n"
        "shift 2\n"
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
        "_tamberlo\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // The two options keep a user's startup files out of the result. The "bash" after the script
    // becomes $0, so the directory is $1 and the completion file $2.
    std::vector<std::string> argv = {"bash", "--norc", "--noprofile", "-c", script, "bash", directory,
                                     COMPLETION};
    // Words travel as separate arguments and not as script text, so spaces need no quoting and an
    // empty last word survives.
    argv.insert(argv.end(), words.begin(), words.end());
    process_result r = run_process(argv);
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> candidates;
    // With an empty COMPREPLY, printf still prints one blank line; dropping it makes "no
    // candidates" an empty vector.
    for (const std::string& line : lines_of(r.out))
        if (!line.empty())
            candidates.push_back(line);
    // Callers compare with sorted lists and use binary_search, so the order matters. It is string
    // order: "129" comes before "2".
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

// The fixed values the help text lists under each option ("  2: MPEG-4 AAC
// LC", "  1-5: VBR"), by long option name.
std::map<std::string, std::vector<std::string>> help_value_sets()
{
    const std::regex option_line(R"(^ -\w, --([a-z-]+))");
    // The second number is optional: "  1-5: VBR" captures 1 and 5, "  2: MPEG-4 AAC LC" just 2.
    const std::regex value_line(R"(^ +(-?\d+)(?:-(\d+))?: )");
    std::map<std::string, std::vector<std::string>> sets;
    std::string current;
    for (const std::string& line : lines_of(usage_text())) {
        std::smatch m;
        if (std::regex_search(line, m, option_line)) {
            current = m[1];
        } else if (line.rfind(" -", 0) == 0 || line.empty()) {
            // A blank line or an option line of another shape ends the current option, so that
            // numbers further down are not credited to it.
            current.clear();
        } else if (!current.empty() && std::regex_search(line, m, value_line)) {
            const int first = std::stoi(m[1]);
            // A range is spelled out, 1-5 becoming "1" to "5", because the completion offers
            // single values.
            const int last = m[2].matched ? std::stoi(m[2]) : first;
            for (int v = first; v <= last; ++v)
                sets[current].push_back(std::to_string(v));
        }
    }
    // Sorted as strings, not numbers, to match the order that complete() returns.
    for (auto& [name, values] : sets)
        std::sort(values.begin(), values.end());
    return sets;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& w : words)
        text += w + ' ';
    return text;
}

} // namespace

TEST(ManPage, RendersWithoutWarnings)
{
    // -z suppresses the formatted output and -ww turns on all warnings, so an empty error stream
    // means a clean rendering.
    process_result r = run_process({"groff", "-ww", "-man", "-z", MAN_PAGE});
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.err, "");
}

TEST(ManPage, NamesEveryOptionAndTheVersion)
{
    // Wide lines and no hyphenation, so no option name is split.
    process_result r = run_process(
        {"groff", "-man", "-Tascii", "-P-cbou", "-rLL=400n", "-rHY=0", MAN_PAGE});
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    const std::set<std::string> words = words_of(r.out);
    for (const option_spelling& option : option_spellings()) {
        if (!option.long_name.empty()) {
            EXPECT_TRUE(words.count(spelled(option, true))) << spelled(option, true);
        }
        if (option.short_name) {
            EXPECT_TRUE(words.count(spelled(option, false))) << spelled(option, false);
        }
    }
    // This searches the raw text, because words_of() would split the phrase at the space and at
    // the dots of the version.
    EXPECT_NE(r.out.find(std::string("tamberlo ") + TAMBERLO_VERSION), std::string::npos);
}

TEST(Completion, OffersEveryOption)
{
    const std::vector<std::string> longs = complete({"tamberlo", "--"});
    const std::vector<std::string> all = complete({"tamberlo", "-"});
    std::vector<std::string> expected_longs;
    for (const option_spelling& option : option_spellings()) {
        if (!option.long_name.empty()) {
            expected_longs.push_back(spelled(option, true));
            EXPECT_TRUE(std::binary_search(all.begin(), all.end(), spelled(option, true)))
                << spelled(option, true);
        }
        if (option.short_name) {
            EXPECT_TRUE(std::binary_search(all.begin(), all.end(), spelled(option, false)))
                << spelled(option, false);
        }
    }
    std::sort(expected_longs.begin(), expected_longs.end());
    // Equality works both ways: a missing long option fails as well as an unknown one. The list
    // for "-" is only checked for containing each spelling.
    EXPECT_EQ(longs, expected_longs) << "completion offers options the parser does not know";

    EXPECT_EQ(complete({"tamberlo", "--moov"}), std::vector<std::string>{"--moov-before-mdat"});
    EXPECT_EQ(complete({"tamberlo", "--vers"}), std::vector<std::string>{"--version"});
}

// Every fixed value set of the help text, in each way an argument is given.
TEST(Completion, ValueSetsAreThoseOfTheHelpText)
{
    const auto sets = help_value_sets();
    const std::vector<std::string> expected_names = {"afterburner", "bitrate-mode", "gapless-mode",
                                                     "lowdelay-sbr", "profile", "sbr-ratio",
                                                     "transport-format"};
    std::vector<std::string> names;
    for (const auto& [name, values] : sets)
        names.push_back(name);
    // Without this check, a change in the layout of the help text could leave the sets empty and
    // the loop below would pass without testing anything. The map yields its names in alphabetical
    // order, so the expected list must keep it.
    ASSERT_EQ(names, expected_names) << "the help text no longer reads as this test expects";

    for (const option_spelling& option : option_spellings()) {
        const auto found = sets.find(std::string(option.long_name));
        if (found == sets.end())
            continue;
        const std::string long_form = spelled(option, true);
        // The short form can be used unchecked: help_value_sets() takes names only from lines that
        // show a letter beside the long name. In the last way the "=" is itself the word being
        // completed.
        const std::vector<std::vector<std::string>> ways = {
            {"tamberlo", spelled(option, false), ""},
            {"tamberlo", "-b", "128", long_form, ""},
            {"tamberlo", long_form, "=", ""},  // bash splits --name= at the '='
            {"tamberlo", long_form, "="},
        };
        for (const auto& words : ways) {
            SCOPED_TRACE(joined(words));
            EXPECT_EQ(complete(words), found->second);
        }
    }
    // Matching is by prefix, so "1" also brings up "10".
    EXPECT_EQ(complete({"tamberlo", "-f", "1"}), (std::vector<std::string>{"1", "10"}));
}

// Every raw format the completion offers is one the program accepts.
TEST(Completion, RawFormatsAreAccepted)
{
    const std::vector<std::string> formats = complete({"tamberlo", "--raw-format", ""});
    // A known format must be present, or an empty list would let the loop below pass without
    // running the program.
    ASSERT_TRUE(std::binary_search(formats.begin(), formats.end(), "S16L"));
    // These 32768 bytes are a whole number of samples for widths of 1, 2, 4 or 8 bytes; a 3-byte
    // width would leave 2 bytes over, and the run must still succeed.
    const std::string silence(8 * 4096, '\0');
    for (const std::string& format : formats) {
        SCOPED_TRACE(format);
        process_result r = test_support::run_tamberlo(
            {"-R", "--raw-format", format, "-S", "-b", "128", "-f", "2", "-o", "/dev/null", "-"},
            test_support::process_input::from_bytes(silence));
        EXPECT_TRUE(r.exited_with(0)) << r.err;
    }
}

TEST(Completion, FileNamesWhereAFileIsExpected)
{
    const std::filesystem::path dir = std::filesystem::path(TAMBERLO_TEST_TMP) / "completion";
    // The expected lists name everything in the directory, so leftovers of an earlier run would
    // show up as extra candidates.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "album");
    std::ofstream(dir / "song.flac") << "x";
    std::ofstream(dir / "tags.json") << "{}";

    const std::vector<std::string> everything = {"album", "song.flac", "tags.json"};
    struct file_case {
        std::vector<std::string> words;
        std::vector<std::string> expected;
    };
    // After "--" a word starting with "-" is no longer an option, and no file matches it here.
    // Free text and plain numbers, as for --title and -b, offer nothing, not even file names.
    const file_case cases[] = {
        {{"tamberlo", ""}, everything},
        {{"tamberlo", "-b", "128", "s"}, {"song.flac"}},
        {{"tamberlo", "-o", ""}, everything},
        {{"tamberlo", "--tag-from-json", "t"}, {"tags.json"}},
        {{"tamberlo", "--tag-from-json", "=", "t"}, {"tags.json"}},
        {{"tamberlo", "--tag-from-file", "covr", ":", "so"}, {"song.flac"}},
        {{"tamberlo", "--tag-from-file", "covr:so"}, {"covr:song.flac"}},  // ':' not a word break
        {{"tamberlo", "--", "-"}, {}},
        {{"tamberlo", "-p", ""}, {"129", "132", "156", "2", "23", "29", "39", "5"}},
        {{"tamberlo", "--title", ""}, {}},
        {{"tamberlo", "-b", ""}, {}},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(joined(c.words));
        EXPECT_EQ(complete(c.words, dir.string()), c.expected);
    }
    std::filesystem::remove_all(dir);
}
