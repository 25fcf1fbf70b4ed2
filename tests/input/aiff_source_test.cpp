/*
 * These tests build small AIFF and AIFF-C files in memory and check what the reader makes of them.
 * A case goes from the fixture builder through open_aiff, which wires a byte source, a tag mapper
 * and a tag list to an aiff_source and parses the header. The test then compares format, length
 * and data offset, and drains the samples against the same ramp that was stored. Most files are
 * run twice, as a seekable disk file and as a pipe, because the two learn the end of the sound in
 * different ways. Text chunks are checked through the tag list, before and after draining.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "input/aiff_source.hpp"
#include "input_test_support.hpp"
#include "support/aiff_fixture.hpp"
#include "tags/tag_list.hpp"
#include "tags/tag_mapper.hpp"

namespace {

namespace af = aiff_fixture;
using bytes = std::vector<uint8_t>;

// Even the 8-bit case expects the big-endian bit, though a single byte has no order.
constexpr uint32_t S_BE = PCM_SINT | PCM_BIG_ENDIAN;
constexpr uint32_t F_BE = PCM_FLOAT | PCM_BIG_ENDIAN;

// The reader over an in-memory file; tags go into a list of its own.
struct opened {
    // Valid for as long as source lives, and used to look at the stream position after reads.
    memory_byte_source* stream = nullptr;  // owned by source
    std::unique_ptr<aiff_source> source;
    int parse = -1;
    // The list and the mapper live on the heap so that their addresses stay the same when an
    // opened is moved: the sink holds a plain pointer to the list, and the source one to the
    // mapper.
    std::unique_ptr<tag_list> tags = std::make_unique<tag_list>();
    std::unique_ptr<tag_mapper> mapper = std::make_unique<tag_mapper>();
};

// The parse result is stored and not asserted, so that accepted and refused files can share this
// helper. A small max_read makes the stream hand out its bytes in pieces, as a real pipe may.
opened open_aiff(bytes file, bool seekable = true, bool ignore_length = false,
                 uint32_t max_read = UINT32_MAX)
{
    opened o;
    // The lambda captures the list's own address and not a reference to o, which may be moved on
    // return.
    o.mapper->sink = [list = o.tags.get()](const tag_entry& e) { list->append(e); };
    auto stream = std::make_unique<memory_byte_source>(
        std::move(file), memory_byte_source::options{.seekable = seekable, .max_read = max_read});
    // Must come before the move below, which leaves stream null.
    o.stream = stream.get();
    o.source = std::make_unique<aiff_source>(std::move(stream), ignore_length, o.mapper.get());
    o.parse = o.source->parse_aiff_header();
    return o;
}

// Works on a copy, so the caller's fields stay as they were. The plain function pointer accepts
// only lambdas without captures.
af::comm_fields with(af::comm_fields f, void (*change)(af::comm_fields&))
{
    change(f);
    return f;
}

// Header sizes: FORM 12, COMM 26 (AIFF) or 32 (AIFF-C, empty name), SSND 16.
constexpr int64_t AIFF_DATA = 12 + 26 + 16;
// COMM is 8 bytes of chunk header and 18 of fields; AIFF-C adds a four-byte type and an empty name
// padded to two. SSND is 8 bytes of header, then 4 of offset and 4 of block size. The samples
// therefore start at 54 in AIFF and at 60 here.
constexpr int64_t AIFC_DATA = 12 + 32 + 16;

struct accepted_case {
    const char* name;
    bytes file;
    uint32_t sample_type;
    uint8_t bits;
    // Channels times the bits rounded up to whole bytes: 12 bits in one channel give 2, 24 bits in
    // two channels give 6.
    uint8_t bytes_per_frame;
    uint8_t channels;
    uint32_t rate;
    int64_t data_offset;
    // The two counts differ where the sound chunk's size is no use: a disk file is bounded by its
    // own size, while a pipe can only report what the header says, or that the length is unknown.
    int64_t frames_disk;
    int64_t frames_pipe;
};

std::vector<accepted_case> accepted_cases()
{
    auto aiff = [](const af::comm_fields& c, const bytes& samples) {
        return af::builder("AIFF").comm(c).ssnd(samples).build();
    };
    auto aifc = [](const af::comm_fields& c, const bytes& samples) {
        return af::builder("AIFC").comm(c).ssnd(samples).build();
    };
    // With this name COMM takes 8 + 18 + 4 + 16 = 46 bytes in place of 32, which is the 8 + 38 in
    // the expected offset.
    auto named = af::comm(2, 16, 10, 44100, "NONE");
    named.compression_name = "not compressed";  // 15 bytes with its length, padded to 16
    // Expected offsets add up whole chunks, pad bytes included. In the odd-chunk case MARK is 8 +
    // 5 + 1 = 14, NAME 8 + 3 + 1 = 12 and the three-byte ID3 chunk 12 as well. Sound of 42 bytes
    // in four-byte frames gives 10 frames, and the last 2 bytes are dropped. The size 0x7F000008
    // less the 8 bytes of offset and block size is 0x7F000000, or 0x1FC00000 frames of 4 bytes, so
    // there COMM and the chunk agree and only the disk file's size shows the truth.
    return {
        {"aiff_s16_stereo", aiff(af::comm(2, 16, 100), ramp(400)), S_BE, 16, 4, 2, 44100, AIFF_DATA, 100, 100},
        {"aiff_s8_is_signed", aiff(af::comm(1, 8, 33, 8000), ramp(33)), S_BE, 8, 1, 1, 8000, AIFF_DATA, 33, 33},
        {"aiff_s24", aiff(af::comm(2, 24, 10, 48000), ramp(60)), S_BE, 24, 6, 2, 48000, AIFF_DATA, 10, 10},
        {"aiff_s12_in_two_bytes", aiff(af::comm(1, 12, 10), ramp(20)), S_BE, 12, 2, 1, 44100, AIFF_DATA, 10, 10},
        {"aiff_s32", aiff(af::comm(1, 32, 10, 96000), ramp(40)), S_BE, 32, 4, 1, 96000, AIFF_DATA, 10, 10},
        {"aiff_eight_channels", aiff(af::comm(8, 16, 10), ramp(160)), S_BE, 16, 16, 8, 44100, AIFF_DATA, 10, 10},
        {"aiff_rate_1hz", aiff(af::comm(1, 16, 10, 1), ramp(20)), S_BE, 16, 2, 1, 1, AIFF_DATA, 10, 10},
        {"aiff_rate_top", aiff(af::comm(1, 16, 10, 0xFFFFFFFFu), ramp(20)), S_BE, 16, 2, 1, 0xFFFFFFFFu,
         AIFF_DATA, 10, 10},
        {"aifc_none", aifc(af::comm(2, 16, 10), ramp(40)), S_BE, 16, 4, 2, 44100, AIFC_DATA, 10, 10},
        {"aifc_twos", aifc(af::comm(2, 16, 10, 44100, "twos"), ramp(40)), S_BE, 16, 4, 2, 44100, AIFC_DATA, 10, 10},
        {"aifc_sowt_little_endian", aifc(af::comm(2, 24, 10, 44100, "sowt"), ramp(60)), PCM_SINT, 24, 6, 2,
         44100, AIFC_DATA, 10, 10},
        {"aifc_fl32", aifc(af::comm(2, 32, 10, 44100, "fl32"), ramp(80)), F_BE, 32, 8, 2, 44100, AIFC_DATA, 10, 10},
        // The float types fix the width, whatever COMM's bits say.
        {"aifc_FL32_bits_field_ignored", aifc(af::comm(1, 0, 10, 44100, "FL32"), ramp(40)), F_BE, 32, 4, 1,
         44100, AIFC_DATA, 10, 10},
        {"aifc_fl64", aifc(af::comm(2, 64, 10, 44100, "fl64"), ramp(160)), F_BE, 64, 16, 2, 44100, AIFC_DATA,
         10, 10},
        {"aifc_FL64", aifc(af::comm(1, 16, 10, 44100, "FL64"), ramp(80)), F_BE, 64, 8, 1, 44100, AIFC_DATA, 10, 10},
        {"aifc_fver_and_compression_name",
         af::builder("AIFC").chunk("FVER", {0xA2, 0x80, 0x51, 0x40}).comm(named).ssnd(ramp(40)).build(), S_BE,
         16, 4, 2, 44100, 12 + 12 + 8 + 38 + 16, 10, 10},
        {"odd_chunks_before_and_after_comm_padded",
         af::builder().chunk("MARK", ramp(5)).text("NAME", "abc").comm(af::comm(2, 16, 10))
             .chunk("INST", ramp(20)).chunk("ID3 ", ramp(3)).ssnd(ramp(40)).build(),
         S_BE, 16, 4, 2, 44100, 12 + 14 + 12 + 26 + 28 + 12 + 16, 10, 10},
        {"comm_with_trailing_bytes", aiff(with(af::comm(1, 16, 10), [](auto& c) { c.trailing = {9, 9, 9}; }),
                                          ramp(20)),
         S_BE, 16, 2, 1, 44100, 12 + 30 + 16, 10, 10},
        {"later_comm_replaces",
         af::builder().comm(af::comm(2, 16, 99)).comm(af::comm(1, 24, 10, 22050)).ssnd(ramp(30)).build(), S_BE,
         24, 3, 1, 22050, 12 + 26 + 26 + 16, 10, 10},
        {"ssnd_offset_skipped", af::builder().comm(af::comm(2, 16, 10)).ssnd(ramp(40), 6, 8).build(), S_BE, 16,
         4, 2, 44100, AIFF_DATA + 6, 10, 10},
        {"comm_frames_fewer_than_data", aiff(af::comm(2, 16, 5), ramp(40)), S_BE, 16, 4, 2, 44100, AIFF_DATA, 5, 5},
        // The chunk bounds the count: the text after it is not audio.
        {"comm_frames_beyond_the_chunk",
         af::builder().comm(af::comm(2, 16, 50)).ssnd(ramp(42)).text("ANNO", "not audio").build(), S_BE, 16, 4,
         2, 44100, AIFF_DATA, 10, 10},
        // As written to a pipe: the size is 0, the samples run to the end.
        {"ssnd_size_zero", af::builder().comm(af::comm(2, 16, 0)).ssnd(ramp(42), 0, 0, 0).build(), S_BE, 16, 4,
         2, 44100, AIFF_DATA, 10, PCM_LENGTH_UNKNOWN},
        // sox on a pipe: a size far past the end, and as many frames in COMM.
        {"ssnd_size_past_the_end",
         af::builder().comm(af::comm(1, 32, 0x1FC00000)).ssnd(ramp(40), 0, 0, 0x7F000008).build(), S_BE, 32, 4,
         1, 44100, AIFF_DATA, 10, 0x1FC00000},
        {"no_frames", aiff(af::comm(2, 16, 0), {}), S_BE, 16, 4, 2, 44100, AIFF_DATA, 0, 0},
    };
}

TEST(AiffHeader, AcceptedVariantsOnDiskAndThroughAPipe)
{
    for (const auto& c : accepted_cases()) {
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (seekable ? " (disk)" : " (pipe)"));
            // Five bytes per read are fewer than a chunk header's eight, so on the pipe header
            // fields and frames are split between reads.
            auto o = open_aiff(c.file, seekable, false, seekable ? UINT32_MAX : 5);
            ASSERT_EQ(o.parse, 0);
            const sample_format& f = o.source->format();
            EXPECT_EQ(f.sample_type, c.sample_type);
            EXPECT_EQ(f.bits_per_channel, c.bits);
            EXPECT_EQ(f.bytes_per_frame, c.bytes_per_frame);
            EXPECT_EQ(f.channels_per_frame, c.channels);
            EXPECT_EQ(f.sample_rate, c.rate);
            EXPECT_EQ(f.channel_mask, 0u);
            EXPECT_EQ(o.source->data_offset(), c.data_offset);
            EXPECT_EQ(o.source->length(), seekable ? c.frames_disk : c.frames_pipe);
            // The frames are the bytes after SSND's offset, as many as there are.
            auto out = drain<uint8_t>(*o.source, 3);
            // On the pipe the reported length may be unknown or far too large, so the smaller
            // count is what can really be read. This needs PCM_LENGTH_UNKNOWN to compare above the
            // real counts.
            int64_t frames = std::min<int64_t>(c.frames_disk, c.frames_pipe);
            ASSERT_EQ(out.samples.size(), static_cast<size_t>(frames) * f.bytes_per_frame);
            EXPECT_EQ(out.samples, ramp(out.samples.size()));
            // A stream that ends before the promised frame count is an ordinary end with 0, not an
            // error.
            EXPECT_EQ(out.results.back(), 0);
            EXPECT_EQ(o.source->position(), frames);
        }
    }
}

// Several cases sit just past a limit that an accepted case touches: 9 channels against 8, 33 bits
// against 32, and 2 to the 32 Hz against 0xFFFFFFFF.
TEST(AiffHeader, RefusedVariantsOnDiskAndThroughAPipe)
{
    auto pcm = af::comm(2, 16, 10);
    auto aiff = [](const af::comm_fields& c) { return af::builder("AIFF").comm(c).ssnd(ramp(40)).build(); };
    auto aifc = [](const af::comm_fields& c) { return af::builder("AIFC").comm(c).ssnd(ramp(40)).build(); };
    // Puts the ten raw rate bytes into an otherwise valid COMM, so the rate alone can cause the
    // refusal.
    auto rate = [pcm](std::array<uint8_t, 10> r) {
        auto c = pcm;
        c.rate = r;
        return af::builder().comm(c).ssnd(ramp(40)).build();
    };
    // The sizes are chosen around the fixed fields. A COMM of 17 is one byte short of 18, and a
    // COMM of 18 in AIFF-C has no room for the compression type. An SSND of 4 cannot hold its own
    // 8 bytes of offset and block size; one of 16 leaves 8 bytes of data, fewer than the offset of
    // 20. The unnormalised rate has exponent 16383 and mantissa 1, which is 2 to the power of -63.
    const struct {
        const char* name;
        bytes file;
    } cases[] = {
        {"container_not_form", af::builder("AIFF", "FORX").comm(pcm).ssnd(ramp(40)).build()},
        {"form_type_wave", af::builder("WAVE").comm(pcm).ssnd(ramp(40)).build()},
        {"form_type_lower_case", af::builder("aiff").comm(pcm).ssnd(ramp(40)).build()},
        {"only_the_form_header", af::builder().build()},
        {"ssnd_before_comm", af::builder().ssnd(ramp(40)).comm(pcm).build()},
        {"no_ssnd", af::builder().comm(pcm).text("NAME", "x").build()},
        {"channels_0", aiff(af::comm(0, 16, 10))},
        {"channels_9", aiff(af::comm(9, 16, 10))},
        {"bits_0", aiff(af::comm(2, 0, 10))},
        {"bits_33", aiff(af::comm(2, 33, 10))},
        {"sowt_bits_33", aifc(af::comm(2, 33, 10, 44100, "sowt"))},
        {"rate_0", rate(af::extended(0, 0))},
        {"rate_half_hz", rate(af::extended(16382, uint64_t{1} << 63))},
        {"rate_2_to_the_32", rate(af::extended(16383 + 32, uint64_t{1} << 63))},
        {"rate_negative", rate(af::extended(0x8000 | (16383 + 15), 0xAC44ull << 48))},
        {"rate_infinite", rate(af::extended(0x7FFF, uint64_t{1} << 63))},
        {"rate_not_a_number", rate(af::extended(0x7FFF, 0xC000000000000000ull))},
        {"rate_unnormalised_below_1", rate(af::extended(16383, 1))},
        {"aiff_comm_size_17", aiff(with(pcm, [](auto& c) { c.chunk_size = 17; }))},
        {"aifc_comm_without_type", aifc(with(pcm, [](auto& c) { c.chunk_size = 18; }))},
        {"aifc_alaw", aifc(af::comm(1, 16, 10, 8000, "alaw"))},
        {"aifc_ulaw", aifc(af::comm(1, 16, 10, 8000, "ulaw"))},
        {"aifc_raw_unsigned", aifc(af::comm(1, 8, 10, 8000, "raw "))},
        {"aifc_in24", aifc(af::comm(1, 24, 10, 8000, "in24"))},
        {"aifc_none_mixed_case", aifc(af::comm(1, 16, 10, 8000, "NONe"))},
        {"ssnd_size_4", af::builder().comm(pcm).ssnd(ramp(40), 0, 0, 4).build()},
        {"ssnd_offset_beyond_its_size", af::builder().comm(pcm).ssnd(ramp(40), 20, 0, 16).build()},
        {"chunk_past_the_end", af::builder().chunk("MARK", ramp(4), 5000).comm(pcm).ssnd(ramp(40)).build()},
        {"comm_past_the_end", aiff(with(pcm, [](auto& c) { c.chunk_size = 5000; }))},
        {"text_past_the_end", af::builder().comm(pcm).chunk("NAME", ramp(4), 5000).build()},
        {"comm_torn", af::builder().chunk("COMM", ramp(8), 18, false).build()},
    };
    for (const auto& c : cases) {
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (seekable ? " (disk)" : " (pipe)"));
            // With max_read left at its default, the two runs differ only in whether the stream
            // can seek.
            EXPECT_EQ(open_aiff(c.file, seekable).parse, -1);
        }
    }
}

// An open-ended sound chunk has no size to check its offset against; the
// stream's end is the bound.
TEST(AiffHeader, SoundOffsetBeyondTheStreamIsRefused)
{
    bytes file = af::builder().comm(af::comm(2, 16, 10)).ssnd(ramp(40), 0, 0, 0).build();
    // The offset field takes bytes 46 to 49 of the file, high byte first, so a 1 in byte 48 makes
    // it 256.
    file[AIFF_DATA - 8 + 2] = 0x01;  // offset 0x10000: far past the 40 bytes there are
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "disk" : "pipe");
        EXPECT_EQ(open_aiff(file, seekable).parse, -1);
    }
}

// With the flag set, neither COMM's 5 frames nor the sound chunk's size ends the audio.
TEST(AiffHeader, IgnoreLengthReadsToTheEndOfTheStream)
{
    bytes file = af::builder().comm(af::comm(2, 16, 5)).ssnd(ramp(40)).text("ANNO", "note").build();
    auto disk = open_aiff(file, true, true);
    ASSERT_EQ(disk.parse, 0);
    // The file has 54 + 40 + 12 = 106 bytes, so 52 remain after the header, or 13 frames. The last
    // three are the ANNO chunk read as audio.
    EXPECT_EQ(disk.source->length(), (static_cast<int64_t>(file.size()) - AIFF_DATA) / 4);
    auto pipe = open_aiff(file, false, true);
    ASSERT_EQ(pipe.parse, 0);
    EXPECT_EQ(pipe.source->length(), PCM_LENGTH_UNKNOWN);
    auto out = drain<uint8_t>(*pipe.source, 4);
    // Dividing and multiplying by 4 drops a partial frame at the end, should the file built above
    // change size.
    EXPECT_EQ(out.samples.size(), (file.size() - AIFF_DATA) / 4 * 4);
}

// The value is the 64-bit mantissa times 2 to the power of exponent - 16383 - 63, cut to a whole
// number. For 8000 the exponent 0x400B is 16383 + 12 and the mantissa is 250 shifted left by 56;
// shifting right by 63 - 12 = 51 leaves 250 * 32 = 8000. A result below 1 or above 32 bits gives
// no rate. An unnormalised mantissa is fine as long as the value fits: 2 to the 62 with exponent
// 16383 + 2 is 2.
TEST(AiffRate, ExtendedNumbersToWholeHertz)
{
    const struct {
        const char* name;
        std::array<uint8_t, 10> value;
        std::optional<uint32_t> rate;
    } cases[] = {
        {"44100", af::extended_rate(44100), 44100},
        // ffmpeg's bytes for 8000 Hz.
        {"8000_as_ffmpeg_writes_it", {0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0}, 8000},
        {"1", af::extended_rate(1), 1},
        {"top", af::extended_rate(0xFFFFFFFFu), 0xFFFFFFFFu},
        {"44100.7_truncated", af::extended(16383 + 15, static_cast<uint64_t>(std::ldexp(44100.7, 48))), 44100},
        {"1.5", af::extended(16383, 0xC000000000000000ull), 1},
        {"0.999", af::extended(16382, 0xFFFFFFFFFFFFFFFFull), std::nullopt},
        {"0", af::extended(0, 0), std::nullopt},
        {"minus_0", af::extended(0x8000, 0), std::nullopt},
        {"minus_44100", af::extended(0x8000 | (16383 + 15), 0xAC44ull << 48), std::nullopt},
        {"2^32", af::extended(16383 + 32, uint64_t{1} << 63), std::nullopt},
        {"huge", af::extended(0x7FFE, uint64_t{1} << 63), std::nullopt},
        {"infinity", af::extended(0x7FFF, uint64_t{1} << 63), std::nullopt},
        {"nan", af::extended(0x7FFF, 0xC000000000000001ull), std::nullopt},
        {"unnormalised_2", af::extended(16383 + 2, uint64_t{1} << 62), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extended_to_rate(c.value), c.rate);
    }
}

// Keeps the order of the list, so comparing the result also checks the order in which the tags
// arrived. The text is copied into strings of its own.
std::vector<std::pair<uint32_t, std::string>> entries(const tag_list& tags)
{
    std::vector<std::pair<uint32_t, std::string>> out;
    for (size_t i = 0; i < tags.size(); ++i)
        out.emplace_back(tags[i].fourcc, std::string(tags[i].data));
    return out;
}

// Text chunks before the samples are mapped while the header is read; those
// after them when the samples are used up, past an odd-sized sound chunk
// whose last bytes are not a whole frame.
TEST(AiffTags, TextChunksBeforeAndAfterTheSamples)
{
    // The explicit length 7 keeps the two NULs in the title, which the expected tag lacks. The 21
    // sound bytes make 10 frames of 2 and leave one byte over, and then a pad byte; both have to
    // be passed to reach the ID3 chunk at its right place.
    bytes file = af::builder()
                     .text("NAME", std::string("Title\0\0", 7))
                     .chunk("MARK", ramp(7))
                     .text("AUTH", "Band")
                     .comm(af::comm(1, 16, 10))
                     .text("NAME", "")  // empty: no tag
                     .ssnd(ramp(21))
                     .chunk("ID3 ", ramp(11))
                     .text("(c) ", "2026 Label")
                     .chunk("APPL", ramp(4))
                     .text("ANNO", "late note")
                     .build();
    using tags = std::vector<std::pair<uint32_t, std::string>>;
    // The literal is split before ART because a hex escape takes in every hex digit that follows,
    // and A is one. The same goes for the c of cmt below.
    const tags header = {{fourcc("\xA9nam"), "Title"}, {fourcc("\xA9" "ART"), "Band"}};
    tags all = header;
    all.push_back({fourcc("cprt"), "2026 Label"});
    all.push_back({fourcc("\xA9" "cmt"), "late note"});
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "disk" : "pipe");
        auto o = open_aiff(file, seekable, false, seekable ? UINT32_MAX : 3);
        ASSERT_EQ(o.parse, 0);
        // No sample has been read yet, so the tags behind the sound must still be absent.
        EXPECT_EQ(entries(*o.tags), header);
        auto out = drain<uint8_t>(*o.source, 4);
        // The blocks are full although the pipe gives at most 3 bytes at a time: 10 frames in
        // requests of 4 come as 4, 4 and 2, then the end.
        EXPECT_EQ(out.results, (std::vector<int64_t>{4, 4, 2, 0}));
        EXPECT_EQ(out.samples, ramp(20));
        EXPECT_EQ(entries(*o.tags), all);
        // Once read, the trailing chunks are not handed over again.
        EXPECT_EQ(o.source->read(out.samples.data(), 4), 0);
        EXPECT_EQ(o.tags->size(), all.size());
    }
}

TEST(AiffTags, OversizedTextIsSkippedAndNoMapperSkipsAll)
{
    // This is 1 MiB and one byte. The odd size also means a pad byte to skip before NAME can be
    // found.
    std::string long_text(size_t{1} << 20 | 1, 'x');
    bytes file = af::builder().text("ANNO", long_text).text("NAME", "kept")
                     .comm(af::comm(1, 16, 2)).ssnd(ramp(4)).build();
    // A pipe cannot seek, so the long text has to be read through in pieces of at most 1000 bytes.
    auto o = open_aiff(file, false, false, 1000);
    ASSERT_EQ(o.parse, 0);
    EXPECT_EQ(entries(*o.tags), (std::vector<std::pair<uint32_t, std::string>>{{fourcc("\xA9nam"), "kept"}}));

    auto stream = std::make_unique<memory_byte_source>(file);
    // Without a mapper the text chunks must still be stepped over to reach COMM and SSND.
    aiff_source untagged(std::move(stream), false, nullptr);
    ASSERT_EQ(untagged.parse_aiff_header(), 0);
    EXPECT_EQ(untagged.length(), 2);
}

// Every prefix of a small file is refused, or read without going beyond it.
TEST(AiffPrefixes, EveryPrefixRefusedOrReadWithinBounds)
{
    bytes file = af::builder("AIFC")
                     .text("NAME", "Song")
                     .comm(af::comm(2, 16, 10, 44100, "sowt"))
                     .ssnd(ramp(40), 2)
                     .text("ANNO", "after")
                     .build();
    // FORM, NAME, COMM and SSND take 72 bytes, and the sound offset skips 2 more. A prefix of 72
    // or 73 bytes holds every header field but ends inside the skipped bytes, and is refused too.
    const int64_t data_offset = 12 + 12 + 32 + 16 + 2;
    for (size_t n = 0; n <= file.size(); ++n) {
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::to_string(n) + (seekable ? " (disk)" : " (pipe)"));
            auto o = open_aiff(bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(n)), seekable, false,
                               seekable ? UINT32_MAX : 3);
            if (static_cast<int64_t>(n) < data_offset) {
                EXPECT_EQ(o.parse, -1);
                continue;
            }
            ASSERT_EQ(o.parse, 0);
            auto out = drain<uint8_t>(*o.source, 3);
            // Whole frames only, and no more than COMM's 10: a prefix of 83 bytes has 9 bytes of
            // sound and gives 2 frames.
            size_t frames = std::min<size_t>(10, (n - static_cast<size_t>(data_offset)) / 4);
            EXPECT_EQ(out.samples, ramp(frames * 4));
            // The stream position must not pass the end of the prefix, even where the header
            // promises more.
            EXPECT_LE(o.stream->pos(), n);
            // The file's last byte is the pad after the five letters of ANNO. A prefix that lacks
            // only this byte has the full text but still expects just the NAME tag.
            EXPECT_EQ(o.tags->size(), n == file.size() ? 2u : 1u);
        }
    }
}

} // namespace
