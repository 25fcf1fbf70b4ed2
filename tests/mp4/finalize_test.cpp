/*
 * Checks what finalize leaves in the file and in the writer: box layout, chunk offsets, gapless
 * tag, average bit rate and error codes. Most tests start a writer on an in-memory device, write
 * numbered synthetic frames and finalize, with or without moving the movie box to the front.
 * Offsets are then read back from the file and the bytes they point at compared with regenerated
 * frames. Later tests make single device calls fail, or use a sparse device to pass the 4 GiB
 * limits.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "test_io.hpp"
#include "writer_fixture.hpp"

namespace {

using byte_reader = std::function<std::vector<uint8_t>(int64_t offset, uint32_t size)>;

std::string text_at(std::span<const uint8_t> bytes, size_t at, size_t n)
{
    return {bytes.begin() + at, bytes.begin() + at + n};
}

// Chunk offsets as the file's own stco or co64 gives them.
std::vector<uint64_t> chunk_offsets_in(std::span<const uint8_t> moov)
{
    std::vector<uint64_t> offsets;
    // The entry count is at byte 12, after size, type and version with flags, and the entries
    // start at 16. They take 4 bytes each in stco and 8 in co64. With neither box the result is
    // empty.
    if (auto stco = find_box(moov, "moov/trak/mdia/minf/stbl/stco"); !stco.empty()) {
        for (uint32_t i = 0; i < be32(stco, 12); ++i)
            offsets.push_back(be32(stco, 16 + 4 * i));
    } else if (auto co64 = find_box(moov, "moov/trak/mdia/minf/stbl/co64"); !co64.empty()) {
        for (uint32_t i = 0; i < be32(co64, 12); ++i)
            offsets.push_back(be64(co64, 16 + 8 * i));
    }
    return offsets;
}

// Every offset of the file must land on the frames its chunk holds.
void expect_chunks_land(const m4a_track& track, const std::vector<uint64_t>& offsets,
                        const byte_reader& read)
{
    ASSERT_EQ(offsets.size(), track.chunks.size());
    uint32_t frame = 0;
    for (size_t c = 0; c < track.chunks.size(); ++c) {
        std::vector<uint8_t> expected;
        // The frame number runs on across chunks, because frames were written in one sequence. A
        // wrong sample_count in one chunk therefore shifts the expected bytes of the later ones
        // too.
        for (uint32_t k = 0; k < track.chunks[c].sample_count; ++k, ++frame) {
            std::vector<uint8_t> bytes = synthetic_frame(frame);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(read(int64_t(offsets[c]), uint32_t(expected.size())), expected) << "chunk " << c;
    }
}

// The reader keeps a reference, so io must outlive it. A range past the end gives an empty vector,
// which fails the comparison instead of reading out of bounds.
byte_reader reader_of(const memory_io& io)
{
    return [&io](int64_t offset, uint32_t size) {
        if (uint64_t(offset) + size > io.bytes.size())
            return std::vector<uint8_t>{};
        return std::vector<uint8_t>(io.bytes.begin() + offset, io.bytes.begin() + offset + size);
    };
}

// The writer is started on io and still uses it in finalize, so the struct is kept on the heap,
// where io has a fixed address. Members are destroyed in reverse order, the writer before io.
struct finished_file {
    memory_io io;
    std::unique_ptr<m4a_writer> writer;
    int32_t result = 0;
};

std::unique_ptr<finished_file> finish(uint32_t frames, bool relocate, const writer_setup& setup = {},
                                      uint32_t priming = 0, uint32_t padding = 0)
{
    auto file = std::make_unique<finished_file>();
    file->writer = started_writer(file->io, setup);
    write_frames(*file->writer, frames);
    file->writer->set_gapless(priming, padding);
    file->result = file->writer->finalize(relocate);
    return file;
}

TEST(Finalize, WithoutRelocationMoovFollowsTheMediaData)
{
    auto f = finish(100, false);
    ASSERT_EQ(f->result, 0);
    const auto& bytes = f->io.bytes;
    const uint64_t n = f->writer->media_data_size;
    // Fixed layout: an 8-byte free box at 32, the mdat header at 40 and the media from 48. The
    // literal is split because \x08 would otherwise take the f of free as another hex digit, and
    // the length is given because of the zero bytes.
    EXPECT_EQ(text_at(bytes, 32, 8), std::string("\0\0\0\x08" "free", 8));
    EXPECT_EQ(be32(bytes, 40), n + 8);
    EXPECT_EQ(text_at(bytes, 44, 4), "mdat");
    auto moov = std::span(bytes).subspan(48 + n);
    EXPECT_EQ(text_at(moov, 4, 4), "moov");
    EXPECT_EQ(be32(moov, 0), moov.size());  // nothing after it
    auto offsets = chunk_offsets_in(moov);
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(offsets[0], 48u);
    expect_chunks_land(f->writer->tracks[0], offsets, reader_of(f->io));
    // The average rate counts every byte over the whole duration.
    EXPECT_EQ(f->writer->tracks[0].avg_bitrate, uint32_t(0.5 + 8.0 * n * 44100 / (100 * 1024)));
    // Rounded to the nearest: 57 frames hold 11722 bytes over 57 * 1024
    // samples at 44.1 kHz, 70852.55 bit/s.
    EXPECT_EQ(finish(57, false)->writer->tracks[0].avg_bitrate, 70853u);
}

TEST(Finalize, EmptyTrackGivesAnEmptyMdatAndStco)
{
    auto f = finish(0, false);
    ASSERT_EQ(f->result, 0);
    // With no frames mdat is just its 8-byte header and moov follows at 48. The bit rate must come
    // out as 0 although the duration it is divided by is zero.
    EXPECT_EQ(be32(f->io.bytes, 40), 8u);
    EXPECT_EQ(f->writer->tracks[0].avg_bitrate, 0u);
    auto moov = std::span(f->io.bytes).subspan(48);
    EXPECT_EQ(be32(moov, 0), moov.size());
    auto stco = find_box(moov, "moov/trak/mdia/minf/stbl/stco");
    ASSERT_EQ(stco.size(), 16u);
    EXPECT_EQ(be32(stco, 12), 0u);
}

std::string itunsmpb_of(const m4a_writer& writer)
{
    for (const m4a_item& item : writer.items)
        if (item.name == "iTunSMPB")
            return {item.value.begin(), item.value.end()};
    return {};
}

TEST(Finalize, ITunSmpbCarriesPrimingPaddingAndSampleCount)
{
    auto f = finish(100, false, {.flags = M4A_FLAG_ITUNSMPB}, 2048, 0);
    ASSERT_EQ(f->result, 0);
    // The fields are hexadecimal: priming 0x800 = 2048, padding 0, then the samples left, 100 *
    // 1024 - 2048 = 100352 = 0x18800. Eleven fields of 8 digits and one of 16, each after a space,
    // make 116 characters.
    const std::string expected =
        " 00000000 00000800 00000000 0000000000018800 00000000 00000000 00000000 00000000"
        " 00000000 00000000 00000000 00000000";
    ASSERT_EQ(expected.size(), 116u);
    EXPECT_EQ(itunsmpb_of(*f->writer), expected);

    // Both ends are subtracted: 102400 - 291 - 2748 = 99361 = 0x18421. The first 44 characters
    // cover the four fields that carry values.
    auto g = finish(100, false, {.flags = M4A_FLAG_ITUNSMPB}, 0x123, 0xABC);
    EXPECT_EQ(itunsmpb_of(*g->writer).substr(0, 44), " 00000000 00000123 00000ABC 0000000000018421");
}

TEST(Finalize, ITunSmpbComesLastUnlessAlreadyPresent)
{
    memory_io io;
    auto writer = started_writer(io, {.flags = M4A_FLAG_ITUNSMPB | M4A_FLAG_EDIT_LIST});
    write_frames(*writer, 10);
    writer->set_gapless(2048, 100);
    // The placeholder is added before the title, so its value must be replaced in place: still two
    // items, with the tag first. The count is 10240 - 2048 - 100 = 8092 = 0x1F9C.
    writer->add_long_tag("iTunSMPB", "placeholder");
    writer->add_text_item(0xA96E616D, "title");
    ASSERT_EQ(writer->finalize(false), 0);
    ASSERT_EQ(writer->items.size(), 2u);
    EXPECT_EQ(writer->items[0].name, "iTunSMPB");
    EXPECT_EQ(itunsmpb_of(*writer).substr(0, 44), " 00000000 00000800 00000064 0000000000001F9C");
}

// The tag needs both its flag and a gap. One case sets the flag with no priming or padding, the
// other has a gap but asks for the edit list alone.
struct no_tag_case {
    const char* name;
    uint32_t flags;
    uint32_t priming;
    uint32_t padding;
};

class FinalizeWithoutITunSmpb : public testing::TestWithParam<no_tag_case> {};

TEST_P(FinalizeWithoutITunSmpb, WritesNoItem)
{
    const no_tag_case c = GetParam();
    auto f = finish(20, false, {.flags = c.flags}, c.priming, c.padding);
    ASSERT_EQ(f->result, 0);
    EXPECT_TRUE(f->writer->items.empty());
    EXPECT_TRUE(find_box(std::span(f->io.bytes).subspan(48 + f->writer->media_data_size),
                         "moov/udta").empty());
}

INSTANTIATE_TEST_SUITE_P(Gapless, FinalizeWithoutITunSmpb,
                         testing::Values(no_tag_case{"NoGap", M4A_FLAG_ITUNSMPB, 0, 0},
                                         no_tag_case{"EditListOnly", M4A_FLAG_EDIT_LIST, 2048, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

class FinalizeRelocated : public testing::TestWithParam<uint32_t> {};

TEST_P(FinalizeRelocated, MoovMovesInFrontOfTheMediaData)
{
    const uint32_t frames = GetParam();
    // The same recording without relocation serves as the reference for the size of moov and for
    // the media bytes.
    auto plain = finish(frames, false, {.flags = M4A_FLAG_ITUNSMPB}, 2048, 500);
    auto moved = finish(frames, true, {.flags = M4A_FLAG_ITUNSMPB}, 2048, 500);
    ASSERT_EQ(moved->result, 0);
    const uint64_t n = moved->writer->media_data_size;
    const auto& bytes = moved->io.bytes;

    auto moov = std::span(bytes).subspan(32);
    const uint32_t m = be32(moov, 0);
    EXPECT_EQ(text_at(moov, 4, 4), "moov");
    EXPECT_EQ(m, plain->io.bytes.size() - 48 - n);  // offsets stay 32-bit: same size
    // After moov come a free box of 0x400 = 1024 bytes, the 8-byte free box and the 8-byte mdat
    // header. The media therefore starts at 32 + m + 1024 + 16, which is the 48 + m + 1024 checked
    // below.
    EXPECT_EQ(text_at(bytes, 32 + m, 8), std::string("\0\0\x04\0" "free", 8));
    EXPECT_EQ(text_at(bytes, 32 + m + 1024, 8), std::string("\0\0\0\x08" "free", 8));
    EXPECT_EQ(be32(bytes, 32 + m + 1032), n + 8);
    EXPECT_EQ(text_at(bytes, 32 + m + 1036, 4), "mdat");
    EXPECT_EQ(moved->writer->media_data_start, 48 + m + 1024);
    EXPECT_EQ(bytes.size(), 48 + m + 1024 + n);  // nothing after the media

    auto offsets = chunk_offsets_in(moov.subspan(0, m));
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(offsets[0], 48u + m + 1024);
    expect_chunks_land(moved->writer->tracks[0], offsets, reader_of(moved->io));
    // Same media bytes as the file that was not relocated.
    EXPECT_TRUE(std::equal(bytes.begin() + 48 + m + 1024, bytes.end(), plain->io.bytes.begin() + 48));
}

// 100 frames move in one block; 12000 frames (about 2.5 MiB) need two.
INSTANTIATE_TEST_SUITE_P(Frames, FinalizeRelocated, testing::Values(100u, 12000u));

TEST(Finalize, RelocationWithoutBufferLeavesTheFileComplete)
{
    auto plain = finish(100, false);
    memory_io io;
    auto writer = started_writer(io);
    write_frames(*writer, 100);
    int32_t result;
    {
        // The guard covers just the finalize call, so allocations made by the checks afterwards
        // are not affected. The error is reported, but the file and the offsets must match a run
        // that never asked for relocation.
        large_allocations_fail guard{2 * 1024 * 1024};
        result = writer->finalize(true);
    }
    EXPECT_EQ(result, M4A_ERR_NOMEM);
    EXPECT_EQ(io.bytes, plain->io.bytes);
    EXPECT_EQ(writer->tracks[0].chunks[0].offset, 48u);
    EXPECT_EQ(writer->media_data_start, 48);
}

struct bad_read_case {
    const char* name;
    bool fail;
    bool short_read;
};

class RelocationBadRead : public testing::TestWithParam<bad_read_case> {};

TEST_P(RelocationBadRead, StopsMovingAndReportsIo)
{
    const bad_read_case c = GetParam();
    memory_io io;
    auto writer = started_writer(io);
    write_frames(*writer, 100);
    // Reads are spoiled after the frames are written, so the fault can only show during finalize.
    io.fail_reads = c.fail;
    io.short_reads = c.short_read;
    const size_t writes_before = io.writes.size();
    EXPECT_EQ(writer->finalize(true), M4A_ERR_IO);
    // The media block is never written out after a bad read.
    const uint64_t n = writer->media_data_size;
    // The media of 100 frames moves as one block, so a write of exactly n bytes would be that
    // block.
    for (size_t i = writes_before; i < io.writes.size(); ++i)
        EXPECT_NE(io.writes[i].size, n) << "write at " << io.writes[i].offset;
    // Nothing had moved yet, so the file is the complete one with the movie
    // box at its end, and the tables still point at the media data.
    auto plain = finish(100, false);
    EXPECT_EQ(io.bytes, plain->io.bytes);
    EXPECT_EQ(writer->tracks[0].chunks[0].offset, 48u);
}

INSTANTIATE_TEST_SUITE_P(Reads, RelocationBadRead,
                         testing::Values(bad_read_case{"Failing", true, false},
                                         bad_read_case{"Short", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Finalize, FailingDeviceDuringFinalizeIsReported)
{
    memory_io io;
    auto writer = started_writer(io);
    write_frames(*writer, 30);
    io.capacity = io.bytes.size() + 100;  // the last chunk and moov do not fit
    EXPECT_EQ(writer->finalize(false), M4A_ERR_IO);
}

// One callback fails once during finalization: the error is reported
// whichever call it was, and every later field is still written.
struct callback_failure_case {
    const char* name;
    memory_io::op kind;
    std::optional<uint64_t> index;  // counted from the start of finalize; none: the last call
};

class FinalizeCallbackFailure : public testing::TestWithParam<callback_failure_case> {};

TEST_P(FinalizeCallbackFailure, IsReportedAndWritingGoesOn)
{
    const callback_failure_case c = GetParam();
    auto prepare = [](memory_io& io) {
        auto writer = started_writer(io, {.flags = M4A_FLAG_ITUNSMPB});
        write_frames(*writer, 30);
        writer->set_gapless(2048, 100);
        writer->add_text_item(0xA96E616D, "title");
        return writer;
    };
    memory_io clean_io;
    auto clean = prepare(clean_io);
    // A copy of the counters, so that the differences below cover finalize alone and leave out the
    // calls made while preparing.
    const auto clean_before = clean_io.calls;
    ASSERT_EQ(clean->finalize(false), 0);
    const uint64_t clean_writes = clean_io.calls[memory_io::op_write] - clean_before[memory_io::op_write];
    const uint64_t clean_calls = clean_io.calls[c.kind] - clean_before[c.kind];

    memory_io io;
    auto writer = prepare(io);
    const auto before = io.calls;
    // With no calls of this kind clean_calls - 1 wraps to the largest value, and the assertion
    // below then stops the test. It also catches a fixed index that finalize no longer reaches.
    const uint64_t index = c.index.value_or(clean_calls - 1);
    ASSERT_LT(index, clean_calls);
    // The device counts calls from its creation, so the index within finalize is added to the
    // count so far.
    io.fail_call = memory_io::call{c.kind, before[c.kind] + index};
    EXPECT_EQ(writer->finalize(false), M4A_ERR_IO);
    EXPECT_EQ(io.calls[memory_io::op_write] - before[memory_io::op_write], clean_writes);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FinalizeCallbackFailure,
    testing::Values(callback_failure_case{"WriteOfTheLastChunk", memory_io::op_write, 0},
                    callback_failure_case{"WriteInsideMoov", memory_io::op_write, 40},
                    callback_failure_case{"LastWrite", memory_io::op_write, std::nullopt},
                    callback_failure_case{"SeekToTheMdatHeader", memory_io::op_seek, 0},
                    callback_failure_case{"LastSeek", memory_io::op_seek, std::nullopt},
                    callback_failure_case{"TellForTheLastChunk", memory_io::op_tell, 0},
                    callback_failure_case{"LastTell", memory_io::op_tell, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Files beyond 4 GiB: the media data are mostly a hole that the sparse sink
// does not store; the frames around it are real.
struct large_case {
    const char* name;
    uint64_t media_size;
    bool large_header;
    bool co64;
};

struct large_file {
    sparse_io io;
    std::unique_ptr<m4a_writer> writer;
};

// 43 frames: two chunks before a hole, the last chunk (one frame) after it.
std::unique_ptr<large_file> large_media(uint64_t media_size)
{
    auto file = std::make_unique<large_file>();
    file->writer = started_writer(file->io);
    write_frames(*file->writer, 43);
    // Frame 42 is still held by the writer and not yet in media_data_size, so its size is added by
    // hand. Moving the position and the size by the same hole lets finalize write that frame at
    // the far end, for a total of exactly media_size. A media_size below the real data would wrap
    // the subtraction.
    const uint64_t real = file->writer->media_data_size + synthetic_frame(42).size();
    const uint64_t hole = media_size - real;
    file->io.position += int64_t(hole);
    file->writer->media_data_size += hole;
    return file;
}

class FinalizeLarge : public testing::TestWithParam<large_case> {};

TEST_P(FinalizeLarge, MdatHeaderAndOffsetTableWiden)
{
    const large_case c = GetParam();
    auto f = large_media(c.media_size);
    ASSERT_EQ(f->writer->finalize(false), 0);
    ASSERT_EQ(f->writer->media_data_size, c.media_size);
    sparse_io& io = f->io;

    // 0xFFFFFFF7 + 8 is 0xFFFFFFFF, the largest size a 32-bit header can hold. One byte more needs
    // the 16-byte header, which takes over the free box at 32, so the media stays at 48 either
    // way.
    auto header = io.bytes_at(32, 16);
    if (c.large_header) {
        EXPECT_EQ(be32(header, 0), 1u);
        EXPECT_EQ(text_at(header, 4, 4), "mdat");
        EXPECT_EQ(be64(header, 8), c.media_size + 16);
    } else {
        EXPECT_EQ(text_at(header, 4, 4), "free");
        EXPECT_EQ(be32(header, 8), c.media_size + 8);
        EXPECT_EQ(text_at(header, 12, 4), "mdat");
    }
    const int64_t moov_at = 48 + int64_t(c.media_size);
    auto moov = io.bytes_at(moov_at, uint32_t(io.end - moov_at));
    EXPECT_EQ(be32(moov, 0), moov.size());
    // The offset table widens by where the last chunk starts, not by the size of mdat, so the
    // smallest 64-bit mdat still has an stco.
    EXPECT_EQ(!find_box(moov, "moov/trak/mdia/minf/stbl/co64").empty(), c.co64);
    auto offsets = chunk_offsets_in(moov);
    EXPECT_EQ(offsets[0], 48u);
    expect_chunks_land(f->writer->tracks[0], offsets,
                       [&io](int64_t at, uint32_t n) { return io.bytes_at(at, n); });
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FinalizeLarge,
    testing::Values(large_case{"Largest32BitMdat", 0xFFFFFFF7, false, false},
                    large_case{"Smallest64BitMdat", 0xFFFFFFF8, true, false},
                    large_case{"LastChunkBeyond4GiB", 0x100001000, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Finalize, RelocationPastFourGiBSwitchesToCo64AndMovesEveryChunk)
{
    // The last chunk starts just below 4 GiB and crosses it when moved; the
    // 4 GiB of media are moved for real, through the sparse sink.
    const uint64_t n = 0xFFFFFFF8;
    auto plain = large_media(n);
    ASSERT_EQ(plain->writer->finalize(false), 0);
    const uint32_t written_size = uint32_t(plain->io.end - 48 - int64_t(n));
    ASSERT_LE(plain->writer->tracks[0].chunks.back().offset, 0xFFFFFFFFu);

    auto f = large_media(n);
    ASSERT_EQ(f->writer->finalize(true), 0);
    sparse_io& io = f->io;
    auto head = io.bytes_at(32, 8);
    const uint32_t m = be32(head, 0);
    EXPECT_EQ(text_at(head, 4, 4), "moov");
    EXPECT_EQ(m, written_size + 3 * 4);  // three offsets grew to 8 bytes
    auto moov = io.bytes_at(32, m);
    EXPECT_FALSE(find_box(moov, "moov/trak/mdia/minf/stbl/co64").empty());

    // The 1024-byte free box is followed by a 16-byte mdat header: size field 1, the type, then
    // the 64-bit size. It replaces both the small free box and the 32-bit header.
    auto gap = io.bytes_at(32 + m, 1024 + 16);
    EXPECT_EQ(text_at(gap, 0, 8), std::string("\0\0\x04\0" "free", 8));
    EXPECT_EQ(be32(gap, 1024), 1u);
    EXPECT_EQ(text_at(gap, 1028, 4), "mdat");
    EXPECT_EQ(be64(gap, 1032), n + 16);
    EXPECT_EQ(f->writer->media_data_start, 48 + m + 1024);
    EXPECT_EQ(io.end, int64_t(48 + m + 1024 + n));

    auto offsets = chunk_offsets_in(moov);
    // Widening the table makes moov 12 bytes longer, which pushes the media back as well. The
    // offsets have to include that growth, so they are checked against the final m.
    EXPECT_EQ(offsets[0], 48u + m + 1024);
    EXPECT_GT(offsets[2], 0xFFFFFFFFu);
    expect_chunks_land(f->writer->tracks[0], offsets,
                       [&io](int64_t at, uint32_t size) { return io.bytes_at(at, size); });
}

}  // namespace
