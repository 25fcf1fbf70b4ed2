/*
 * Feeds key and value pairs to tag_mapper_put and compares the entries that reach the mapper's
 * sink, in order. Text keys are sent at once, while track and disc numbers wait in the mapper
 * until a call with a null key flushes them. The pending numbers survive a flush, so the tests
 * start a new mapper for each case.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tags/tag_mapper.hpp"

namespace {

using entry = std::pair<uint32_t, std::string>;  // code, value

// Records everything one mapper sends. The sink captures the fixture's address, so a fixture must
// stay where it was built; a copy's mapper would still write into the first one's vector.
struct mapper_fixture {
    std::vector<entry> sent;
    tag_mapper mapper;

    mapper_fixture()
    {
        mapper.sink = [this](const tag_entry& e) {
            EXPECT_TRUE(e.name.empty());
            // Copies the value out, so the later comparison does not depend on the entry's buffer
            // after the sink returns.
            sent.emplace_back(e.fourcc, std::string(e.data));
        };
    }
    // A length of -1 stands for a zero-terminated value; explicit lengths are tested separately
    // below.
    void put(const char* key, const char* value) { tag_mapper_put(mapper, key, value, -1); }
    void flush() { tag_mapper_put(mapper, nullptr, nullptr, 0); }
};

// One step of a case's input. The test loop picks the flush by the null key and does not look at
// the value then.
struct pair_in {
    const char* key;
    const char* value;  // nullptr: flush
};

constexpr uint32_t NAM = 0xA96E616D;
constexpr uint32_t DAY = 0xA9646179;
constexpr uint32_t TRKN = fourcc("trkn");
constexpr uint32_t DISK = fourcc("disk");

} // namespace

TEST(TagMapper, KeysNumbersAndFlushes)
{
    struct mapper_case {
        const char* what;
        std::vector<pair_in> input;
        std::vector<entry> expected;
    };
    // In the first case the title goes out at once, while "3" and "12" only fill the pending
    // track, so "3/12" follows on the flush. Later input overwrites just the parts it carries:
    // "3/12" then a total of 10 gives "3/10", but a total of 10 then "3/12" gives "3/12". Text
    // that does not scan changes nothing, so 5 survives "five". A pending number of 0 suppresses
    // the entry even with a total, and -1 wraps to the largest 32-bit value. The overlong key is
    // one character longer than "albumartistsortorder", the longest key in the table below.
    const mapper_case cases[] = {
        {"title and split track numbers",
         {{"Title", "X"}, {"Track Number", "3"}, {"TrackTotal", "12"}, {nullptr, nullptr}},
         {{NAM, "X"}, {TRKN, "3/12"}}},
        {"a later total wins", {{"track", "3/12"}, {"tracktotal", "10"}, {nullptr, nullptr}},
         {{TRKN, "3/10"}}},
        {"a later pair wins", {{"tracktotal", "10"}, {"track", "3/12"}, {nullptr, nullptr}},
         {{TRKN, "3/12"}}},
        {"a number alone keeps the total",
         {{"totaltracks", "9"}, {"tracknumber", "4"}, {nullptr, nullptr}}, {{TRKN, "4/9"}}},
        {"no total", {{"track", "7"}, {nullptr, nullptr}}, {{TRKN, "7"}}},
        {"a total without a number sends nothing",
         {{"disctotal", "2"}, {"totaltracks", "5"}, {nullptr, nullptr}}, {}},
        {"discs", {{"Disc Number", "1/2"}, {nullptr, nullptr}}, {{DISK, "1/2"}}},
        {"disc and total keys", {{"disc", "2"}, {"TotalDiscs", "3"}, {nullptr, nullptr}},
         {{DISK, "2/3"}}},
        {"track before disc on flush",
         {{"disc", "1"}, {"track", "2"}, {nullptr, nullptr}}, {{TRKN, "2"}, {DISK, "1"}}},
        {"flushes repeat the pending numbers",
         {{"track", "1/2"}, {"disc", "1/1"}, {nullptr, nullptr}, {nullptr, nullptr}},
         {{TRKN, "1/2"}, {DISK, "1/1"}, {TRKN, "1/2"}, {DISK, "1/1"}}},
        {"a bad number leaves the pending one",
         {{"track", "5"}, {"track", "five"}, {"tracktotal", "x"}, {nullptr, nullptr}},
         {{TRKN, "5"}}},
        {"negative numbers wrap", {{"track", "-1"}, {nullptr, nullptr}}, {{TRKN, "4294967295"}}},
        {"zero is no number", {{"track", "0/5"}, {nullptr, nullptr}}, {}},
        {"both date keys", {{"recordeddate", "1999"}, {"YEAR", "2000"}, {"Date", "2001"}},
         {{DAY, "1999"}, {DAY, "2000"}, {DAY, "2001"}}},
        {"normalised spellings",
         {{"Album Artist", "a"}, {"ALBUM_ARTIST", "b"}, {"album-artist", "c"}, {"album\tartist", "d"}},
         {{fourcc("aART"), "a"}, {fourcc("aART"), "b"}, {fourcc("aART"), "c"}, {fourcc("aART"), "d"}}},
        {"unknown and near keys are ignored",
         {{"Encoder", "x"}, {"titl", "x"}, {"titles", "x"}, {"", "x"}, {"ALBUMARTISTSORTORDERX", "x"}},
         {}},
        {"empty values are ignored", {{"title", ""}, {"track", ""}, {nullptr, nullptr}}, {}},
        {"numbers stay text for the writer",
         {{"bpm", "120"}, {"compilation", "1"}, {"iTunes Compilation", "0"}},
         {{fourcc("tmpo"), "120"}, {fourcc("cpil"), "1"}, {fourcc("cpil"), "0"}}},
    };
    for (const mapper_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A mapper shared between cases would carry one case's pending numbers into the next one's
        // flush.
        mapper_fixture f;
        for (const pair_in& p : c.input) {
            if (p.key)
                f.put(p.key, p.value);
            else
                f.flush();
        }
        // Compares the whole vector, so an extra, missing or reordered entry fails, and an empty
        // expectation proves that nothing was sent.
        EXPECT_EQ(f.sent, c.expected);
    }
}

TEST(TagMapper, EveryTableKeyReachesItsTarget)
{
    // Keys are given in normalised form, lower case without separators; other spellings are
    // covered by the cases above. Several keys may share a target, as "band" and "albumartist" do.
    const std::pair<const char*, uint32_t> table[] = {
        {"album", 0xA9616C62}, {"albumartist", fourcc("aART")},
        {"albumartistsort", fourcc("soaa")}, {"albumartistsortorder", fourcc("soaa")},
        {"albumsort", fourcc("soal")}, {"albumsortorder", fourcc("soal")},
        {"artist", 0xA9415254}, {"artistsort", fourcc("soar")},
        {"artistsortorder", fourcc("soar")}, {"band", fourcc("aART")},
        {"bpm", fourcc("tmpo")}, {"comment", 0xA9636D74},
        {"compilation", fourcc("cpil")}, {"composer", 0xA9777274},
        {"composersort", fourcc("soco")}, {"composersortorder", fourcc("soco")},
        {"contentgroup", 0xA9677270}, {"copyright", fourcc("cprt")},
        {"date", DAY}, {"genre", 0xA967656E},
        {"grouping", 0xA9677270}, {"itunescompilation", fourcc("cpil")},
        {"lyrics", 0xA96C7972}, {"recordeddate", DAY},
        {"tempo", fourcc("tmpo")}, {"title", NAM},
        {"titlesort", fourcc("sonm")}, {"titlesortorder", fourcc("sonm")},
        {"unsyncedlyrics", 0xA96C7972}, {"year", DAY},
    };
    for (const auto& [key, code] : table) {
        SCOPED_TRACE(key);
        mapper_fixture f;
        // The value "v" is no number, yet it must arrive unchanged even for "bpm" and
        // "compilation": the mapper passes such values on without scanning them.
        f.put(key, "v");
        EXPECT_EQ(f.sent, (std::vector<entry>{{code, "v"}}));
    }
    // The number keys send nothing until a flush.
    const std::pair<const char*, uint32_t> numbers[] = {
        {"disc", DISK}, {"discnumber", DISK}, {"track", TRKN}, {"tracknumber", TRKN},
    };
    // The total keys are missing here because a total alone sends nothing, even on a flush.
    for (const auto& [key, code] : numbers) {
        SCOPED_TRACE(key);
        mapper_fixture f;
        f.put(key, "2/4");
        EXPECT_TRUE(f.sent.empty());
        f.flush();
        EXPECT_EQ(f.sent, (std::vector<entry>{{code, "2/4"}}));
    }
}

TEST(TagMapper, ExplicitLengthsAndMissingParts)
{
    mapper_fixture f;
    // Thirteen bytes without the final terminator: 5 for "Title", 1 for the zero, 7 for "garbage".
    // With that length passed, the zero must not end the value.
    const char value[] = "Title\0garbage";
    tag_mapper_put(f.mapper, "title", value, 13);  // CAF values pass their length
    tag_mapper_put(f.mapper, "title", "abcdef", 3);
    // An explicit length of 0 means an empty value, which is ignored; it does not fall back to
    // measuring the string.
    tag_mapper_put(f.mapper, "title", "x", 0);
    // A null value under a real key is dropped whatever its length, and does not count as a flush.
    tag_mapper_put(f.mapper, "title", nullptr, 5);
    tag_mapper_put(f.mapper, "track", "12", 1);  // only "1" is the value
    f.flush();
    EXPECT_EQ(f.sent, (std::vector<entry>{{NAM, std::string(value, 13)}, {NAM, "abc"}, {TRKN, "1"}}));

    tag_mapper no_sink;  // a mapper without a sink drops everything quietly
    tag_mapper_put(no_sink, "title", "x", -1);
    tag_mapper_put(no_sink, "track", "1", -1);
    tag_mapper_put(no_sink, nullptr, nullptr, 0);
    // The number is still stored without a sink, and the flush leaves it in place.
    EXPECT_EQ(no_sink.track_no, 1u);
}
