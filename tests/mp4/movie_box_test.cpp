/*
 * Encodes synthetic frames, serializes the movie box by itself and compares its boxes with bytes
 * and numbers worked out by hand. The usual path is encode(), which writes frames, sets the
 * gapless values, finalizes and keeps both the writer and a separate copy of the movie box. Tests
 * that need unusual state drive the writer directly and change its fields just before serializing,
 * so a huge offset or another timescale needs no matching media data. Offsets passed to be32 and
 * be64 count from the start of a box, including its 8-byte header.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_io.hpp"
#include "writer_fixture.hpp"

namespace {

// Serializes the movie box of a writer on its own and returns its bytes.
std::vector<uint8_t> movie_box_of(m4a_writer& writer)
{
    memory_io out;
    m4a_io* saved = writer.io;
    writer.io = &out;
    // The returned size, the number of bytes written and the size field in the box header must
    // agree; checking it here covers every test that uses this helper.
    uint32_t size = m4a_write_movie_box(writer);
    writer.io = saved;
    EXPECT_EQ(size, out.bytes.size());
    EXPECT_EQ(be32(out.bytes, 0), size);
    return out.bytes;
}

std::vector<uint8_t> bytes_of(std::span<const uint8_t> box)
{
    return {box.begin(), box.end()};
}

// Reads big-endian 32-bit words from byte skip to the end, ignoring a tail shorter than four
// bytes. A skip of 8 keeps the version and flags word, while 12 starts at the entry count. A
// missing box gives an empty list, so comparing with a nonempty expectation fails cleanly.
std::vector<uint32_t> words_after_header(std::span<const uint8_t> box, size_t skip)
{
    std::vector<uint32_t> words;
    for (size_t at = skip; at + 4 <= box.size(); at += 4)
        words.push_back(be32(box, at));
    return words;
}

// Keeps the sink, the writer and the serialized box together. The writer refers to io by address,
// so the object lives on the heap and is not moved, and io is declared first so that it is
// destroyed after the writer.
struct encoded_track {
    memory_io io;
    std::unique_ptr<m4a_writer> writer;
    std::vector<uint8_t> moov;
};

std::unique_ptr<encoded_track> encode(uint32_t frames, const writer_setup& setup = {},
                                      uint32_t priming = 0, uint32_t padding = 0)
{
    auto track = std::make_unique<encoded_track>();
    track->writer = started_writer(track->io, setup);
    write_frames(*track->writer, frames);
    // Set before finalize, which writes its own movie box into io; the copy serialized afterwards
    // then describes the same gap.
    track->writer->set_gapless(priming, padding);
    EXPECT_EQ(track->writer->finalize(false), 0);
    track->moov = movie_box_of(*track->writer);
    return track;
}

constexpr char STBL[] = "moov/trak/mdia/minf/stbl/";

// The span points into t.moov and is valid only while t lives.
std::span<const uint8_t> stbl_child(const encoded_track& t, const char* name)
{
    return find_box(t.moov, std::string(STBL) + name);
}

TEST(MovieBox, HeaderBoxesHoldTheirFields)
{
    auto t = encode(100);
    // 102400 serves for the movie, track and media headers alike, since movie and media both run
    // at 44100 and there is no edit list.
    const uint32_t duration = 100 * 1024;
    // clang-format off
    std::vector<uint8_t> mvhd = {
        0, 0, 0, 108, 'm', 'v', 'h', 'd', 0, 0, 0, 0,
        0xE1, 0xB7, 0xB1, 0x00, 0xE1, 0xB7, 0xB1, 0x00,   // creation, modification
        0x00, 0x00, 0xAC, 0x44,                           // timescale 44100
        uint8_t(duration >> 24), uint8_t(duration >> 16), uint8_t(duration >> 8), uint8_t(duration),
        0x00, 0x01, 0x00, 0x00, 0x01, 0x00,               // rate, volume
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                     // reserved
        0, 1, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,                 // matrix
        0, 0, 0, 0,  0, 1, 0, 0,  0, 0, 0, 0,
        0, 0, 0, 0,  0, 0, 0, 0,  0x40, 0, 0, 0,
    };
    // clang-format on
    mvhd.resize(104);  // pre_defined zeros
    // The literal above holds 80 bytes; zero filling takes it to 104, and this last field
    // completes the 108 bytes given in the size.
    mvhd.insert(mvhd.end(), {0, 0, 0, 2});  // next_track_ID
    // Ties the literal time bytes in the expected boxes to the fixture's constant, so a change
    // there is reported here directly.
    ASSERT_EQ(FIXED_TIME, 0xE1B7B100u);
    EXPECT_EQ(bytes_of(find_box(t->moov, "moov/mvhd")), mvhd);

    auto tkhd = find_box(t->moov, "moov/trak/tkhd");
    ASSERT_EQ(tkhd.size(), 92u);
    EXPECT_EQ(be32(tkhd, 8), 0x00000007u);   // version 0, enabled | in movie | in preview
    EXPECT_EQ(be32(tkhd, 12), FIXED_TIME);
    EXPECT_EQ(be32(tkhd, 20), 1u);           // track_ID
    EXPECT_EQ(be32(tkhd, 28), duration);
    EXPECT_EQ(be32(tkhd, 44), 0x01000000u);  // volume, reserved

    // clang-format off
    const std::vector<uint8_t> mdhd = {
        0, 0, 0, 32, 'm', 'd', 'h', 'd', 0, 0, 0, 0,
        0xE1, 0xB7, 0xB1, 0x00, 0xE1, 0xB7, 0xB1, 0x00,
        0x00, 0x00, 0xAC, 0x44,
        uint8_t(duration >> 24), uint8_t(duration >> 16), uint8_t(duration >> 8), uint8_t(duration),
        0x55, 0xC4, 0, 0,
    };
    const std::vector<uint8_t> hdlr = {
        0, 0, 0, 33, 'h', 'd', 'l', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 's', 'o', 'u', 'n',
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    };
    // Covers smhd and dinf with its nested dref and url boxes: 16 + 8 + 28 = 52 bytes. Flag 1 on
    // the url entry says the media is in the same file, so no location string follows.
    const std::vector<uint8_t> minf_head = {
        0, 0, 0, 16, 's', 'm', 'h', 'd', 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 36, 'd', 'i', 'n', 'f',
        0, 0, 0, 28, 'd', 'r', 'e', 'f', 0, 0, 0, 0, 0, 0, 0, 1,
        0, 0, 0, 12, 'u', 'r', 'l', ' ', 0, 0, 0, 1,
    };
    // clang-format on
    EXPECT_EQ(bytes_of(find_box(t->moov, "moov/trak/mdia/mdhd")), mdhd);
    EXPECT_EQ(bytes_of(find_box(t->moov, "moov/trak/mdia/hdlr")), hdlr);
    auto minf = find_box(t->moov, "moov/trak/mdia/minf");
    EXPECT_EQ(std::vector<uint8_t>(minf.begin() + 8, minf.begin() + 8 + 52), minf_head);

    // Nothing optional without gapless flags or items.
    EXPECT_TRUE(find_box(t->moov, "moov/trak/edts").empty());
    EXPECT_TRUE(stbl_child(*t, "sbgp").empty());
    EXPECT_TRUE(find_box(t->moov, "moov/udta").empty());
    // The finished file is 48 bytes ahead of the media, then the media data, then the movie box.
    // The same 48 is the first chunk offset in the sample table test.
    EXPECT_EQ(t->io.bytes.size(), 48 + t->writer->media_data_size + t->moov.size());
}

// One frame count with the sample tables it should give. An stsc row has three words: first chunk,
// samples per chunk and sample description index. A row applies until the next row's first chunk.
struct table_case {
    uint32_t frames;
    std::vector<uint32_t> stts;  // entry count, then the rows
    std::vector<uint32_t> stsc;
    uint32_t chunks;
};

class MovieBoxTables : public testing::TestWithParam<table_case> {};

TEST_P(MovieBoxTables, SampleTablesDescribeTheChunks)
{
    const table_case c = GetParam();
    auto t = encode(c.frames);
    const auto& chunks = t->writer->tracks[0].chunks;

    EXPECT_EQ(words_after_header(stbl_child(*t, "stts"), 12), c.stts);
    EXPECT_EQ(words_after_header(stbl_child(*t, "stsc"), 12), c.stsc);

    auto stsz = words_after_header(stbl_child(*t, "stsz"), 8);
    // The three leading words are version and flags, a common sample size and the sample count.
    // The common size is 0, which means that one size per sample follows.
    ASSERT_EQ(stsz.size(), 3 + c.frames);
    EXPECT_EQ(stsz[1], 0u);
    EXPECT_EQ(stsz[2], c.frames);
    for (uint32_t i = 0; i < c.frames; ++i)
        EXPECT_EQ(stsz[3 + i], synthetic_frame(i).size());

    auto stco = words_after_header(stbl_child(*t, "stco"), 12);
    ASSERT_EQ(stco.size(), 1 + c.chunks);
    EXPECT_EQ(stco[0], c.chunks);
    // Chunks lie back to back from byte 48, so each offset is the previous one plus that chunk's
    // size.
    uint32_t expected_offset = 48;
    for (uint32_t i = 0; i < c.chunks; ++i) {
        EXPECT_EQ(stco[1 + i], expected_offset) << "chunk " << i;
        expected_offset += chunks[i].size;
    }
}

// 100 frames make four chunks of 21 and a fifth of 16 (84 + 16), hence a second stsc row starting
// at chunk 5. 105 is exactly 5 * 21, so one row covers all the chunks. With no frames the tables
// are still present, with an entry count of 0.
INSTANTIATE_TEST_SUITE_P(
    Frames, MovieBoxTables,
    testing::Values(table_case{100, {1, 100, 1024}, {2, 1, 21, 1, 5, 16, 1}, 5},
                    table_case{105, {1, 105, 1024}, {1, 1, 21, 1}, 5},
                    table_case{0, {0}, {0}, 0}),
    [](const auto& info) { return std::to_string(info.param.frames) + "frames"; });

TEST(MovieBox, TimeToSampleRunLengthCodesDurations)
{
    memory_io io;
    auto writer = started_writer(io);
    write_frames(*writer, 3);
    // The new duration applies to frames written from here on; the three already written keep
    // 1024.
    writer->tracks[0].frame_duration = 512;
    write_frames(*writer, 2);
    writer->tracks[0].frame_duration = 1024;
    write_frames(*writer, 1);
    auto moov = movie_box_of(*writer);
    // Only neighbouring frames with equal durations share a row, so the final 1024 gets its own
    // instead of joining the first. The leading 0 is the version and flags word, and the first 3
    // is the row count.
    EXPECT_EQ(words_after_header(find_box(moov, std::string(STBL) + "stts"), 8),
              (std::vector<uint32_t>{0, 3, 3, 1024, 2, 512, 1, 1024}));
}

TEST(MovieBox, EsdsOfATwoByteConfig)
{
    auto t = encode(50);
    const m4a_track& track = t->writer->tracks[0];
    // Without this, a writer that never computed the average could still match the expected bytes
    // with zeros on both sides.
    ASSERT_GT(track.avg_bitrate, 0u);
    auto b32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    };
    // Descriptor lengths take four bytes, the first three with the continuation bit 0x80 set. 0x14
    // is 13 fixed bytes plus 5 + 2 for the decoder config, and 0x22 is 3 + (5 + 20) + (5 + 1) =
    // 34. The box is then 12 + 5 + 34 = 51 bytes. The buffer size is a 24-bit field, and writing
    // its upper bytes as 0 relies on the largest sample being under 256 bytes.
    std::vector<uint8_t> esds = {0, 0, 0, 51, 'e', 's', 'd', 's', 0, 0, 0, 0,
                                 0x03, 0x80, 0x80, 0x80, 0x22, 0, 0, 0,
                                 0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15,
                                 0, 0, uint8_t(track.max_sample_size)};
    for (uint32_t v : {track.max_bitrate, track.avg_bitrate})
        for (uint8_t b : b32(v))
            esds.push_back(b);
    esds.insert(esds.end(), {0x05, 0x80, 0x80, 0x80, 0x02, 0x12, 0x10,
                             0x06, 0x80, 0x80, 0x80, 0x01, 0x02});
    EXPECT_EQ(bytes_of(stbl_child(*t, "stsd/mp4a/esds")), esds);

    // clang-format off
    const std::vector<uint8_t> mp4a_head = {
        0, 0, 0, 36 + 51, 'm', 'p', '4', 'a', 0, 0, 0, 0, 0, 0, 0, 1,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 16, 0, 0, 0, 0, 0xAC, 0x44, 0, 0,
    };
    // clang-format on
    auto mp4a = stbl_child(*t, "stsd/mp4a");
    EXPECT_EQ(std::vector<uint8_t>(mp4a.begin(), mp4a.begin() + 36), mp4a_head);
    // The stsd header is 16 bytes including version, flags and entry count; the 36-byte sample
    // entry and the esds box follow.
    EXPECT_EQ(stbl_child(*t, "stsd").size(), 16u + 36 + 51);
}

TEST(MovieBox, EmptyDecoderConfigLeavesAnEmptyDecoderSpecificInfo)
{
    memory_io io;
    auto writer = started_writer(io);
    writer->set_decoder_config({});
    auto moov = movie_box_of(*writer);
    auto esds = find_box(moov, std::string(STBL) + "stsd/mp4a/esds");
    // Two bytes fewer than with a two-byte config: the decoder descriptor keeps its tag and four
    // length bytes, with length 0. The outer length drops from 34 to 32 accordingly.
    ASSERT_EQ(esds.size(), 49u);
    EXPECT_EQ(esds[16], 0x20);  // ES_Descriptor length L + 32
    // Offset 38 is 12 for the box header, 5 + 3 for the outer descriptor, then 5 + 13 for the
    // decoder config descriptor up to its nested one.
    EXPECT_EQ(std::vector<uint8_t>(esds.begin() + 38, esds.end()),
              (std::vector<uint8_t>{0x05, 0x80, 0x80, 0x80, 0x00, 0x06, 0x80, 0x80, 0x80, 0x01, 0x02}));
}

// The buffer size and maximum bitrate are still written in this mode; only the average becomes 0.
// The constant bitrate run is the control showing that the average is otherwise nonzero.
TEST(MovieBox, VbrLeavesAverageBitrateOutOfEsds)
{
    auto cbr = encode(50);
    auto vbr = encode(50, {.bitrate_mode = 4});
    auto cbr_esds = stbl_child(*cbr, "stsd/mp4a/esds");
    auto vbr_esds = stbl_child(*vbr, "stsd/mp4a/esds");
    EXPECT_EQ(be32(cbr_esds, 34), cbr->writer->tracks[0].avg_bitrate);
    EXPECT_NE(be32(cbr_esds, 34), 0u);
    EXPECT_EQ(be32(vbr_esds, 34), 0u);
    EXPECT_EQ(be32(vbr_esds, 30), vbr->writer->tracks[0].max_bitrate);
    EXPECT_NE(be32(vbr_esds, 30), 0u);
    // The word at 26 begins with the stream type byte, which the mask removes to leave the 24-bit
    // buffer size.
    EXPECT_EQ(be32(vbr_esds, 26) & 0xFFFFFF, vbr->writer->tracks[0].max_sample_size);
}

TEST(MovieBox, SampleRateAbove65535KeepsLow16BitsInTheSampleEntry)
{
    auto t = encode(10, {.timescale = 96000});
    auto mp4a = stbl_child(*t, "stsd/mp4a");
    // The sample entry stores the rate as 16.16 fixed point, so its integer part has only 16 bits:
    // 96000 - 65536 = 30464. The media header carries the full rate.
    EXPECT_EQ(be32(mp4a, 32) >> 16, 30464u);
    EXPECT_EQ(be32(find_box(t->moov, "moov/trak/mdia/mdhd"), 20), 96000u);
}

// present says whether the edit list and both roll group boxes are expected, since they appear or
// stay away together. The name becomes part of the test name, so it is limited to letters and
// digits.
struct edit_case {
    const char* name;
    uint32_t flags;
    uint32_t priming;
    uint32_t padding;
    bool present;
};

class MovieBoxEditList : public testing::TestWithParam<edit_case> {};

TEST_P(MovieBoxEditList, EditListAndRollGroupsGoTogether)
{
    const edit_case c = GetParam();
    auto t = encode(100, {.flags = c.flags}, c.priming, c.padding);
    EXPECT_EQ(!find_box(t->moov, "moov/trak/edts").empty(), c.present);
    EXPECT_EQ(!stbl_child(*t, "sbgp").empty(), c.present);
    EXPECT_EQ(!stbl_child(*t, "sgpd").empty(), c.present);
    if (!c.present)
        return;

    // The edit skips the priming and stops before the padding: 102400 - 2048 - 100 = 100252. Its
    // start in the media is the priming count. No conversion is needed because movie and media
    // timescales are equal here.
    const uint32_t segment = 100 * 1024 - c.priming - c.padding;
    const std::vector<uint8_t> elst = {
        0, 0, 0, 28, 'e', 'l', 's', 't', 0, 0, 0, 0, 0, 0, 0, 1,
        uint8_t(segment >> 24), uint8_t(segment >> 16), uint8_t(segment >> 8), uint8_t(segment),
        uint8_t(c.priming >> 24), uint8_t(c.priming >> 16), uint8_t(c.priming >> 8), uint8_t(c.priming),
        0, 1, 0, 0,
    };
    EXPECT_EQ(bytes_of(find_box(t->moov, "moov/trak/edts/elst")), elst);
    EXPECT_EQ(find_box(t->moov, "moov/trak/edts").size(), 36u);
    // One run assigns all 100 samples to group description 1.
    const std::vector<uint8_t> sbgp = {0, 0, 0, 28, 's', 'b', 'g', 'p', 0, 0, 0, 0,
                                       'r', 'o', 'l', 'l', 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0, 1};
    // The roll distance is the signed 16-bit value 0xFFFF, that is -1: decoding has to start one
    // frame early for correct output.
    const std::vector<uint8_t> sgpd = {0, 0, 0, 22, 's', 'g', 'p', 'd', 0, 0, 0, 0,
                                       'r', 'o', 'l', 'l', 0, 0, 0, 1, 0xFF, 0xFF};
    EXPECT_EQ(bytes_of(stbl_child(*t, "sbgp")), sbgp);
    EXPECT_EQ(bytes_of(stbl_child(*t, "sgpd")), sgpd);
    // The roll groups sit between stsd and stts.
    auto stbl = find_box(t->moov, "moov/trak/mdia/minf/stbl");
    auto stsd = stbl_child(*t, "stsd");
    EXPECT_EQ(stbl_child(*t, "sbgp").data(), stbl.data() + 8 + stsd.size());
    // 28 and 22 are the sizes of sbgp and sgpd, so stts must follow them directly.
    EXPECT_EQ(stbl_child(*t, "stts").data(), stbl.data() + 8 + stsd.size() + 28 + 22);
}

// An edit list needs both its flag and a gap. The first two cases each lack one of these; the last
// shows that padding without priming is enough.
INSTANTIATE_TEST_SUITE_P(
    Gapless, MovieBoxEditList,
    testing::Values(edit_case{"ITunSmpbOnly", M4A_FLAG_ITUNSMPB, 2048, 100, false},
                    edit_case{"EditListWithoutGap", M4A_FLAG_EDIT_LIST, 0, 0, false},
                    edit_case{"EditList", M4A_FLAG_EDIT_LIST, 2048, 100, true},
                    edit_case{"PaddingOnly", M4A_FLAG_EDIT_LIST | M4A_FLAG_ITUNSMPB, 0, 700, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With an edit list the track and movie headers last as long as the edit,
// in movie time; the media header always keeps the whole media.
TEST(MovieBox, HeaderDurationsFollowTheEditList)
{
    // The millisecond rows also fix the rounding: 2273.29 goes down to 2273 and 2321.995 goes up
    // to 2322, so neither truncation nor rounding up would satisfy both.
    struct {
        const char* name;
        uint32_t flags;
        uint32_t priming;
        uint32_t padding;
        uint32_t movie_timescale;
        uint32_t tkhd;
        uint32_t mvhd;
        uint32_t elst;  // 0: no edit list
    } const cases[] = {
        {"no gapless info", 0, 0, 0, 44100, 102400, 102400, 0},
        {"iTunSMPB only", M4A_FLAG_ITUNSMPB, 2048, 100, 44100, 102400, 102400, 0},
        {"edit list without a gap", M4A_FLAG_EDIT_LIST, 0, 0, 44100, 102400, 102400, 0},
        {"edit list", M4A_FLAG_EDIT_LIST, 2048, 100, 44100, 100252, 100252, 100252},
        {"both forms", M4A_FLAG_EDIT_LIST | M4A_FLAG_ITUNSMPB, 2048, 100, 44100, 100252, 100252,
         100252},
        {"padding only", M4A_FLAG_EDIT_LIST, 0, 700, 44100, 101700, 101700, 101700},
        // 100252 / 44100 s = 2273.29 ms, 102400 / 44100 s = 2321.995 ms.
        {"edit list in a millisecond movie", M4A_FLAG_EDIT_LIST, 2048, 100, 1000, 2273, 2273, 2273},
        {"no edit list in a millisecond movie", M4A_FLAG_ITUNSMPB, 2048, 100, 1000, 2322, 2322, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory_io io;
        auto writer = started_writer(io, {.flags = c.flags});
        write_frames(*writer, 100);
        writer->set_gapless(c.priming, c.padding);
        ASSERT_EQ(writer->finalize(false), 0);
        // Changed after finalize, so only the box serialized next sees it. The media header is
        // expected to stay at 44100 and 102400 regardless.
        writer->timescale = c.movie_timescale;
        auto moov = movie_box_of(*writer);

        auto mvhd = find_box(moov, "moov/mvhd");
        ASSERT_EQ(mvhd.size(), 108u);
        EXPECT_EQ(be32(mvhd, 20), c.movie_timescale);
        EXPECT_EQ(be32(mvhd, 24), c.mvhd);
        auto tkhd = find_box(moov, "moov/trak/tkhd");
        ASSERT_EQ(tkhd.size(), 92u);
        EXPECT_EQ(be32(tkhd, 28), c.tkhd);
        auto mdhd = find_box(moov, "moov/trak/mdia/mdhd");
        ASSERT_EQ(mdhd.size(), 32u);
        EXPECT_EQ(be32(mdhd, 20), 44100u);   // timescale
        EXPECT_EQ(be32(mdhd, 24), 102400u);  // duration: all 100 frames
        auto elst = find_box(moov, "moov/trak/edts/elst");
        EXPECT_EQ(elst.empty(), c.elst == 0);
        if (!elst.empty()) {
            EXPECT_EQ(be32(elst, 16), c.elst);  // segment_duration
        }
    }
}

// The creation time alone forces the wider layout, as the durations (8192 and 10240) fit easily in
// 32 bits. Two times and a duration each grow by 4 bytes, so every header gains 12: 108 to 120, 92
// to 104 and 32 to 44.
TEST(MovieBox, TimesBeyond32BitsSwitchHeadersToVersion1)
{
    memory_io io;
    auto writer = started_writer(io, {.flags = M4A_FLAG_EDIT_LIST});
    const uint64_t late = 0x100000005;  // 2040-02-06 06:28:21
    writer->set_creation_time(late);
    write_frames(*writer, 10);
    writer->set_gapless(2048, 0);
    ASSERT_EQ(writer->finalize(false), 0);
    auto moov = movie_box_of(*writer);

    auto mvhd = find_box(moov, "moov/mvhd");
    ASSERT_EQ(mvhd.size(), 120u);
    EXPECT_EQ(mvhd[8], 1);
    EXPECT_EQ(be64(mvhd, 12), late);
    EXPECT_EQ(be64(mvhd, 20), late);
    EXPECT_EQ(be32(mvhd, 28), 44100u);
    EXPECT_EQ(be64(mvhd, 32), 10u * 1024 - 2048);  // the edit's duration
    auto tkhd = find_box(moov, "moov/trak/tkhd");
    ASSERT_EQ(tkhd.size(), 104u);
    // The version is the top byte and the flags stay 7, as in the 32-bit form.
    EXPECT_EQ(be32(tkhd, 8), 0x01000007u);
    EXPECT_EQ(be32(tkhd, 28), 1u);                 // track_ID
    EXPECT_EQ(be64(tkhd, 36), 10u * 1024 - 2048);  // duration: the edit's
    auto mdhd = find_box(moov, "moov/trak/mdia/mdhd");
    ASSERT_EQ(mdhd.size(), 44u);
    EXPECT_EQ(be64(mdhd, 32), 10u * 1024);
    EXPECT_EQ(be32(mdhd, 40), 0x55C40000u);
    // The edit list depends only on its own duration.
    EXPECT_EQ(find_box(moov, "moov/trak/edts/elst").size(), 28u);
}

TEST(MovieBox, LastChunkBeyond4GiBSwitchesTheWholeTableToCo64)
{
    memory_io io;
    auto writer = started_writer(io);
    write_frames(*writer, 50);
    ASSERT_EQ(writer->finalize(false), 0);
    auto& chunks = writer->tracks[0].chunks;
    ASSERT_EQ(chunks.size(), 3u);

    // The largest offset that still fits in 32 bits must keep the compact table. Only the recorded
    // offset is changed, so no large file is needed.
    chunks[2].offset = 0xFFFFFFFF;
    auto moov = movie_box_of(*writer);
    EXPECT_EQ(words_after_header(find_box(moov, std::string(STBL) + "stco"), 12),
              (std::vector<uint32_t>{3, uint32_t(chunks[0].offset), uint32_t(chunks[1].offset),
                                     0xFFFFFFFF}));

    // One more byte and the table changes form as a whole: co64 replaces stco, and the first two
    // chunks get 64-bit rows although their offsets are small.
    chunks[2].offset = 0x100000000;
    moov = movie_box_of(*writer);
    EXPECT_TRUE(find_box(moov, std::string(STBL) + "stco").empty());
    auto co64 = find_box(moov, std::string(STBL) + "co64");
    ASSERT_EQ(co64.size(), 16u + 3 * 8);
    EXPECT_EQ(be32(co64, 12), 3u);
    EXPECT_EQ(be64(co64, 16), chunks[0].offset);
    EXPECT_EQ(be64(co64, 24), chunks[1].offset);
    EXPECT_EQ(be64(co64, 32), 0x100000000u);
}

// The fixed boxes go out as one string each and every table row with its
// own call, so a failing device never leaves half a box or half a row.
TEST(MovieBox, FixedBoxesAndTableRowsAreWholeWrites)
{
    memory_io io;
    auto writer = started_writer(io, {.flags = M4A_FLAG_EDIT_LIST});
    write_frames(*writer, 50);
    writer->set_gapless(2048, 100);
    ASSERT_EQ(writer->finalize(false), 0);
    // One offset past 32 bits gives the table 8-byte rows, which a writer could be tempted to send
    // as two halves.
    writer->tracks[0].chunks.back().offset = 0x100000000;  // co64

    memory_io out;
    writer->io = &out;
    m4a_write_movie_box(*writer);
    writer->io = &io;
    // Turns a box view into an offset in the output and returns the size of the recorded write
    // that starts exactly there, or 0 if none does. A box sent in pieces gives a size that is too
    // small. The box must be a view into out.bytes for the pointer subtraction to be valid.
    auto write_at = [&out](std::span<const uint8_t> box, size_t at) -> uint32_t {
        const int64_t offset = box.data() - out.bytes.data() + int64_t(at);
        for (const memory_io::write_record& w : out.writes)
            if (w.offset == offset)
                return w.size;
        return 0;
    };
    for (const char* path : {"minf/smhd", "minf/dinf/dref/url ", "minf/stbl/sbgp", "minf/stbl/sgpd"}) {
        auto box = find_box(out.bytes, std::string("moov/trak/mdia/") + path);
        ASSERT_FALSE(box.empty()) << path;
        EXPECT_EQ(write_at(box, 0), box.size()) << path;
    }
    auto co64 = find_box(out.bytes, std::string(STBL) + "co64");
    ASSERT_EQ(co64.size(), 16u + 3 * 8);
    for (size_t row = 0; row < 3; ++row)
        EXPECT_EQ(write_at(co64, 16 + 8 * row), 8u) << "row " << row;
}

// Measuring runs the same serialization against a sink that only advances a position, so both the
// returned size and the distance moved must equal the real box. Priming, padding and both flags
// are set so that the optional boxes are measured too.
TEST(MovieBox, NullSinkMeasuresWhatIsWritten)
{
    auto t = encode(120, {.flags = M4A_FLAG_EDIT_LIST | M4A_FLAG_ITUNSMPB}, 2048, 300);
    m4a_null_sink sink;
    sink.position = 12345;  // measuring does not depend on where it starts
    t->writer->io = &sink;
    EXPECT_EQ(m4a_write_movie_box(*t->writer), t->moov.size());
    EXPECT_EQ(sink.position, 12345 + int64_t(t->moov.size()));
    // sink is destroyed before t, so the writer must not be left pointing to it.
    t->writer->io = &t->io;
    EXPECT_EQ(t->writer->error, 0);
}

}  // namespace
