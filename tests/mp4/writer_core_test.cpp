/*
 * Drives an m4a_writer over a memory sink and checks both the bytes it emits and its running
 * state: the opening boxes, the grouping of samples into chunks, the peak bitrate, buffer growth
 * and failures. Tests that write samples begin with started_writer(), then look at tracks[0], in
 * places both before and after finalize(). Samples gather in a chunk buffer that goes out when a
 * later sample opens the next chunk or when finalize() runs, so offsets and sink errors show up
 * later than the sample that caused them. An error stays in the writer: later samples return -1
 * and finalize() fails too.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "test_io.hpp"
#include "writer_fixture.hpp"

namespace {

TEST(WriterCore, BeginWritesFtypFreeAndEmptyMdatHeader)
{
    memory_io io;
    auto writer = started_writer(io);
    // The ftyp box takes 32 bytes and the free and mdat headers 8 each, so media starts at 32 + 8
    // + 8 = 48, the base of the chunk offsets in the tests below. The mdat size is still zero at
    // this point.
    const std::vector<uint8_t> expected = {
        0, 0, 0, 32, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 0, 0, 0, 0,
        'M', '4', 'A', ' ', 'm', 'p', '4', '2', 'i', 's', 'o', 'm', 0, 0, 0, 0,
        0, 0, 0, 8, 'f', 'r', 'e', 'e',
        0, 0, 0, 0, 'm', 'd', 'a', 't',
    };
    EXPECT_EQ(io.bytes, expected);
    EXPECT_EQ(writer->media_data_start, 48);
    EXPECT_EQ(writer->error, 0);
}

TEST(WriterCore, CreateSetsTrackDefaults)
{
    memory_io io;
    // The constant is the number of seconds from 1904, where MP4 times start, to the Unix epoch in
    // 1970. The clock is read before create(), and the 5 second tolerance below covers a tick in
    // between.
    const auto now_since_1904 = double(std::time(nullptr)) + 2082844800.0;
    auto writer = m4a_writer::create(io, 48000);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->timescale, 48000u);
    ASSERT_EQ(writer->tracks.size(), 1u);
    EXPECT_EQ(writer->tracks[0].timescale, 48000u);
    EXPECT_EQ(writer->tracks[0].sample_entry_type, 0x6D703461u);  // mp4a
    EXPECT_EQ(writer->tracks[0].channel_count, 2);
    EXPECT_NEAR(double(writer->creation_time), now_since_1904, 5.0);
    EXPECT_EQ(writer->tracks[0].creation_time, writer->creation_time);
    EXPECT_EQ(writer->modification_time, writer->creation_time);
}

// samples_per_chunk is the largest number of frames that fits in half a second. At 44100 Hz that
// is 22050 / 1024 = 21.5, so 21. The row with 960-sample frames at 48000 Hz divides evenly, 24000
// / 960 = 25, and shows that exactly half a second is still allowed.
struct chunking_case {
    uint32_t timescale;
    uint32_t frame_duration;
    uint32_t samples_per_chunk;
};

class WriterChunking : public testing::TestWithParam<chunking_case> {};

TEST_P(WriterChunking, ChunksSpanAtMostHalfASecondAndLieBackToBack)
{
    const chunking_case c = GetParam();
    memory_io io;
    auto writer = started_writer(io, {.timescale = c.timescale, .frame_duration = c.frame_duration});
    // Two full chunks and three more frames leave the third chunk open when the loop ends, so
    // flushed and buffered chunks can be compared.
    const uint32_t count = 2 * c.samples_per_chunk + 3;
    const std::vector<uint8_t> media = write_frames(*writer, count);
    // A reference, not a copy, so the checks after finalize() see the updated entries.
    const auto& chunks = writer->tracks[0].chunks;

    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].sample_count, c.samples_per_chunk);
    EXPECT_EQ(chunks[1].sample_count, c.samples_per_chunk);
    EXPECT_EQ(chunks[2].sample_count, 3u);
    EXPECT_EQ(chunks[0].duration, c.samples_per_chunk * c.frame_duration);
    // Offsets appear only once a chunk's bytes are out.
    EXPECT_EQ(chunks[0].offset, 48u);
    EXPECT_EQ(chunks[1].offset, 48u + chunks[0].size);
    // The third chunk is still in the buffer: it has no offset yet and is missing from
    // media_data_size until finalize() flushes it.
    EXPECT_EQ(chunks[2].offset, 0u);
    EXPECT_EQ(writer->media_data_size, uint64_t(chunks[0].size) + chunks[1].size);

    ASSERT_EQ(writer->finalize(false), 0);
    EXPECT_EQ(chunks[2].offset, chunks[1].offset + chunks[1].size);
    EXPECT_EQ(writer->media_data_size, media.size());
    EXPECT_TRUE(std::equal(media.begin(), media.end(), io.bytes.begin() + 48));
    EXPECT_EQ(writer->tracks[0].duration, uint64_t(count) * c.frame_duration);
}

INSTANTIATE_TEST_SUITE_P(Rates, WriterChunking,
                         testing::Values(chunking_case{44100, 1024, 21},
                                         chunking_case{48000, 1024, 23},
                                         chunking_case{24000, 1024, 11},
                                         chunking_case{48000, 960, 25}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, as in
                             // 44100Hz_1024.
                             return std::to_string(info.param.timescale) + "Hz_" +
                                    std::to_string(info.param.frame_duration);
                         });

TEST(WriterCore, SampleLongerThanHalfASecondGetsItsOwnChunk)
{
    memory_io io;
    // The limit is 500 ticks and a frame lasts 600, so an empty chunk has to accept a sample that
    // exceeds the limit alone.
    auto writer = started_writer(io, {.timescale = 1000, .frame_duration = 600});
    write_frames(*writer, 3);
    const auto& chunks = writer->tracks[0].chunks;
    ASSERT_EQ(chunks.size(), 3u);
    for (const m4a_chunk_entry& chunk : chunks)
        EXPECT_EQ(chunk.sample_count, 1u);
}

TEST(WriterCore, MaxBitrateFollowsTheNewestSecond)
{
    memory_io io;
    auto writer = started_writer(io);
    const std::vector<uint8_t> small(100), large(1000);

    writer->write_sample(small);
    // One frame alone already counts: 100 bytes over 1024/44100 s.
    EXPECT_EQ(writer->tracks[0].max_bitrate, uint32_t(100 * 8.0 * 44100 / 1024 + 0.5));
    EXPECT_EQ(writer->tracks[0].max_bitrate, 34453u);

    for (int i = 0; i < 59; ++i)
        writer->write_sample(small);
    // Sixty equal frames give the same rate as one, because the bytes are divided by the time they
    // span and not by a fixed second.
    EXPECT_EQ(writer->tracks[0].max_bitrate, 34453u);

    // The window is the 44 newest frames (44 * 1024 >= 44100 > 43 * 1024).
    writer->write_sample(large);
    EXPECT_EQ(writer->tracks[0].max_bitrate, uint32_t((43 * 100 + 1000) * 8.0 * 44100 / (44 * 1024) + 0.5));
    EXPECT_EQ(writer->tracks[0].max_sample_size, 1000u);

    // Where a second is a whole number of frames (48 kHz, 480-sample frames)
    // the window is exactly 100 frames, not 101: 99 small and the large one.
    memory_io edge_io;
    auto edge = started_writer(edge_io, {.timescale = 48000, .frame_duration = 480});
    for (int i = 0; i < 100; ++i)
        edge->write_sample(small);
    EXPECT_EQ(edge->tracks[0].max_bitrate, 80000u);
    edge->write_sample(large);
    // The large frame pushes out the oldest small one: 10900 bytes in exactly one second make
    // 87200 bits per second.
    EXPECT_EQ(edge->tracks[0].max_bitrate, (99 * 100 + 1000) * 8u);
}

TEST(WriterCore, FullDeviceFailsEverySampleFromTheFailingFlushOn)
{
    memory_io io;
    // Frames have at most 212 bytes, so the first chunk of 21 surely fits. It really takes 4306
    // bytes, which leaves 146 of the 4500 free, too few for the second.
    io.capacity = 48 + 21 * 212;  // about one chunk of frames fits
    auto writer = started_writer(io);

    testing::internal::CaptureStderr();
    std::vector<int> results;
    for (uint32_t i = 0; i < 60; ++i)
        results.push_back(writer->write_sample(synthetic_frame(i)));
    const std::string messages = testing::internal::GetCapturedStderr();

    // The 43rd frame opens chunk 3 and flushes chunk 2, which does not fit.
    for (uint32_t i = 0; i < 60; ++i)
        EXPECT_EQ(results[i], i < 42 ? 0 : -1) << "frame " << i;
    std::string expected;
    for (int i = 42; i < 60; ++i)
        expected += "ERROR: failed to write m4a sample\n";
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(writer->error, M4A_ERR_IO);
    // Failed samples are not recorded, but the duration follows every call.
    EXPECT_EQ(writer->tracks[0].samples.size(), 43u);
    // All 60 calls add their 1024 ticks, though the sample table has 43 entries: the frame that
    // ran into the failed flush is in it, the 17 after it are not.
    EXPECT_EQ(writer->tracks[0].duration, 60u * 1024);

    testing::internal::CaptureStderr();
    EXPECT_LT(writer->finalize(false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WriterCore, FailingHeaderShowsAtTheFirstSample)
{
    memory_io io;
    // Room for ftyp and free only, 32 + 8 bytes. The failure happens inside begin() and is kept
    // until a sample asks for it.
    io.capacity = 40;  // the mdat header does not fit
    auto writer = started_writer(io);
    testing::internal::CaptureStderr();
    EXPECT_EQ(writer->write_sample(synthetic_frame(0)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: failed to write m4a sample\n");
    EXPECT_TRUE(writer->tracks[0].samples.empty());
    EXPECT_EQ(writer->finalize(false), M4A_ERR_IO);
}

TEST(WriterCore, ChunkBufferOutOfMemoryIsReportedOnceAndSticks)
{
    memory_io io;
    auto writer = started_writer(io);
    const std::vector<uint8_t> huge(1 << 20), small(100);
    testing::internal::CaptureStderr();
    {
        large_allocations_fail guard{1 << 20};
        EXPECT_EQ(writer->write_sample(huge), -1);
    }
    // The guard is gone here, so this small sample fails because of the stored error and not for
    // lack of memory.
    EXPECT_EQ(writer->write_sample(small), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: failed to write m4a sample\nERROR: failed to write m4a sample\n");
    EXPECT_EQ(writer->error, M4A_ERR_NOMEM);
    EXPECT_EQ(writer->tracks[0].chunk_used, 0u);
    EXPECT_EQ(writer->finalize(false), M4A_ERR_NOMEM);
}

TEST(WriterCore, ChunkBufferGrowsToPowersOfTwo)
{
    memory_io io;
    auto writer = started_writer(io);
    writer->write_sample(std::vector<uint8_t>(300));
    // The vector's size is the room available, while chunk_used counts the bytes filled. 300 bytes
    // need 512, and 600 need 1024.
    EXPECT_EQ(writer->tracks[0].chunk_buffer.size(), 512u);
    writer->write_sample(std::vector<uint8_t>(300));
    EXPECT_EQ(writer->tracks[0].chunk_buffer.size(), 1024u);
    EXPECT_EQ(writer->tracks[0].chunk_used, 600u);
}

TEST(WriterCore, DecoderConfigIsCopiedAndCanShrinkToNothing)
{
    memory_io io;
    auto writer = m4a_writer::create(io, 44100);
    std::vector<uint8_t> config = {0x13, 0x90, 0x56, 0xE5};
    writer->set_decoder_config(config);
    config[0] = 0;
    EXPECT_EQ(writer->tracks[0].decoder_config, (std::vector<uint8_t>{0x13, 0x90, 0x56, 0xE5}));
    writer->set_decoder_config({});
    EXPECT_TRUE(writer->tracks[0].decoder_config.empty());
}

}  // namespace
