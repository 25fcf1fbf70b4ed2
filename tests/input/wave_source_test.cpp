/*
 * Checks how wave_source parses RIFF and RF64 headers, settles the length in frames and hands out
 * sample data. Test files are built in memory and opened through one helper, which parses the
 * header and then passes the data length it found to set_length. Accepted, refused and truncated
 * files run both as a seekable source and as a pipe, where the file size cannot be measured; the
 * length table picks one of the two per case, because the rules differ between them.
 */
#include <gtest/gtest.h>

#include <string>

#include "input/wave_source.hpp"
#include "input_test_support.hpp"
#include "support/wav_fixture.hpp"

namespace {

namespace wf = wav_fixture;
using bytes = std::vector<uint8_t>;

// The raw stream pointer survives returning this struct, because moving source hands over the
// pointer and leaves the heap object where it is. It dangles once source is destroyed.
struct opened {
    memory_byte_source* stream = nullptr;  // owned by source
    std::unique_ptr<wave_source> source;
    int parse = -1;
    uint64_t data_length = 0;
};

opened open_wave(bytes file, bool seekable = true, bool ignore_length = false,
                 uint32_t max_read = UINT32_MAX)
{
    opened o;
    auto stream = std::make_unique<memory_byte_source>(
        std::move(file), memory_byte_source::options{.seekable = seekable, .max_read = max_read});
    o.stream = stream.get();
    o.source = std::make_unique<wave_source>(std::move(stream), ignore_length);
    // The parser fills data_length through a reference, and set_length then derives the frame
    // count from it. A failed parse skips that second step, so callers must check parse before
    // using the length or reading.
    o.parse = o.source->parse_wave_header(o.data_length);
    if (o.parse == 0)
        o.source->set_length(o.data_length);
    return o;
}

struct accepted_case {
    const char* name;
    bytes file;
    uint32_t sample_type;
    uint8_t bits;
    uint8_t bytes_per_frame;
    uint8_t channels;
    uint32_t mask;
    int64_t data_offset;
    int64_t frames_total;
};

std::vector<accepted_case> accepted_cases()
{
    // The usual data offset of 44 is 12 bytes of file header, 8 + 16 of fmt chunk and 8 of data
    // chunk header. The frame total here is 400 / 4 = 100.
    std::vector<accepted_case> cases;
    cases.push_back({"pcm16_stereo", wf::builder().fmt(wf::pcm(2, 44100, 16)).data(ramp(400)).build(),
                     PCM_SINT, 16, 4, 2, 0, 44, 100});
    cases.push_back({"pcm8_is_unsigned", wf::builder().fmt(wf::pcm(1, 8000, 8)).data(ramp(33)).build(),
                     PCM_UINT, 8, 1, 1, 0, 44, 33});
    cases.push_back({"float_tag3_double",
                     wf::builder().fmt(wf::ieee_float(1, 48000, 64)).data(ramp(80)).build(),
                     PCM_FLOAT, 64, 8, 1, 0, 44, 10});
    // Six channels in 32-bit containers make frames of 6 * 4 = 24 bytes, while the reported width
    // is the 24 valid bits. The 40-byte fmt body moves the data to 12 + 8 + 40 + 8 = 68.
    cases.push_back({"extensible_24_in_32_mask3f",
                     wf::builder().fmt(wf::extensible(6, 48000, 32, 24, 0x3F)).data(ramp(240)).build(),
                     PCM_SINT, 24, 24, 6, 0x3F, 68, 10});
    cases.push_back({"extensible_float",
                     wf::builder().fmt(wf::extensible(2, 48000, 32, 32, 0x3, true)).data(ramp(80)).build(),
                     PCM_FLOAT, 32, 8, 2, 0x3, 68, 10});
    auto fmt18 = wf::pcm(2, 44100, 16);
    fmt18.trailing = {0, 0};  // the extension size field of an 18-byte chunk
    cases.push_back({"fmt18_skips_two", wf::builder().fmt(fmt18).data(ramp(40)).build(), PCM_SINT, 16,
                     4, 2, 0, 46, 10});
    auto fmt17 = wf::pcm(2, 44100, 16);
    fmt17.trailing = {0};  // odd chunk: one byte plus its pad
    cases.push_back({"fmt17_skips_pad", wf::builder().fmt(fmt17).data(ramp(40)).build(), PCM_SINT, 16,
                     4, 2, 0, 46, 10});
    auto ext42 = wf::extensible(2, 44100, 16, 16, 0x3);
    ext42.trailing = {9, 9};
    cases.push_back({"extensible42_skips_two", wf::builder().fmt(ext42).data(ramp(40)).build(), PCM_SINT,
                     16, 4, 2, 0x3, 70, 10});
    // RIFF chunks are padded to an even length, so the 25-byte body takes 26 bytes. Without the
    // pad the next chunk header would be read one byte early.
    cases.push_back({"odd_chunk_25_skipped_with_pad",
                     wf::builder().chunk("LIST", ramp(25)).fmt(wf::pcm(2, 44100, 16)).data(ramp(40)).build(),
                     PCM_SINT, 16, 4, 2, 0, 12 + 8 + 26 + 24 + 8, 10});
    cases.push_back({"later_fmt_replaces",
                     wf::builder().fmt(wf::pcm(2, 44100, 16)).fmt(wf::pcm(1, 22050, 24)).data(ramp(30)).build(),
                     PCM_SINT, 24, 3, 1, 0, 12 + 24 + 24 + 8, 10});
    // A declared size of 0xFFFFFFFF plus its pad wraps to 0 in 32 bits.
    cases.push_back({"junk_size_wraps_to_zero",
                     wf::builder().chunk("junk", {}, 0xFFFFFFFFu).fmt(wf::pcm(1, 8000, 16)).data(ramp(20)).build(),
                     PCM_SINT, 16, 2, 1, 0, 12 + 8 + 24 + 8, 10});
    // The 32-bit data field cannot hold the real size in RF64, so the 400 bytes come from ds64 and
    // give 100 frames. The ds64 chunk takes 8 + 28 = 36 bytes.
    cases.push_back({"rf64_ds64_size_overrides_data_field",
                     wf::builder("RF64").ds64(0, 400, 100).fmt(wf::pcm(2, 44100, 16))
                         .data(ramp(400), 0xFFFFFFFFu).build(),
                     PCM_SINT, 16, 4, 2, 0, 12 + 36 + 24 + 8, 100});
    // A 12-byte table follows the fixed part of ds64 and has to be skipped to reach fmt, which
    // makes the chunk 36 + 12 = 48 bytes long.
    cases.push_back({"rf64_ds64_with_table_skipped",
                     wf::builder("RF64").ds64(0, 40, 10, 1, {}, ramp(12)).fmt(wf::pcm(2, 44100, 16))
                         .data(ramp(40), 0xFFFFFFFFu).build(),
                     PCM_SINT, 16, 4, 2, 0, 12 + 48 + 24 + 8, 10});
    cases.push_back({"rf64_odd_ds64_skipped_with_pad",
                     wf::builder("RF64").ds64(0, 40, 10, 0, {}, ramp(1)).fmt(wf::pcm(2, 44100, 16))
                         .data(ramp(40), 0xFFFFFFFFu).build(),
                     PCM_SINT, 16, 4, 2, 0, 12 + 38 + 24 + 8, 10});
    return cases;
}

TEST(WaveHeader, AcceptedVariantsOnDiskAndThroughAPipe)
{
    for (const auto& c : accepted_cases()) {
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (seekable ? " (disk)" : " (pipe)"));
            // On the pipe max_read is 5, less than an 8-byte chunk header, so the parser has to
            // join partial reads.
            auto o = open_wave(c.file, seekable, false, seekable ? UINT32_MAX : 5);
            ASSERT_EQ(o.parse, 0);
            const sample_format& f = o.source->format();
            EXPECT_EQ(f.sample_type, c.sample_type);
            EXPECT_EQ(f.bits_per_channel, c.bits);
            EXPECT_EQ(f.bytes_per_frame, c.bytes_per_frame);
            EXPECT_EQ(f.channels_per_frame, c.channels);
            EXPECT_EQ(f.channel_mask, c.mask);
            EXPECT_EQ(o.source->data_offset(), c.data_offset);
            EXPECT_EQ(o.source->length(), c.frames_total);
            // The first frame read is the first sample byte of the data chunk.
            bytes frame(f.bytes_per_frame);
            // The ramp starts with 1 and 8, so a stream left one byte off shows here even when the
            // reported offset is right.
            ASSERT_EQ(o.source->read(frame.data(), 1), 1);
            EXPECT_EQ(frame[0], 1);
            if (f.bytes_per_frame > 1) {
                EXPECT_EQ(frame[1], 8);
            }
        }
    }
}

struct refused_case {
    const char* name;
    bytes file;
};

// Takes f by value and returns the changed copy, so the base header stays intact for the next
// case. The change is a plain function pointer, so the lambdas passed in cannot capture.
wf::fmt_fields with(wf::fmt_fields f, void (*change)(wf::fmt_fields&))
{
    change(f);
    return f;
}

std::vector<refused_case> refused_cases()
{
    // The fmt cases start from these valid headers. Those with zero channels, rate or bits also
    // set a related field to a nonzero value, so that a second zero cannot be the reason for the
    // refusal.
    auto pcm = wf::pcm(2, 44100, 16);
    auto ext = wf::extensible(2, 44100, 24, 24, 3);
    auto file = [](const wf::fmt_fields& f) { return wf::builder().fmt(f).data(ramp(12)).build(); };
    // Cases just past 8 bits guard against narrowing before checking: 256 and 1024 would become 0,
    // and 264 would become 8. The 12-bit case has a matching block align of 2 * 12 / 8 = 3, so its
    // width alone is at fault.
    return {
        {"riff_is_rifx", wf::builder("RIFX").fmt(pcm).data(ramp(4)).build()},
        {"form_not_wave", wf::builder("RIFF", "AVI ").fmt(pcm).data(ramp(4)).build()},
        {"data_before_fmt", wf::builder().data(ramp(4)).fmt(pcm).build()},
        {"no_data_chunk", wf::builder().fmt(pcm).build()},
        {"chunk_code_zero", wf::builder().raw({0, 0, 0, 0, 4, 0, 0, 0}).fmt(pcm).data(ramp(4)).build()},
        {"fmt_size_15", file(with(pcm, [](auto& f) { f.chunk_size = 15; }))},
        {"tag_adpcm", file(with(pcm, [](auto& f) { f.format_tag = 2; }))},
        {"zero_channels", file(with(pcm, [](auto& f) { f.channels = 0; f.block_align = 4; }))},
        {"zero_rate", file(with(pcm, [](auto& f) { f.sample_rate = 0; f.byte_rate = 4; }))},
        {"zero_byte_rate", file(with(pcm, [](auto& f) { f.byte_rate = 0; }))},
        {"zero_block_align", file(with(pcm, [](auto& f) { f.block_align = 0; }))},
        {"zero_bits", file(with(pcm, [](auto& f) { f.bits_per_sample = 0; f.block_align = 4; }))},
        {"bits_12", file(with(pcm, [](auto& f) { f.bits_per_sample = 12; f.block_align = 3; }))},
        {"block_align_mismatch", file(with(pcm, [](auto& f) { f.block_align = 6; }))},
        {"channels_256", file(wf::pcm(256, 8000, 8))},
        {"block_align_256", file(wf::pcm(2, 8000, 1024))},
        // 33-byte samples fit the frame size but not the 8-bit sample width.
        {"bits_264", file(wf::pcm(1, 8000, 264))},
        {"extensible_size_39", file(with(ext, [](auto& f) { f.chunk_size = 39; }))},
        {"extensible_unknown_guid", file(with(ext, [](auto& f) { f.guid[0] = 2; }))},
        {"extensible_valid_bits_0", file(with(ext, [](auto& f) { f.valid_bits = 0; }))},
        {"extensible_valid_bits_above_container", file(with(ext, [](auto& f) { f.valid_bits = 32; }))},
        {"fmt_skip_past_end", wf::builder().fmt(with(pcm, [](auto& f) { f.chunk_size = 200; })).build()},
        {"chunk_skip_past_end", wf::builder().fmt(pcm).chunk("LIST", ramp(4), 5000).build()},
        // RF64 whose first chunk is not ds64: its header stays consumed and the
        // fmt body is taken for the next chunk header.
        {"rf64_without_ds64", wf::builder("RF64").fmt(pcm).data(ramp(4)).build()},
        {"first_byte_r_only", bytes{'R', 'I', 'F', 'F'}},
    };
}

TEST(WaveHeader, RefusedVariantsOnDiskAndThroughAPipe)
{
    for (const auto& c : refused_cases()) {
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (seekable ? " (disk)" : " (pipe)"));
            EXPECT_EQ(open_wave(c.file, seekable).parse, -1);
        }
    }
}

TEST(WaveHeader, FmtChunkOf16BytesSkipsNothingAndOf18BytesSkipsTwo)
{
    // On a pipe, bytes_read shows exactly what the parser consumed: 12 + 24 + 8 = 44, or 46 with
    // the two extra bytes. One byte too many would be missing from the samples.
    auto plain = open_wave(wf::builder().fmt(wf::pcm(2, 44100, 16)).data(ramp(8)).build(), false);
    ASSERT_EQ(plain.parse, 0);
    EXPECT_EQ(plain.stream->bytes_read, 44u);
    auto f18 = wf::pcm(2, 44100, 16);
    f18.trailing = {0, 0};
    auto extended = open_wave(wf::builder().fmt(f18).data(ramp(8)).build(), false);
    ASSERT_EQ(extended.parse, 0);
    EXPECT_EQ(extended.stream->bytes_read, 46u);
}

// frames_total is what length() reports and frames_read is what the stream delivers. They differ
// when the header declares too much or the length is unknown.
struct length_case {
    const char* name;
    bytes file;
    bool seekable;
    bool ignore_length;
    int64_t frames_total;
    size_t frames_read;  // reading everything with requests of 7 frames
};

std::vector<length_case> length_cases()
{
    auto fmt = wf::pcm(2, 44100, 16);  // 4-byte frames, data at offset 44
    auto trailer = bytes{'L', 'I', 'S', 'T', 4, 0, 0, 0, 1, 2, 3, 4};  // 3 frames' worth
    // Puts 40 data bytes and the 12-byte trailer behind a header that declares the given size. Ten
    // frames mean a declared 40 was used; measuring to the end of the file gives (40 + 12) / 4 =
    // 13.
    auto declared = [&](uint32_t size) {
        return wf::builder().fmt(fmt).data(ramp(40), size).raw(trailer).build();
    };
    // Unless ignore_length is set, a declared size counts when it is a nonzero multiple of the
    // frame size. Otherwise a seekable source measures the file and a pipe reports an unknown
    // length. The last case gives 0x200000000 / 4 = 0x80000000 frames, one more than a signed
    // 32-bit count can hold.
    return {
        {"declared_size_stops_before_trailer", declared(40), true, false, 10, 10},
        {"declared_size_on_pipe", declared(40), false, false, 10, 10},
        {"size_not_multiple_uses_file_size", declared(41), true, false, 13, 13},
        {"size_zero_uses_file_size", declared(0), true, false, 13, 13},
        {"size_not_multiple_on_pipe_is_unknown", declared(41), false, false, PCM_LENGTH_UNKNOWN, 13},
        {"ignorelength_uses_file_size", declared(40), true, true, 13, 13},
        {"ignorelength_on_pipe_reads_to_end", declared(40), false, true, PCM_LENGTH_UNKNOWN, 13},
        {"data_shorter_than_declared", wf::builder().fmt(fmt).data(ramp(40), 4000).build(), true, false,
         1000, 10},
        {"rf64_ds64_zero_uses_file_size",
         wf::builder("RF64").ds64(0, 0, 0).fmt(fmt).data(ramp(40), 0xFFFFFFFFu).build(), true, false, 10, 10},
        {"rf64_ds64_zero_on_pipe",
         wf::builder("RF64").ds64(0, 0, 0).fmt(fmt).data(ramp(40), 0xFFFFFFFFu).build(), false, false,
         PCM_LENGTH_UNKNOWN, 10},
        {"rf64_ds64_size_above_4gib",
         wf::builder("RF64").ds64(0, 0x200000000ull, 0).fmt(fmt).data(ramp(40), 0xFFFFFFFFu).build(), true,
         false, 0x80000000ll, 10},
    };
}

TEST(WaveLength, LengthRulesAndReadingToTheEnd)
{
    for (const auto& c : length_cases()) {
        SCOPED_TRACE(c.name);
        // A max_read of 3 is below the 4-byte frame, so on a pipe read() must join pieces to
        // complete a frame.
        auto o = open_wave(c.file, c.seekable, c.ignore_length, c.seekable ? UINT32_MAX : 3);
        ASSERT_EQ(o.parse, 0);
        EXPECT_EQ(o.source->length(), c.frames_total);
        auto all = drain<uint8_t>(*o.source, 7);
        ASSERT_EQ(all.samples.size(), c.frames_read * 4);
        EXPECT_EQ(all.samples[0], 1);  // back at the data after measuring
        EXPECT_EQ(all.results.back(), 0);
        EXPECT_EQ(o.source->position(), static_cast<int64_t>(c.frames_read));
        // The shortest case drained 40 bytes, so the buffer has room for these 7 * 4 = 28.
        EXPECT_EQ(o.source->read(all.samples.data(), 7), 0);  // stays at the end
    }
}

TEST(WaveRead, TrailingPartialFrameIsDroppedAndAStreamErrorIsMinusOne)
{
    // A declared size of 0 on a pipe leaves the length unknown, so reading runs until the stream
    // ends, in the middle of the third frame.
    auto file = wf::builder().fmt(wf::pcm(2, 44100, 16)).data(ramp(10), 0).build();
    auto o = open_wave(file, false, false, 3);
    ASSERT_EQ(o.parse, 0);
    uint8_t buffer[64];
    EXPECT_EQ(o.source->read(buffer, 16), 2);  // 10 bytes: two frames and a half
    EXPECT_EQ(o.source->read(buffer, 16), 0);

    // The header fills bytes 0 to 43, so parsing still succeeds and the error strikes at the first
    // sample byte. The position must not advance.
    auto stream = std::make_unique<memory_byte_source>(
        file, memory_byte_source::options{.seekable = false, .error_at = 44});
    wave_source failing(std::move(stream), false);
    uint64_t length = 0;
    ASSERT_EQ(failing.parse_wave_header(length), 0);
    failing.set_length(length);
    EXPECT_EQ(failing.read(buffer, 1), -1);  // error before any byte
    EXPECT_EQ(failing.position(), 0);
}

// Every prefix of a valid header, on disk and through a pipe: refused, or
// parsed and read without touching memory it should not.
TEST(WaveHeader, EveryTruncationIsRefusedOrReadSafely)
{
    // The odd LIST chunk and the 42-byte fmt body place some cuts inside skipped bytes, not just
    // inside parsed fields.
    auto ext = wf::extensible(2, 44100, 24, 24, 3);
    ext.trailing = {0, 0};
    std::vector<bytes> files = {
        wf::builder().chunk("LIST", ramp(5)).fmt(ext).data(ramp(24)).build(),
        wf::builder("RF64").ds64(0, 24, 4).fmt(wf::pcm(2, 44100, 24)).data(ramp(24), 0xFFFFFFFFu).build(),
    };
    for (const auto& full : files) {
        for (size_t cut = 0; cut <= full.size(); ++cut) {
            for (bool seekable : {true, false}) {
                SCOPED_TRACE("prefix " + std::to_string(cut));
                auto o = open_wave(bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut)),
                                   seekable, false, 2);
                if (o.parse != 0)
                    continue;
                std::vector<uint8_t> buffer(64 * o.source->format().bytes_per_frame);
                int64_t total = 0;
                for (int64_t got; (got = o.source->read(buffer.data(), 64)) > 0;)
                    total += got;
                // Both files hold 24 bytes of samples, so the whole frames read can never add up
                // to more, whatever size the header still declares.
                EXPECT_LE(total * o.source->format().bytes_per_frame, 24);
            }
        }
    }
}

} // namespace
