/*
 * Tests a reader of CAF audio files by building files in memory, opening them through open_caf and
 * comparing format, channel order, lengths, samples and tag callbacks with tables of expected
 * values. A builder assembles the bytes, a memory_byte_source serves them as a seekable file or as
 * a pipe with small reads, and a caf_source parses them. The calls go in a fixed order:
 * parse_caf_header, then set_length with the byte count it gave, then read until it returns 0. A
 * tag_log keeps callbacks in order, so tests can tell tags seen while parsing from tags seen at
 * the end of the audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "input/caf_source.hpp"
#include "input_test_support.hpp"
#include "support/caf_fixture.hpp"

namespace {

namespace caf = caf_fixture;
using bytes = std::vector<uint8_t>;

// What the reader hands to its tag callback: "key=value" per entry, "|"
// for the call that ends a chunk.
struct tag_log {
    std::vector<std::string> calls;

    // The returned callable holds a pointer to this log, so the log must outlive the caf_source
    // and stay at the same address. The tests declare the log before the opened source, which
    // makes the source go first when the scope ends.
    caf_tag_callback callback()
    {
        return [this](const char* key, const char* value, int64_t length) {
            if (!key) {
                EXPECT_EQ(value, nullptr);
                EXPECT_EQ(length, 0);
                calls.push_back("|");
                return;
            }
            // The value comes with a length and is NUL-terminated as well, so the byte just past
            // the length must be readable, even for an empty value.
            EXPECT_EQ(value[length], '\0');
            calls.push_back(std::string(key) + "=" + std::string(value, static_cast<size_t>(length)));
        };
    }
};

// Returning or moving this struct leaves stream valid, because the stream object stays where it is
// on the heap and only its owner changes hands.
struct opened {
    memory_byte_source* stream = nullptr;  // owned by source
    std::unique_ptr<caf_source> source;
    // -1 is also the result for a refused header, so a value that was not filled in cannot pass
    // for success.
    int parse = -1;
    // Counts sample bytes, not frames, and leaves out the four bytes of the edit count that open
    // the data chunk.
    int64_t data_length = 0;
};

// Builds a source over the given bytes and parses its header. A small max_read makes the stream
// hand out fragments, so the parser has to put headers and frames together from several reads.
// Without a log the source gets an empty callback.
opened open_caf(bytes file, bool seekable = true, uint32_t max_read = UINT32_MAX, tag_log* log = nullptr)
{
    opened o;
    auto stream = std::make_unique<memory_byte_source>(
        std::move(file), memory_byte_source::options{.seekable = seekable, .max_read = max_read});
    // The raw pointer has to be taken before the next line moves the stream into the source and
    // leaves this unique_ptr null.
    o.stream = stream.get();
    o.source = std::make_unique<caf_source>(std::move(stream), log ? log->callback() : caf_tag_callback{});
    o.parse = o.source->parse_caf_header(o.data_length);
    // The length is handed over only after a successful parse. set_length takes bytes while
    // length() reports frames: 20 bytes of 16-bit stereo become 5 frames.
    if (o.parse == 0)
        o.source->set_length(o.data_length);
    return o;
}

// Works on a copy, so one base description can serve many cases, each with its own change. The
// change is a plain function pointer, which means that only lambdas without captures can be
// passed.
caf::desc_fields with(caf::desc_fields f, void (*change)(caf::desc_fields&))
{
    change(f);
    return f;
}

// One header that must parse, with the format it must produce. The data chunk is added by the
// test, which needs the size of the head alone to work out where the samples start.
struct accepted_case {
    const char* name;
    caf::builder head;  // everything before the data chunk
    uint32_t sample_type;
    // In whole hertz; a fractional rate in the file loses its fraction, so 44100.7 becomes 44100.
    uint32_t rate;
    // The significant bits, which can be fewer than the stored ones: the 20-bit case keeps each
    // sample in four bytes, hence 8 bytes per stereo frame.
    uint8_t bits;
    uint8_t bytes_per_frame;
    // One bit per channel, or 0 if the last description has no layout after it. 0x60F has six bits
    // set for six channels.
    uint32_t mask;
    std::vector<uint8_t> map;  // one entry per channel
};

// Output channels follow the mask bits from low to high, and the map says where each one sits in
// the file. Labels 1 to 6, 33, 34 give mask 0x63F and map {0,1,2,3,6,7,4,5}: file channels 6 and 7
// take bits 4 and 5, and labels 5 and 6 move to bits 9 and 10. If 10 directly followed by 11
// already fills those two bits, labels 5 and 6 take bits 4 and 5 instead, which gives 0x633.
std::vector<accepted_case> accepted_cases()
{
    using caf::builder;
    using caf::lpcm;
    // Samples are expected as big-endian wherever the description lacks the little-endian flag.
    // lpcm sets that flag when no flags are passed, so the big-endian cases pass 0 or FLOAT alone.
    const uint32_t LE = caf::FLAG_LITTLE_ENDIAN, FLOAT = caf::FLAG_FLOAT;
    auto s16 = [](uint32_t channels) { return builder().desc(lpcm(channels, 48000, 16)); };
    return {
        {"s16le_stereo_layout_650002", builder().desc(lpcm(2, 44100, 16)).chan(0x650002), PCM_SINT, 44100,
         16, 4, 0x3, {0, 1}},
        {"s16be_without_layout", builder().desc(lpcm(2, 48000, 16, 0)), PCM_SINT | PCM_BIG_ENDIAN, 48000, 16,
         4, 0, {0, 1}},
        {"f32be_mono", builder().desc(lpcm(1, 32000, 32, FLOAT)), PCM_FLOAT | PCM_BIG_ENDIAN, 32000, 32, 4, 0,
         {0}},
        {"f64le_stereo", builder().desc(lpcm(2, 44100, 64, FLOAT | LE)), PCM_FLOAT, 44100, 64, 16, 0, {0, 1}},
        {"s24be_in_three_bytes", builder().desc(lpcm(2, 96000, 24, 0)), PCM_SINT | PCM_BIG_ENDIAN, 96000, 24,
         6, 0, {0, 1}},
        {"s20_in_four_bytes",
         builder().desc(with(lpcm(2, 48000, 20), [](auto& f) { f.bytes_per_packet = 8; })), PCM_SINT, 48000,
         20, 8, 0, {0, 1}},
        {"rate_44100_7_truncates", builder().desc(lpcm(2, 44100.7, 16)), PCM_SINT, 44100, 16, 4, 0, {0, 1}},
        {"layout_720003_reorders", s16(3).chan(0x720003), PCM_SINT, 48000, 16, 6, 0x7, {1, 2, 0}},
        {"layout_7F0008_reorders", s16(8).chan(0x7F0008), PCM_SINT, 48000, 16, 16, 0xFF,
         {3, 4, 0, 7, 5, 6, 1, 2}},
        {"layout_7C0006_reorders", s16(6).chan(0x7C0006), PCM_SINT, 48000, 16, 12, 0x60F, {1, 2, 0, 5, 3, 4}},
        {"layout_7F0008_24bit", builder().desc(lpcm(8, 48000, 24, 0)).chan(0x7F0008),
         PCM_SINT | PCM_BIG_ENDIAN, 48000, 24, 24, 0xFF, {3, 4, 0, 7, 5, 6, 1, 2}},
        {"bitmap_is_the_mask", s16(6).chan(caf::LAYOUT_BITMAP, 0x60F), PCM_SINT, 48000, 16, 12, 0x60F,
         {0, 1, 2, 3, 4, 5}},
        {"descriptions_5_6_become_sides", s16(6).chan_descriptions({1, 2, 3, 4, 5, 6}), PCM_SINT, 48000, 16,
         12, 0x60F, {0, 1, 2, 3, 4, 5}},
        {"descriptions_33_34_become_back", s16(8).chan_descriptions({1, 2, 3, 4, 5, 6, 33, 34}), PCM_SINT,
         48000, 16, 16, 0x63F, {0, 1, 2, 3, 6, 7, 4, 5}},
        {"descriptions_side_pair_keeps_5_6", s16(6).chan_descriptions({1, 2, 10, 11, 5, 6}), PCM_SINT, 48000,
         16, 12, 0x633, {0, 1, 4, 5, 2, 3}},
        {"descriptions_mono_42_is_center", s16(1).chan_descriptions({42}), PCM_SINT, 48000, 16, 2, 0x4, {0}},
        {"descriptions_reversed_stereo", s16(2).chan_descriptions({2, 1}), PCM_SINT, 48000, 16, 4, 0x3,
         {1, 0}},
        {"chunks_larger_than_their_fields",
         builder()
             .desc(with(lpcm(3, 48000, 16), [](auto& f) { f.trailing = ramp(9); }))
             .chunk("free", ramp(13))
             .chan(0x720003, 0, ramp(5))
             .info({{"title", "x"}}),
         PCM_SINT, 48000, 16, 6, 0x7, {1, 2, 0}},
        {"descriptions_with_trailing_bytes", s16(2).chan_descriptions({2, 1}, {}, ramp(3)), PCM_SINT, 48000,
         16, 4, 0x3, {1, 0}},
        {"zero_size_chunk_skipped", s16(2).chunk("free", {}), PCM_SINT, 48000, 16, 4, 0, {0, 1}},
        // A later description's channels are not the ones the layout named.
        {"later_desc_drops_the_layout", s16(3).chan(0x720003).desc(lpcm(2, 44100, 16)), PCM_SINT, 44100, 16,
         4, 0, {0, 1}},
    };
}

// Runs the whole table twice, with the same expectations for a seekable file and for a pipe, so
// layouts, skipped chunks and reordering may not depend on being able to seek.
TEST(CafHeader, AcceptedFormatsAndLayoutsOnDiskAndThroughAPipe)
{
    const size_t frames = 5;
    for (const auto& c : accepted_cases()) {
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (seekable ? " (disk)" : " (pipe)"));
            const bytes samples = ramp(frames * c.bytes_per_frame);
            // Built once without the data chunk, because its size fixes the expected data offset
            // below.
            const bytes head = c.head.build();
            // The case is const and is used for both passes, so the data chunk goes onto a copy of
            // its builder. The pipe gives at most 5 bytes at a time, less than a 12-byte chunk
            // header, so no header arrives in one piece.
            auto o = open_caf(caf::builder(c.head).data(samples).build(), seekable, seekable ? UINT32_MAX : 5);
            ASSERT_EQ(o.parse, 0);
            const sample_format& f = o.source->format();
            EXPECT_EQ(f.sample_type, c.sample_type);
            EXPECT_EQ(f.sample_rate, c.rate);
            EXPECT_EQ(f.bits_per_channel, c.bits);
            EXPECT_EQ(f.bytes_per_frame, c.bytes_per_frame);
            EXPECT_EQ(f.channels_per_frame, c.map.size());
            EXPECT_EQ(f.channel_mask, c.mask);
            // Only the first entries, one per channel, are compared; what the map holds beyond the
            // channel count is left open.
            EXPECT_EQ(std::vector<uint8_t>(o.source->channel_map().begin(),
                                           o.source->channel_map().begin() + static_cast<ptrdiff_t>(c.map.size())),
                      c.map);
            // The declared chunk size includes the four bytes of the edit count, the parsed length
            // does not: 5 frames of 4 bytes must give 20, not 24.
            EXPECT_EQ(o.data_length, static_cast<int64_t>(samples.size()));
            // After the head come 12 bytes of chunk header (4 for the type, 8 for the size) and 4
            // for the edit count, and then the first sample.
            EXPECT_EQ(o.source->data_offset(), static_cast<int64_t>(head.size() + 12 + 4));
            EXPECT_EQ(o.source->length(), static_cast<int64_t>(frames));

            // Output channel k of every frame is the file's channel map[k].
            auto all = drain<uint8_t>(*o.source, 2);
            ASSERT_EQ(all.samples.size(), samples.size());
            // This is the stored width of a sample, not its significant bits, since reordering has
            // to move whole containers.
            const size_t sample_bytes = c.bytes_per_frame / c.map.size();
            for (size_t i = 0; i < samples.size(); ++i) {
                size_t frame = i / c.bytes_per_frame, k = i % c.bytes_per_frame / sample_bytes;
                // With three 16-bit channels and map {1,2,0}, output byte 10 lies in frame 1,
                // channel 2, and so must equal file byte 1 * 6 + 0 * 2 + 0 = 6. The last term
                // keeps the byte order inside a sample, so reordering must not swap bytes.
                size_t source = frame * c.bytes_per_frame + c.map[k] * sample_bytes + i % sample_bytes;
                ASSERT_EQ(all.samples[i], samples[source]) << "byte " << i;
            }
            EXPECT_EQ(o.source->position(), static_cast<int64_t>(frames));
        }
    }
}

// One file that parse_caf_header must refuse with -1.
struct refused_case {
    const char* name;
    bytes file;
    bool pipe_only = false;  // a disk file seeks past its end without failing
};

// The cases keep the rest of the file valid where they can, so that the named defect is what
// causes the refusal. Several sit right at a limit: 31 bytes for a 32-byte description, 11 for the
// 12 fixed bytes of a layout, and 51 where two channel descriptions of 20 bytes need 12 + 40 = 52.
std::vector<refused_case> refused_cases()
{
    using caf::builder;
    using caf::lpcm;
    const bytes pcm = ramp(24);
    // Captures the samples by reference, which works because the files are built before this
    // function returns.
    auto with_desc = [&](const caf::desc_fields& f) { return builder().desc(f).data(pcm).build(); };
    auto s16 = [](uint32_t channels) { return builder().desc(lpcm(channels, 48000, 16)); };
    auto stereo = lpcm(2, 44100, 16);
    // Some values are chosen to get past the neighbouring checks. A packet of 256 bytes for 8
    // channels leaves 32 bytes per sample, plenty for 32 bits, so only its size can be at fault. A
    // packet of 4 bytes for two 24-bit channels leaves 2 bytes where 3 are needed. A rate of 0.99
    // is positive but would truncate to 0, and 4294967296 is the first value too large for 32
    // bits.
    return {
        {"not_caff", builder("caf ").desc(stereo).data(pcm).build()},
        {"no_desc", builder().data(pcm).build()},
        {"data_before_desc", builder().data(pcm).desc(stereo).build()},
        {"no_data", builder().desc(stereo).build()},
        {"chunk_type_zero", builder().desc(stereo).chunk(std::string_view("\0\0\0\0", 4), {}).data(pcm).build()},
        {"desc_size_31", with_desc(with(stereo, [](auto& f) { f.chunk_size = 31; }))},
        {"format_not_lpcm", with_desc(with(stereo, [](auto& f) { f.format_id = "ima4"; }))},
        {"flags_4", with_desc(with(stereo, [](auto& f) { f.flags = 4; }))},
        {"rate_0", with_desc(with(stereo, [](auto& f) { f.sample_rate = 0; }))},
        {"rate_below_1_hz", with_desc(with(stereo, [](auto& f) { f.sample_rate = 0.99; }))},
        {"rate_negative", with_desc(with(stereo, [](auto& f) { f.sample_rate = -44100; }))},
        {"rate_nan", with_desc(with(stereo, [](auto& f) { f.sample_rate = std::nan(""); }))},
        {"rate_infinite",
         with_desc(with(stereo, [](auto& f) { f.sample_rate = std::numeric_limits<double>::infinity(); }))},
        {"rate_2_pow_32", with_desc(with(stereo, [](auto& f) { f.sample_rate = 4294967296.0; }))},
        {"bytes_per_packet_0", with_desc(with(stereo, [](auto& f) { f.bytes_per_packet = 0; }))},
        {"bytes_per_packet_not_per_channel", with_desc(with(stereo, [](auto& f) { f.bytes_per_packet = 5; }))},
        {"bytes_per_packet_too_small", with_desc(with(lpcm(2, 44100, 24), [](auto& f) { f.bytes_per_packet = 4; }))},
        {"bytes_per_packet_256", with_desc(with(lpcm(8, 44100, 32), [](auto& f) { f.bytes_per_packet = 256; }))},
        {"bits_256", with_desc(with(lpcm(1, 44100, 256), [](auto& f) { f.bytes_per_packet = 32; }))},
        {"frames_per_packet_2", with_desc(with(stereo, [](auto& f) { f.frames_per_packet = 2; }))},
        {"channels_0", with_desc(with(stereo, [](auto& f) { f.channels = 0; f.bytes_per_packet = 4; }))},
        {"channels_9", with_desc(lpcm(9, 44100, 16))},
        {"bits_0", with_desc(with(stereo, [](auto& f) { f.bits = 0; f.bytes_per_packet = 4; }))},
        {"desc_skip_past_end", builder().desc(with(stereo, [](auto& f) { f.chunk_size = 5000; })).build()},
        {"chan_before_desc", builder().chan(0x650002).desc(stereo).data(pcm).build()},
        {"chan_size_11", s16(2).chan(0x650002, 0, {}, 11).data(pcm).build()},
        {"chan_skip_past_end", s16(2).chan(0x650002, 0, {}, 5000).build()},
        {"bitmap_bits_not_channels", s16(2).chan(caf::LAYOUT_BITMAP, 0x7).data(pcm).build()},
        {"layout_count_not_channels", s16(3).chan(0x650002).data(pcm).build()},
        {"layout_tag_unknown", s16(2).chan(0x660002).data(pcm).build()},
        {"descriptions_count_not_channels", s16(2).chan_descriptions({1, 2}, 3).data(pcm).build()},
        {"descriptions_size_short", s16(2).chan_descriptions({1, 2}, {}, {}, 51).data(pcm).build()},
        {"description_label_0", s16(2).chan_descriptions({1, 0}).data(pcm).build()},
        {"description_label_256", s16(2).chan_descriptions({1, 256}).data(pcm).build()},
        {"description_label_17", s16(2).chan_descriptions({1, 17}).data(pcm).build()},
        {"descriptions_same_label", s16(2).chan_descriptions({1, 1}).data(pcm).build()},
        // With 10 directly followed by 11 the rear pair keeps its labels.
        {"descriptions_rear_pair_beside_side_pair",
         s16(8).chan_descriptions({1, 2, 3, 4, 10, 11, 33, 34}).data(pcm).build()},
        // 11 before 10 is no side pair: 5 and 6 become 10 and 11 twice.
        {"descriptions_side_pair_out_of_order",
         s16(6).chan_descriptions({1, 2, 11, 10, 5, 6}).data(pcm).build()},
        {"descriptions_label_cut_short", s16(2).chan_descriptions({1, 2}).raw({0, 0}).build()},
        {"info_size_3", s16(2).chunk("info", {0, 0, 0}).data(pcm).build()},
        {"chunk_size_negative", s16(2).chunk("free", ramp(8), -8).data(pcm).build()},
        {"chunk_skip_past_end", s16(2).chunk("free", ramp(8), 5000).build()},
        {"data_without_edit_count", s16(2).raw({'d', 'a', 't', 'a', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}).build(), true},
    };
}

TEST(CafHeader, RefusedFilesOnDiskAndThroughAPipe)
{
    for (const auto& c : refused_cases()) {
        for (bool seekable : {true, false}) {
            // On disk this case is not expected to fail in the same way, so only the pipe pass
            // counts.
            if (seekable && c.pipe_only)
                continue;
            SCOPED_TRACE(std::string(c.name) + (seekable ? " (disk)" : " (pipe)"));
            EXPECT_EQ(open_caf(c.file, seekable).parse, -1);
        }
    }
}

// The body of one info chunk and the callbacks it must cause. The end mark is expected once in
// each case, even if no entry could be used.
struct info_case {
    const char* name;
    bytes body;
    std::vector<std::string> calls;
};

std::vector<info_case> info_cases()
{
    // The tail goes behind complete entries, so a case can add a damaged entry and show that the
    // good ones before it still arrive.
    auto body = [](const caf::info_entries& entries, const bytes& tail = {}) {
        bytes b = caf::info_body(entries);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    auto count7 = body({{"title", "X"}});
    // The count is big-endian, so byte 3 is its lowest byte. It now claims seven entries where one
    // follows, and the reader must stop at the end of the chunk.
    count7[3] = 7;
    return {
        {"two_entries", body({{"title", "Song"}, {"artist", "Band"}}), {"title=Song", "artist=Band", "|"}},
        {"entry_count_ignored", count7, {"title=X", "|"}},
        {"empty_value_passed", body({{"comment", ""}, {"title", "X"}}), {"comment=", "title=X", "|"}},
        {"count_only", body({}), {"|"}},
        {"value_without_nul_dropped", body({{"title", "X"}}, {'a', 'r', 't', 0, 'Y'}), {"title=X", "|"}},
        {"key_without_nul_dropped", body({{"title", "X"}}, {'a', 'r', 't'}), {"title=X", "|"}},
        {"key_at_the_end_dropped", body({{"title", "X"}}, {'a', 'r', 't', 0}), {"title=X", "|"}},
        {"count_cut_short", {0, 0, 0, 0}, {"|"}},
    };
}

// Each body is an info chunk before the data: what the callback receives,
// and the data chunk right after it is still found (nothing of it was taken
// for an entry).
TEST(CafInfo, EntriesBeforeTheDataDuringTheParse)
{
    for (const auto& c : info_cases()) {
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (seekable ? " (disk)" : " (pipe)"));
            tag_log log;
            bytes file = caf::builder().desc(caf::lpcm(1, 8000, 16)).chunk("info", c.body).data(ramp(8)).build();
            auto o = open_caf(file, seekable, seekable ? UINT32_MAX : 3, &log);
            ASSERT_EQ(o.parse, 0);
            EXPECT_EQ(log.calls, c.calls);
            // 8 bytes of 16-bit mono make 4 frames, whatever the info chunk before them held.
            EXPECT_EQ(o.source->length(), 4);
            uint8_t frame[2];
            ASSERT_EQ(o.source->read(frame, 1), 1);
            // The ramp starts at 1, so this value shows that reading begins exactly at the first
            // sample.
            EXPECT_EQ(frame[0], 1);
        }
    }
}

// Uses a pipe, where the chunk cannot be passed over by seeking and its bytes must be consumed.
// Samples that match the ramp from its first byte show that neither too few nor too many were
// taken.
TEST(CafInfo, WithoutACallbackTheChunkIsStillSkipped)
{
    bytes file = caf::builder().desc(caf::lpcm(1, 8000, 16)).info({{"title", "X"}}).data(ramp(8)).build();
    auto o = open_caf(file, false);
    ASSERT_EQ(o.parse, 0);
    EXPECT_EQ(drain<uint8_t>(*o.source, 16).samples, ramp(8));
}

struct trailing_case {
    const char* name;
    bytes after_data;
    std::vector<std::string> first_end;   // calls added by the first read that returns 0
    std::vector<std::string> second_end;  // and by the next one
};

// Raw bytes to put behind the audio, with the callbacks expected from two successive reads at the
// end. A chunk of unusable type or size ends a look without an error, and entries found earlier in
// that look stay delivered.
std::vector<trailing_case> trailing_cases()
{
    auto chunks = [](caf::builder b) {
        bytes all = b.build();
        // The builder always starts with the 8-byte file header, which must not appear again in
        // the middle of a file.
        return bytes(all.begin() + 8, all.end());  // without the file header
    };
    auto info = [](const caf::info_entries& e) { return caf::info_body(e); };
    // The size claims 1000 bytes but the file ends long before that, so the reader has to work
    // with the part it gets.
    bytes cut_info = chunks(caf::builder().chunk("info", info({{"title", "After"}, {"artist", "Band"}}), 1000));
    // Dropping three bytes turns "Band" and its NUL into "Ba". An entry without its terminator is
    // not reported, while the title before it is.
    cut_info.resize(cut_info.size() - 3);  // the artist's value loses its NUL
    return {
        {"info", chunks(caf::builder().info({{"title", "After"}})), {"title=After", "|"}, {}},
        {"two_info_chunks_around_other",
         chunks(caf::builder().info({{"title", "A"}}).chunk("free", ramp(20000)).info({{"artist", "B"}})),
         {"title=A", "|", "artist=B", "|"},
         {}},
        {"second_data_chunk_skipped", chunks(caf::builder().data(ramp(6)).info({{"title", "T"}})),
         {"title=T", "|"},
         {}},
        {"info_cut_short_gives_what_is_there", cut_info, {"title=After", "|"}, {}},
        // A zero type ends one look; the next read that returns 0 goes on
        // from there.
        {"zero_type_ends_the_look",
         chunks(caf::builder().chunk(std::string_view("\0\0\0\0", 4), {}).info({{"title", "Later"}})),
         {},
         {"title=Later", "|"}},
        {"negative_size_ends_the_look",
         chunks(caf::builder().chunk("free", ramp(12), -12).info({{"title", "X"}})), {}, {}},
        {"info_size_3_ends_the_look", chunks(caf::builder().chunk("info", {}, 3).info({{"title", "X"}})), {},
         {"title=X", "|"}},
        {"skip_past_the_end", chunks(caf::builder().chunk("free", ramp(10), 100)), {}, {}},
        {"torn_chunk_header", {'i', 'n', 'f', 'o', 0, 0}, {}, {}},
    };
}

// Info chunks after the audio reach the callback during the read that
// returns 0, not before; a later read that returns 0 looks again from where
// the last look stopped.
TEST(CafInfo, EntriesAfterTheDataDuringTheReadThatReturnsZero)
{
    for (const auto& c : trailing_cases()) {
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (seekable ? " (disk)" : " (pipe)"));
            tag_log log;
            bytes file = caf::builder()
                             .desc(caf::lpcm(2, 8000, 16))
                             .info({{"title", "Before"}})
                             .data(ramp(12))
                             .raw(c.after_data)
                             .build();
            auto o = open_caf(file, seekable, seekable ? UINT32_MAX : 7, &log);
            ASSERT_EQ(o.parse, 0);
            std::vector<std::string> expected = {"title=Before", "|"};
            EXPECT_EQ(log.calls, expected);
            uint8_t buffer[64];
            ASSERT_EQ(o.source->read(buffer, 2), 2);
            // 12 bytes make 3 frames, so this read comes up short. A short read is not yet the
            // end: the trailing chunks must stay untouched until a read returns 0.
            ASSERT_EQ(o.source->read(buffer, 2), 1);
            EXPECT_EQ(log.calls, expected);
            EXPECT_EQ(o.source->read(buffer, 2), 0);
            expected.insert(expected.end(), c.first_end.begin(), c.first_end.end());
            EXPECT_EQ(log.calls, expected);
            EXPECT_EQ(o.source->read(buffer, 2), 0);
            expected.insert(expected.end(), c.second_end.begin(), c.second_end.end());
            EXPECT_EQ(log.calls, expected);
            // Looking through trailing chunks must not move the position, which counts the frames
            // delivered.
            EXPECT_EQ(o.source->position(), 3);
        }
    }
}

// Describes a data chunk whose declared size may be right, open (-1) or wrong, and what length and
// reading make of it.
struct length_case {
    const char* name;
    bool seekable;
    std::optional<int64_t> data_size;  // declared; default edit count plus samples
    size_t sample_bytes;               // in the file after the edit count
    bytes after;                       // after the data
    int64_t frames_total;
    size_t frames_read;                // reading with requests of 3 frames
    std::vector<std::string> tags;     // reaching the callback by the end
};

// Frames take 4 bytes. An open size over 42 bytes gives 10 frames and leaves 2 bytes unused; a
// declared 4 + 41 is no whole number of frames, so on disk the file size decides and 48 bytes give
// 12. A pipe has no file size to ask, so its length stays unknown. Those cases have no chunks
// after the data, as such bytes would be read as audio.
std::vector<length_case> length_cases()
{
    bytes info = caf::builder().info({{"title", "T"}}).build();
    info.erase(info.begin(), info.begin() + 8);
    return {
        {"declared_size", true, {}, 40, info, 10, 10, {"title=T", "|"}},
        {"declared_size_on_pipe", false, {}, 40, info, 10, 10, {"title=T", "|"}},
        {"open_size_uses_file_size", true, -1, 42, {}, 10, 10, {}},
        {"open_size_on_pipe_reads_to_the_end", false, -1, 42, {}, PCM_LENGTH_UNKNOWN, 10, {}},
        {"size_not_whole_frames_uses_file_size", true, 4 + 41, 48, {}, 12, 12, {}},
        {"size_not_whole_frames_on_pipe", false, 4 + 41, 48, {}, PCM_LENGTH_UNKNOWN, 12, {}},
        {"empty_data", true, 4, 0, info, 0, 0, {"title=T", "|"}},
        {"data_shorter_than_declared", true, 4 + 4000, 40, {}, 1000, 10, {}},
    };
}

TEST(CafLength, DeclaredOpenAndOddDataSizes)
{
    for (const auto& c : length_cases()) {
        SCOPED_TRACE(c.name);
        tag_log log;
        bytes file = caf::builder()
                         .desc(caf::lpcm(2, 44100, 16))
                         .data(ramp(c.sample_bytes), c.data_size)
                         .raw(c.after)
                         .build();
        auto o = open_caf(file, c.seekable, c.seekable ? UINT32_MAX : 3, &log);
        ASSERT_EQ(o.parse, 0);
        // The length repeats the declared size even if the file is shorter: 4000 declared bytes
        // promise 1000 frames, of which only 10 can be read.
        EXPECT_EQ(o.source->length(), c.frames_total);
        auto all = drain<uint8_t>(*o.source, 3);
        ASSERT_EQ(all.samples.size(), c.frames_read * 4);
        if (!all.samples.empty()) {
            EXPECT_EQ(all.samples[0], 1);  // back at the data after measuring
        }
        // Running out of data before the declared end is a normal end with 0, not an error with
        // -1.
        EXPECT_EQ(all.results.back(), 0);
        EXPECT_EQ(o.source->position(), static_cast<int64_t>(c.frames_read));
        EXPECT_EQ(log.calls, c.tags);
    }
}

TEST(CafRead, AStreamErrorBeforeAnyByteIsMinusOne)
{
    bytes file = caf::builder().desc(caf::lpcm(2, 44100, 16)).data(ramp(16)).build();
    // The offset of the first sample byte, so the header still parses and the very first audio
    // read meets the error.
    const int64_t data_at = static_cast<int64_t>(file.size() - 16);
    caf_source failing(std::make_unique<memory_byte_source>(
                           file, memory_byte_source::options{.seekable = false, .error_at = data_at}),
                       {});
    int64_t length = 0;
    ASSERT_EQ(failing.parse_caf_header(length), 0);
    // This test builds its source without open_caf, so it has to pass the length on itself.
    failing.set_length(length);
    uint8_t buffer[16];
    EXPECT_EQ(failing.read(buffer, 4), -1);
    EXPECT_EQ(failing.position(), 0);
}

// Every prefix of a valid file, on disk and through a pipe: refused, or
// parsed and read without touching memory it should not.
TEST(CafHeader, EveryTruncationIsRefusedOrReadSafely)
{
    // Both files hold 6-byte frames, so the 24 bytes are 4 frames in each.
    const bytes samples = ramp(24);
    std::vector<bytes> files = {
        caf::builder()
            .desc(caf::lpcm(3, 48000, 16, 0))
            .chan_descriptions({3, 1, 2})
            .info({{"title", "Song"}, {"artist", "Band"}})
            .chunk("free", ramp(9))
            .data(samples)
            .info({{"track", "3"}, {"tracktotal", "12"}})
            .build(),
        caf::builder().desc(caf::lpcm(2, 44100, 24)).chan(0x650002).data(samples, -1).build(),
    };
    for (const auto& full : files) {
        // Taken from the complete file, as the boundary below which a prefix cannot contain a
        // whole header.
        const int64_t first_sample = open_caf(full, true).source->data_offset();
        // The upper bound is inclusive, so the complete file is tried as well.
        for (size_t cut = 0; cut <= full.size(); ++cut) {
            for (bool seekable : {true, false}) {
                SCOPED_TRACE("prefix " + std::to_string(cut) + (seekable ? " (disk)" : " (pipe)"));
                tag_log log;
                auto o = open_caf(bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut)), seekable, 2,
                                  &log);
                // A header cut short is refused, even where a seek could
                // pass over the missing part (the data chunk's edit count).
                if (static_cast<int64_t>(cut) < first_sample) {
                    EXPECT_EQ(o.parse, -1);
                }
                if (o.parse != 0)
                    continue;
                std::vector<uint8_t> buffer(64 * o.source->format().bytes_per_frame);
                int64_t total = 0;
                for (int64_t got; (got = o.source->read(buffer.data(), 64)) > 0;)
                    total += got;
                // However much the header promises, no more than the 24 sample bytes may come out,
                // so trailing chunks must not be delivered as audio in the first file.
                EXPECT_LE(total * o.source->format().bytes_per_frame, 24);
                EXPECT_EQ(o.source->read(buffer.data(), 64), 0);
                // A recorded entry has one "=" where the file has two NULs, so it is shorter than
                // the file it came from. A longer one would mean that bytes from elsewhere were
                // read.
                for (const auto& call : log.calls)
                    EXPECT_LE(call.size(), full.size());
            }
        }
    }
}

} // namespace
