/*
 * Checks which tags a JSON document turns into and what is printed when it cannot be used. Each
 * table case goes into a temporary file, is imported into a fresh writer on a null sink, and is
 * then compared by its items and by the exact text on standard error. A second test does the same
 * for paths that cannot be read as files. The build has to define TAMBERLO_TEST_TMP as an existing
 * directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mp4/m4a_writer.hpp"
#include "tags/json_import.hpp"
#include "tags/tag_list.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// Holds just the parts of a writer item that the tests compare; the defaulted equality covers all
// three.
struct item_view {
    uint32_t code;
    uint32_t data_type;
    bytes value;
    bool operator==(const item_view&) const = default;
};

// Lets GoogleTest print a readable item when a comparison fails. It has to be in the same
// namespace as item_view to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const item_view& item)
{
    // The base set by std::hex sticks to the stream, so std::dec is needed before the type.
    os << std::hex << item.code << " type " << std::dec << item.data_type << " [";
    // The cast to int makes a byte print as a number; uint8_t would print as a character.
    for (uint8_t b : item.value)
        os << ' ' << std::hex << int(b);
    return os << " ]";
}

// Expects a value with data type 1 whose bytes are exactly the characters, with no terminating
// zero.
item_view text(uint32_t code, std::string_view value)
{
    return {code, 1, bytes(value.begin(), value.end())};
}

// The process id keeps test processes that run at the same time from using each other's files.
std::string temp_path(const std::string& name)
{
    return std::string(TAMBERLO_TEST_TMP) + "/json_" + std::to_string(getpid()) + "_" + name;
}

// The first byte, 0xA9, is outside ASCII, so these four codes are spelled in hex; the other three
// bytes are plain letters, here "nam".
constexpr uint32_t NAM = 0xA96E616D;
constexpr uint32_t ART = 0xA9415254;
constexpr uint32_t DAY = 0xA9646179;
constexpr uint32_t GEN = 0xA967656E;
constexpr uint32_t TRKN = fourcc("trkn");
constexpr uint32_t DISK = fourcc("disk");

struct json_case {
    const char* what;
    // A std::string rather than a C string, because one document holds zero bytes in its middle.
    std::string document;
    std::string path;  // appended to the file name as it stands, '?' included
    std::vector<item_view> expected;
    std::string warning;
};

// Expected items are listed in the order the writer must hold them. An empty list with an empty
// warning means the input is passed over silently. Track values put the number in bytes 2 and 3
// and the total in bytes 4 and 5, so "3/12" gives 0 0 0 3 0 12 0 0; disc values have the same
// start but end after six bytes. A repeated tag leaves one item with the later value, as the
// recordeddate and year case shows.
const json_case json_cases[] = {
    {"title with split track numbers",
     R"({"Title": "X", "Track Number": "3", "TrackTotal": 12})", "",
     {text(NAM, "X"), {TRKN, 0, {0, 0, 0, 3, 0, 12, 0, 0}}}, ""},
    {"a later total wins", R"({"track": "3/12", "tracktotal": "10"})", "",
     {{TRKN, 0, {0, 0, 0, 3, 0, 10, 0, 0}}}, ""},
    {"a later pair wins", R"({"tracktotal": "10", "track": "3/12"})", "",
     {{TRKN, 0, {0, 0, 0, 3, 0, 12, 0, 0}}}, ""},
    {"a track number given as a number", R"({"tracknumber": 7, "disc": "1/2"})", "",
     {{TRKN, 0, {0, 0, 0, 7, 0, 0, 0, 0}}, {DISK, 0, {0, 0, 0, 1, 0, 2}}}, ""},
    {"a disc total alone writes nothing", R"({"disctotal": 2})", "", {}, ""},
    {"numbers and booleans become text",
     R"({"bpm": 120.5, "compilation": true})", "",
     {{fourcc("tmpo"), 21, {0, 120}}, {fourcc("cpil"), 21, {1}}}, ""},
    {"false is 0", R"({"compilation": false})", "", {{fourcc("cpil"), 21, {0}}}, ""},
    {"numbers print with 15 significant digits",
     R"({"title": 3.0, "artist": 123456789012345678, "genre": -0.5, "date": 1e21})", "",
     {text(NAM, "3"), text(ART, "1.23456789012346e+17"), text(GEN, "-0.5"), text(DAY, "1e+21")}, ""},
    {"recordeddate and year both reach the date",
     R"({"recordeddate": "1999", "year": "2000"})", "", {text(DAY, "2000")}, ""},
    {"unknown keys, null, objects and arrays carry no tag",
     R"({"Encoder": "x", "title": null, "artist": {"a": "b"}, "album": ["c"], "genre": "G"})", "",
     {text(GEN, "G")}, ""},
    {"an empty string carries no tag", R"({"title": ""})", "", {}, ""},
    {"document order is kept", R"({"title": "t", "artist": "a"})", "",
     {text(NAM, "t"), text(ART, "a")}, ""},
    {"reverse document order", R"({"artist": "a", "title": "t"})", "",
     {text(ART, "a"), text(NAM, "t")}, ""},
    {"a string value ends at an escaped zero", R"({"title": "a\u0000b"})", "", {text(NAM, "a")}, ""},
    {"dotted path", R"({"title": "root", "format": {"tags": {"title": "inner"}}})", "?format.tags",
     {text(NAM, "inner")}, ""},
    {"one-name path", R"({"format": {"title": "F"}})", "?format", {text(NAM, "F")}, ""},
    {"path to a string", R"({"format": {"tags": "no"}})", "?format.tags", {},
     "WARNING: format.tags not found in JSON\n"},
    {"path through an array", R"({"format": [{"tags": {}}]})", "?format.tags", {},
     "WARNING: format.tags not found in JSON\n"},
    {"missing path", R"({"title": "t"})", "?format", {}, "WARNING: format not found in JSON\n"},
    {"the path splits at the first '?' only", R"({"a?b": {"title": "Q"}})", "?a?b",
     {text(NAM, "Q")}, ""},
    {"empty path without an empty name", R"({"title": "t"})", "?", {},
     "WARNING:  not found in JSON\n"},
    {"empty path names the member with an empty name", R"({"": {"title": "E"}})", "?",
     {text(NAM, "E")}, ""},
    {"root array without a path", R"([{"title": "t"}])", "", {}, ""},
    {"root array with a path", R"([{"title": "t"}])", "?0", {}, "WARNING: 0 not found in JSON\n"},
    {"a document ends at its first zero byte", std::string(R"({"title": "z"})") + std::string(2, '\0') + "garbage",
     "", {text(NAM, "z")}, ""},
    // Containers nest at most 1000 deep, the root counting as one; a deeper
    // document is refused before any of it becomes a tree.
    {"a deep member before its siblings",
     R"({"deep": )" + std::string(100000, '[') + std::string(100000, ']') + R"(, "title": "X"})", "",
     {}, "WARNING: failed to parse JSON\n"},
    {"a deep member after its siblings",
     R"({"title": "x", "deep": )" + std::string(100000, '[') + std::string(100000, ']') + "}", "",
     {}, "WARNING: failed to parse JSON\n"},
    {"a member at the depth limit",
     R"({"deep": )" + std::string(999, '[') + std::string(999, ']') + R"(, "title": "X", "artist": "Y"})",
     "", {text(NAM, "X"), text(ART, "Y")}, ""},
    {"a member one level beyond the limit",
     R"({"deep": )" + std::string(1000, '[') + std::string(1000, ']') + R"(, "title": "X"})", "",
     {}, "WARNING: failed to parse JSON\n"},
    {"objects at the depth limit",
     [] {
         std::string nested = "1";
         // The loop runs 999 times, giving 999 nested objects around the 1. The root object brings
         // the depth to exactly 1000, the deepest that is accepted.
         for (int level = 1; level < 1000; ++level)
             nested = R"({"a": )" + nested + "}";
         // The artist member stands outside format.tags and must not turn up, although it is
         // parsed after the deep member.
         return R"({"format": {"tags": {"title": "T"}}, "deep": )" + nested + ", \"artist\": \"A\"}";
     }(),
     "?format.tags", {text(NAM, "T")}, ""},
    {"objects beyond the depth limit",
     [] {
         std::string nested = "1";
         for (int level = 1; level < 1000; ++level)
             nested = R"({"a": )" + nested + "}";
         // The same 999 levels get one more object around them, so with the root the depth is
         // 1001. The title comes before the deep member, yet no item may result, which shows that
         // nothing is imported ahead of the refusal.
         return R"({"format": {"tags": {"title": "T"}}, "deep": {"a": )" + nested + "}}";
     }(),
     "?format.tags", {}, "WARNING: failed to parse JSON\n"},
    {"a root array beyond the depth limit", std::string(1001, '[') + std::string(1001, ']'), "", {},
     "WARNING: failed to parse JSON\n"},
    {"unparsable", R"({"title": )", "", {}, "WARNING: failed to parse JSON\n"},
    {"empty file", "", "", {}, "WARNING: failed to parse JSON\n"},
    {"a string root is refused", R"("title")", "", {}, "WARNING: failed to parse JSON\n"},
    {"a number root is refused", "12", "", {}, "WARNING: failed to parse JSON\n"},
    {"a null root is refused", "null", "?x", {}, "WARNING: failed to parse JSON\n"},
};

} // namespace

TEST(JsonImport, MembersPathsAndWarnings)
{
    int n = 0;
    for (const json_case& c : json_cases) {
        SCOPED_TRACE(c.what);
        // The running number gives each case its own file.
        const std::string file = temp_path(std::to_string(n++) + ".json");
        // Binary mode keeps the bytes unchanged, and writing a std::string includes its embedded
        // zeros. The temporary stream is destroyed at the end of this statement, so the file is
        // flushed and closed before the import opens it.
        std::ofstream(file, std::ios::binary) << c.document;

        // Declared before the writer so that it is destroyed after it. Both are new in each round,
        // so no item carries over from an earlier case.
        m4a_null_sink sink;
        std::unique_ptr<m4a_writer> writer = m4a_writer::create(sink, 44100);
        ASSERT_TRUE(writer);
        // Capturing has to start just before the import and end with GetCapturedStderr, since only
        // one capture can be active at a time. The whole text is compared, so an extra or repeated
        // line fails as well.
        testing::internal::CaptureStderr();
        import_json_tags(*writer, file + c.path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);

        std::vector<item_view> items;
        // Copying into item_view brings in its equality and printing, and leaves out anything else
        // a writer item may hold.
        for (const m4a_item& item : writer->items)
            items.push_back({item.code, item.data_type, item.value});
        EXPECT_EQ(items, c.expected);
        // This holds for the refused documents too: bad JSON gives a warning but must not put the
        // writer into an error state.
        EXPECT_EQ(writer->error, 0);
        // Failed EXPECT checks do not leave the loop, so the file is removed after them too.
        std::remove(file.c_str());
    }
}

// The reader's warning names the file and the system's reason; the parser
// is not blamed for a file that could not be read.
TEST(JsonImport, UnreadableFileWarnsOnce)
{
    // This path is never created, while the next one is made as a directory; the two give
    // different reasons for the failed read.
    const std::string missing = temp_path("missing.json");
    const std::string dir = temp_path("dir.json");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The reasons are the system's English error texts, and the expected warning names the file
    // without any '?' part.
    struct {
        std::string path;
        std::string warning;
    } const cases[] = {
        {missing, "WARNING: " + missing + ": No such file or directory\n"},
        {dir, "WARNING: " + dir + ": Is a directory\n"},
    };
    for (const auto& c : cases) {
        // Each file is tried with and without a path, and the warning must be the same: no second
        // line may say that format.tags was not found.
        for (const char* path : {"", "?format.tags"}) {
            m4a_null_sink sink;
            std::unique_ptr<m4a_writer> writer = m4a_writer::create(sink, 44100);
            ASSERT_TRUE(writer);
            testing::internal::CaptureStderr();
            import_json_tags(*writer, c.path + path);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
            EXPECT_TRUE(writer->items.empty());
        }
    }
    // The directory is empty because the import must not create anything in it, so rmdir is
    // enough.
    rmdir(dir.c_str());
}
