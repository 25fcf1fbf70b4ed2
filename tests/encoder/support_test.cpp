// The end-to-end test toolkit, checked against known signals and against
// streams made directly with the encoder library.
#include <fdk-aac/aacenc_lib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_compare.hpp"
#include "support/fdk_decode.hpp"
#include "support/ffmpeg.hpp"
#include "support/process.hpp"
#include "support/signals.hpp"

using namespace test_support;

namespace {

// Tests that pass the same name share one file, and later writes replace earlier ones.
std::string scratch(const std::string& name)
{
    return std::string(TAMBERLO_TEST_TMP) + "/support_" + name;
}

// The reference delayed by lag frames (negative: its first frames dropped)
// and scaled.
pcm16 shifted(const pcm16& reference, int64_t lag, double gain = 1.0)
{
    pcm16 out{{}, reference.rate, reference.channels};
    // Lags count frames but the vector counts interleaved samples: a lag of 2047 in stereo puts
    // 4094 zeros in front, and a lag of -300 skips 600 samples. Nothing is cut at the end, so a
    // positive lag makes the result longer than the reference.
    if (lag > 0)
        out.samples.assign(static_cast<size_t>(lag * reference.channels), 0);
    size_t skip = lag < 0 ? static_cast<size_t>(-lag * reference.channels) : 0;
    // Rounds to the nearest integer, since a plain cast would cut towards zero. The cast does not
    // clamp, so the scaled sample has to fit in 16 bits.
    for (size_t i = skip; i < reference.samples.size(); ++i)
        out.samples.push_back(static_cast<int16_t>(std::lround(reference.samples[i] * gain)));
    return out;
}

TEST(audio_compare, finds_a_known_lag_of_noise_bursts)
{
    const pcm16 reference = make_noise_bursts(48000, 2, 48000 * 3, 7);
    // Covers no shift, a single frame, values next to and beyond a 2048-frame delay, and a
    // negative lag. The gain of 0.5 must not lower the correlation, which compares shape and not
    // level.
    for (int64_t lag : {0, 1, 2047, 2048 + 576, -300, 9999}) {
        pcm16 decoded = shifted(reference, lag, 0.5);
        for (int channel : {0, 1}) {
            lag_match m = find_best_lag(reference, decoded, channel, -10000, 10000);
            EXPECT_EQ(m.lag, lag) << "channel " << channel;
            EXPECT_GT(m.correlation, 0.999) << "lag " << lag;
            // The search must report the same figure as a direct measurement at that lag, so any
            // shortcut it takes may not change the result.
            EXPECT_NEAR(correlation_at(reference, decoded, channel, lag), m.correlation, 1e-9);
        }
        // Outside the search range the true lag cannot be found.
        if (lag > 100) {
            // The range ends 100 frames before the true lag: for 2047 it is 0 to 1947. Noise does
            // not resemble itself at another offset, so the best match left there is poor. Lags of
            // 100 or less are skipped because the range would be empty or negative.
            EXPECT_LT(find_best_lag(reference, decoded, 0, 0, lag - 100).correlation, 0.5) << "lag " << lag;
        }
    }
}

TEST(audio_compare, snr_and_correlation_measure_the_difference)
{
    const pcm16 reference = make_multitone(44100, 2, 44100);
    const pcm16 delayed = shifted(reference, 100);
    // With the lag taken out the two signals are identical, so the error energy is zero and the
    // ratio is infinite.
    EXPECT_EQ(snr_db(reference, delayed, 100, 0, reference.frames()), std::numeric_limits<double>::infinity());
    // An error of a tenth of the signal is 20 dB below it.
    const pcm16 scaled = shifted(reference, 100, 0.9);
    EXPECT_NEAR(snr_db(reference, scaled, 100, 0, reference.frames()), 20.0, 0.05);
    // A window of 500 frames starting at frame 1000 gives the same ratio, with more tolerance
    // because rounding errors average out less over few samples.
    EXPECT_NEAR(snr_db(reference, scaled, 100, 1000, 500, 1), 20.0, 0.1);
    // Measured at lag 0 the delayed copy is out of step, so the error is about as large as the
    // signal itself.
    EXPECT_LT(snr_db(reference, delayed, 0, 0, reference.frames()), 3.0);

    const pcm16 inverted = shifted(reference, 0, -1.0);
    EXPECT_NEAR(correlation_at(reference, inverted, 0, 0), -1.0, 1e-6);
    // Subtracting an inverted copy doubles the signal, so the error has twice its amplitude and
    // the ratio is about -6.02 dB.
    EXPECT_NEAR(snr_db(reference, inverted, 0, 0, reference.frames()), -20 * std::log10(2.0), 0.01);
    // The window starts where the reference ends, so there is nothing to measure. That has to come
    // out as NaN, not as an infinite and therefore perfect ratio.
    EXPECT_TRUE(std::isnan(snr_db(reference, delayed, 100, reference.frames(), 10)));
}

TEST(signals, wav_files_read_back_through_ffmpeg)
{
    struct {
        int rate, channels;
        int64_t frames;
    } const cases[] = {{44100, 2, 44100}, {8000, 1, 12345}, {96000, 6, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const pcm16 pcm = make_noise_bursts(c.rate, c.channels, c.frames, 3);
        const std::string path = scratch("wav_" + std::to_string(c.rate) + ".wav");
        ASSERT_TRUE(write_wav(path, pcm));
        // A 44-byte header and two bytes per sample. The first case has 88200 samples and so takes
        // 176444 bytes.
        EXPECT_EQ(std::filesystem::file_size(path), 44 + pcm.samples.size() * 2);

        std::string error;
        auto info = ffprobe(path, &error);
        ASSERT_TRUE(info) << error;
        const ffprobe_stream* audio = info->audio();
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->codec_name, "pcm_s16le");
        EXPECT_EQ(audio->sample_rate, c.rate);
        EXPECT_EQ(audio->channels, c.channels);
        // In a WAV file ffprobe counts time in sample periods, so the duration equals the frame
        // count without rounding.
        EXPECT_EQ(audio->duration_ts, c.frames);
        EXPECT_NEAR(audio->duration_seconds, static_cast<double>(c.frames) / c.rate, 1e-5);

        auto decoded = ffmpeg_decode(path, &error);
        ASSERT_TRUE(decoded) << error;
        EXPECT_EQ(decoded->rate, c.rate);
        EXPECT_EQ(decoded->channels, c.channels);
        // PCM passes through ffmpeg unchanged, so the samples must be equal one by one, not merely
        // similar.
        EXPECT_EQ(decoded->samples, pcm.samples);
    }
}

TEST(signals, channels_differ_and_bursts_start_after_silence)
{
    const pcm16 tones = make_multitone(48000, 2, 48000);
    EXPECT_LT(std::abs(correlation_at(tones, tones, 0, 0) - 1), 1e-9);
    pcm16 left_as_right{{}, 48000, 2};
    // Swaps the two channels, so that comparing channel 0 of both signals compares left with
    // right. A low correlation proves that a decoder which mixes up channels would be noticed.
    for (int64_t i = 0; i < tones.frames(); ++i)
        left_as_right.samples.insert(left_as_right.samples.end(), {tones.at(i, 1), tones.at(i, 0)});
    EXPECT_LT(correlation_at(tones, left_as_right, 0, 0), 0.1);

    const pcm16 bursts = make_noise_bursts(48000, 1, 48000 * 2, 5);
    EXPECT_EQ(bursts.at(0, 0), 0);
    int64_t silent = 0;
    for (int16_t s : bursts.samples)
        silent += s == 0;
    // Between a fifth and four fifths of the samples must be zero, here 19200 to 76800 of 96000. A
    // signal without gaps or without bursts would fail.
    EXPECT_GT(silent, bursts.frames() / 5);
    EXPECT_LT(silent, bursts.frames() * 4 / 5);
}

TEST(process, captures_output_status_and_signals)
{
    // More than a pipe holds in each direction: feeding and collecting must
    // overlap or this blocks.
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 % 251);
    process_result cat = run_process({"cat"}, process_input::from_bytes(big));
    EXPECT_TRUE(cat.exited_with(0)) << cat.err;
    EXPECT_EQ(cat.out, big);

    process_result status = run_process({"sh", "-c", "echo out; echo oops >&2; exit 3"});
    EXPECT_TRUE(status.exited_with(3));
    EXPECT_EQ(status.out, "out\n");
    EXPECT_EQ(status.err, "oops\n");

    // $$ is the shell's own process id, so the shell dies by the signal. The result must tell that
    // apart from a normal exit.
    process_result killed = run_process({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(killed.term_signal, SIGTERM);
    EXPECT_FALSE(killed.exited_with(0));

    // A program that cannot be started is reported like in a shell, with status 127 and its path
    // in the error output, rather than as a separate kind of failure.
    process_result missing = run_process({"/nonexistent/program"});
    EXPECT_TRUE(missing.exited_with(127));
    EXPECT_NE(missing.err.find("/nonexistent/program"), std::string::npos) << missing.err;

    const std::string path = scratch("stdin.txt");
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("from a file\n", f);
        // Closing flushes the text to disk, which has to happen before cat opens the file.
        std::fclose(f);
    }
    EXPECT_EQ(run_process({"cat"}, process_input::from_file(path)).out, "from a file\n");

    // The limit is far below the ten seconds of sleep, so the process must be killed and the
    // result marked as timed out.
    process_result slow = run_process({"sleep", "10"}, {}, std::chrono::milliseconds(200));
    EXPECT_TRUE(slow.timed_out);
    EXPECT_EQ(slow.term_signal, SIGKILL);
}

TEST(process, child_can_be_interrupted_while_fed)
{
    // bash's read returns for a trapped signal and the trap runs at once.
    child_process child({"bash", "-c", "trap 'echo stopped; exit 5' INT; read a; echo \"got $a\"; read b"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.write_stdin("some bytes\n"));
    // Gives bash time to set the trap, take the first line and block in the second read. A signal
    // sent earlier could kill the shell before the trap exists, or change the order of the two
    // output lines. Standard input stays open, so the second read does not end by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(child.send_signal(SIGINT));
    process_result r = child.wait(std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited_with(5)) << r.exit_status << " " << r.term_signal;
    EXPECT_EQ(r.out, "got some bytes\nstopped\n");
}

// ---- streams made directly with the library -------------------------------

struct encoder_closer {
    // aacEncClose wants the address of a handle, and the by-value parameter provides one.
    void operator()(HANDLE_AACENCODER h) const { aacEncClose(&h); }
};

// What encode_direct produces and what the decoder and M4A tests compare against. bytes is the
// concatenation of access_units; with a framed transport each entry includes its header, with
// TT_MP4_RAW it is the bare payload.
struct direct_stream {
    std::vector<uint8_t> bytes;                      // the transport stream
    std::vector<std::vector<uint8_t>> access_units;  // one per output call
    // The decoder configuration as reported by the library. Raw access units cannot be decoded
    // without it.
    std::vector<uint8_t> asc;
    // frame_length and delay are in samples per channel; their sum bounds the lag the tests
    // search.
    int frame_length = 0;
    int delay = 0;
};

// Encodes the whole signal with the library itself, without the program's own wrapper, so that the
// toolkit is checked against an independent source. Failures are recorded with EXPECT, because the
// ASSERT macros return without a value and cannot be used in a function that returns one.
direct_stream encode_direct(const pcm16& pcm, int aot, TRANSPORT_TYPE transport, int bitrate)
{
    direct_stream out;
    HANDLE_AACENCODER raw = nullptr;
    EXPECT_EQ(aacEncOpen(&raw, 0, static_cast<UINT>(pcm.channels)), AACENC_OK);
    // Takes ownership, so the encoder is closed on each way out; raw stays valid for the calls
    // below.
    std::unique_ptr<AACENCODER, encoder_closer> encoder(raw);
    EXPECT_EQ(aacEncoder_SetParam(raw, AACENC_AOT, static_cast<UINT>(aot)), AACENC_OK);
    EXPECT_EQ(aacEncoder_SetParam(raw, AACENC_SAMPLERATE, static_cast<UINT>(pcm.rate)), AACENC_OK);
    EXPECT_EQ(aacEncoder_SetParam(raw, AACENC_CHANNELMODE, pcm.channels == 1 ? MODE_1 : MODE_2), AACENC_OK);
    EXPECT_EQ(aacEncoder_SetParam(raw, AACENC_BITRATE, static_cast<UINT>(bitrate)), AACENC_OK);
    EXPECT_EQ(aacEncoder_SetParam(raw, AACENC_TRANSMUX, transport), AACENC_OK);
    // A call with null arguments makes the library apply the parameters set above. It has to come
    // before aacEncInfo, which otherwise could not report the final configuration, frame length
    // and delay.
    EXPECT_EQ(aacEncEncode(raw, nullptr, nullptr, nullptr, nullptr), AACENC_OK);
    AACENC_InfoStruct info{};
    EXPECT_EQ(aacEncInfo(raw, &info), AACENC_OK);
    out.asc.assign(info.confBuf, info.confBuf + info.confSize);
    out.frame_length = static_cast<int>(info.frameLength);
    out.delay = static_cast<int>(info.nDelay);

    std::vector<uint8_t> buffer(20000);
    size_t consumed = 0;
    for (;;) {
        // The descriptors hold pointers to these locals, so they are set up anew on each pass and
        // must live until the encode call returns. The cast is needed because the library's
        // interface takes non-const buffers.
        INT_PCM* in_ptr = const_cast<INT_PCM*>(pcm.samples.data() + consumed);
        // Buffer sizes are in bytes, hence the factor 2, while the count in in_args is in samples
        // over all channels.
        INT in_id = IN_AUDIO_DATA, in_size = static_cast<INT>((pcm.samples.size() - consumed) * 2), in_el = 2;
        AACENC_BufDesc in_desc{1, reinterpret_cast<void**>(&in_ptr), &in_id, &in_size, &in_el};
        void* out_ptr = buffer.data();
        INT out_id = OUT_BITSTREAM_DATA, out_size = static_cast<INT>(buffer.size()), out_el = 1;
        AACENC_BufDesc out_desc{1, &out_ptr, &out_id, &out_size, &out_el};
        // Once all input is used up, -1 tells the library to flush. It then returns the delayed
        // frames one per call and finally AACENC_ENCODE_EOF, which ends the loop.
        AACENC_InArgs in_args{consumed < pcm.samples.size() ? static_cast<INT>(pcm.samples.size() - consumed) : -1, 0};
        AACENC_OutArgs out_args{};
        AACENC_ERROR err = aacEncEncode(raw, &in_desc, &out_desc, &in_args, &out_args);
        if (err == AACENC_ENCODE_EOF)
            break;
        if (err != AACENC_OK) {
            ADD_FAILURE() << "aacEncEncode error " << err;
            break;
        }
        // The library may take less than it was offered, so the position advances by what it
        // reports. If it takes 2048 stereo samples, the next pass starts 1024 frames later.
        consumed += static_cast<size_t>(out_args.numInSamples);
        // Calls that just fill the encoder's delay return no bytes and must not count as access
        // units.
        if (out_args.numOutBytes > 0) {
            out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + out_args.numOutBytes);
            out.access_units.emplace_back(buffer.begin(), buffer.begin() + out_args.numOutBytes);
        }
    }
    return out;
}

// Checks a lossy round trip: exact format, no lost frames, at most two delay bounds of extra
// output, and a waveform that still matches once aligned. An ASSERT here leaves this helper but
// not the test that called it.
void expect_decodes_like(const fdk_decoded& d, const pcm16& input, int rate, int delay_bound)
{
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.audio.rate, rate);
    EXPECT_EQ(d.audio.channels, input.channels);
    EXPECT_GE(d.audio.frames(), input.frames());
    EXPECT_LE(d.audio.frames(), input.frames() + 2 * delay_bound);
    // The search starts at 0 because a decoded signal can trail its input but not precede it.
    lag_match m = find_best_lag(input, d.audio, 0, 0, delay_bound);
    EXPECT_GT(m.correlation, 0.9) << "lag " << m.lag;
    EXPECT_GT(snr_db(input, d.audio, m.lag, 0, input.frames()), 6.0);
}

// One encoder setup with the rates expected from the decoder. output_rate is the rate of the
// decoded audio; core_rate is half of that where SBR is in use, such as 22050 for HE-AAC at 44100.
struct direct_case {
    const char* name;
    int aot;
    TRANSPORT_TYPE transport;
    int rate, channels, bitrate;
    int output_rate;
    int core_rate;
};

TEST(fdk_decode, decodes_streams_made_by_the_library)
{
    const direct_case cases[] = {
        {"LC in ADTS", 2, TT_MP4_ADTS, 44100, 2, 128000, 44100, 44100},
        {"LC mono in LOAS", 2, TT_MP4_LOAS, 48000, 1, 64000, 48000, 48000},
        // At this rate the library runs ELD with dual-rate SBR on its own.
        {"ELD+SBR in LOAS", 39, TT_MP4_LOAS, 48000, 2, 96000, 48000, 24000},
        {"HE-AAC in ADTS", 5, TT_MP4_ADTS, 44100, 2, 64000, 44100, 22050},
        {"LD in LATM", 23, TT_MP4_LATM_MCP1, 48000, 2, 128000, 48000, 48000},
        {"LC in ADIF", 2, TT_MP4_ADIF, 44100, 2, 128000, 44100, 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pcm16 input = make_noise_bursts(c.rate, c.channels, c.rate * 2, 11);
        direct_stream stream = encode_direct(input, c.aot, c.transport, c.bitrate);
        ASSERT_FALSE(stream.bytes.empty());
        // A bound taken from the stream itself suits short and long frames alike, where a fixed
        // number would not.
        const int bound = stream.frame_length + stream.delay;

        fdk_decoded d = fdk_decode_bytes(stream.bytes, c.transport);
        expect_decodes_like(d, input, c.output_rate, bound);
        EXPECT_EQ(d.aot, c.aot == 5 ? 2 : c.aot);  // implicit SBR signalling in ADTS
        EXPECT_EQ(d.core_sample_rate, c.core_rate);
        EXPECT_EQ(d.access_units, static_cast<int>(stream.access_units.size()));
        // HasFailure looks at the whole test, so after a failure in one row the ffmpeg comparison
        // is skipped for the later rows too.
        if (::testing::Test::HasFailure())
            continue;

        // ffmpeg reads ADTS of every profile used here: both decoders agree.
        if (c.transport == TT_MP4_ADTS) {
            const std::string path = scratch(std::string("direct_") + std::to_string(c.aot) + ".aac");
            FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(stream.bytes.data(), 1, stream.bytes.size(), f);
            std::fclose(f);
            // Reading from a file must give the very same samples as decoding from memory.
            fdk_decoded from_file = fdk_decode_stream(path, c.transport);
            EXPECT_EQ(from_file.audio.samples, d.audio.samples);
            std::string error;
            auto ff = ffmpeg_decode(path, &error);
            ASSERT_TRUE(ff) << error;
            EXPECT_EQ(ff->rate, c.output_rate);
            // Here the lag may have either sign, as the two decoders need not trim the start of
            // the stream alike. Both decode the same bits, so the match must be much closer than
            // the one with the input.
            lag_match m = find_best_lag(d.audio, *ff, 0, -bound, bound);
            EXPECT_GT(m.correlation, 0.99) << "lag " << m.lag;
        }
    }
}

TEST(fdk_decode, decodes_raw_access_units_with_their_config)
{
    const pcm16 input = make_multitone(48000, 2, 48000 * 2);
    for (int aot : {2, 39}) {
        SCOPED_TRACE("AOT " + std::to_string(aot));
        // Raw output carries no headers, so the configuration and the unit boundaries have to be
        // handed over separately.
        direct_stream raw = encode_direct(input, aot, TT_MP4_RAW, 96000);
        fdk_decoded d = fdk_decode_access_units(raw.asc, raw.access_units);
        expect_decodes_like(d, input, 48000, raw.frame_length + raw.delay);
        EXPECT_EQ(d.aot, aot);
    }
    // A config the decoder cannot take is reported, not decoded.
    const std::vector<uint8_t> bad_asc = {0xF8, 0x00};
    // The list of units is empty, so the refusal has to come from the configuration alone.
    fdk_decoded refused = fdk_decode_access_units(bad_asc, {});
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error.empty());
}

// ---- the M4A reader, on a file built box by box ---------------------------

class box_builder {
public:
    // Public so that callers can append payloads directly and read the size reached so far.
    std::string bytes;

    // Keeps the low eight bits, which is why u16 can pass v >> 8 without a mask. The wider writers
    // build on it and put the high byte first, as MP4 requires: u16(0x1800) writes 0x18 and then
    // 0x00.
    void u8(uint32_t v) { bytes.push_back(static_cast<char>(v)); }
    void u16(uint32_t v) { u8(v >> 8), u8(v & 0xFF); }
    void u32(uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); }
    void u64(uint64_t v) { u32(static_cast<uint32_t>(v >> 32)), u32(static_cast<uint32_t>(v)); }
    void text(const std::string& s) { bytes += s; }

    // Runs body between a size placeholder and the patch of the size.
    template <class F>
    void box(const char* type, F body)
    {
        // Remembered as an index, not a pointer, because body appends to the string and may move
        // its storage. Each nested call keeps its own start, so boxes can be nested to any depth.
        size_t start = bytes.size();
        u32(0);
        text(type);
        body();
        // The size includes the eight bytes of size and type, so an empty box has size 8.
        uint32_t size = static_cast<uint32_t>(bytes.size() - start);
        for (int i = 0; i < 4; ++i)
            bytes[start + static_cast<size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
    }
    // A descriptor with the four-byte length form.
    template <class F>
    void descriptor(uint8_t tag, F body)
    {
        u8(tag);
        size_t start = bytes.size();
        u32(0);
        body();
        // Unlike a box size, this length leaves out the tag and the four length bytes.
        uint32_t length = static_cast<uint32_t>(bytes.size() - start - 4);
        // Seven bits per byte, high part first, with the top bit set on the first three to say
        // that another byte follows. A length of 200 becomes 80 80 81 48 in hex.
        for (int i = 0; i < 4; ++i)
            bytes[start + static_cast<size_t>(i)] = static_cast<char>(((length >> (21 - 7 * i)) & 0x7F) | (i < 3 ? 0x80 : 0));
    }
};

// ftyp, moov (64-bit chunk offsets, one chunk per 10 samples, version 1
// edit list, roll groups, a freeform and a text item), mdat.
std::string build_m4a(const direct_stream& s, int rate, int channels, uint64_t mdat_at_least = 0)
{
    box_builder moov;
    const uint32_t n = static_cast<uint32_t>(s.access_units.size());
    const uint32_t per_chunk = 10;
    // Rounds up so that a partly filled last chunk counts: 95 units make 10 chunks, the last with
    // 5.
    const uint32_t chunks = (n + per_chunk - 1) / per_chunk;
    std::vector<uint64_t> offsets;
    // Kept as a lambda that refers to offsets, so the same code can run twice with different
    // offsets.
    auto body = [&] {
        moov.box("mvhd", [&] { moov.u32(0), moov.u32(0), moov.u32(0), moov.u32(1000), moov.u32(1234); moov.bytes.append(80, '\0'); });
        moov.box("trak", [&] {
            // The top byte is version 1, which makes the times and the duration 64 bits wide; the
            // low bits are the track flags.
            moov.box("tkhd", [&] { moov.u32(1 << 24 | 7), moov.u64(0), moov.u64(0), moov.u32(1), moov.u32(0), moov.u64(1234); moov.bytes.append(60, '\0'); });
            // Version 1 again means 64-bit fields. The edit starts at media time 2048 and lasts
            // 1234 movie units, two values the reader test looks for; 1 << 16 is a rate of 1.0 in
            // fixed point.
            moov.box("edts", [&] { moov.box("elst", [&] { moov.u32(1 << 24), moov.u32(1), moov.u64(1234), moov.u64(2048), moov.u32(1 << 16); }); });
            moov.box("mdia", [&] {
                // The duration uses 1024 samples per unit for any object type, as stts does below.
                // The two have to agree, and the reader test expects the same product.
                moov.box("mdhd", [&] { moov.u32(0), moov.u32(0), moov.u32(0), moov.u32(static_cast<uint32_t>(rate)), moov.u32(n * 1024), moov.u32(0); });
                moov.box("hdlr", [&] { moov.u32(0), moov.u32(0), moov.text("soun"), moov.u32(0), moov.u32(0), moov.u32(0), moov.u8(0); });
                moov.box("minf", [&] { moov.box("stbl", [&] {
                    moov.box("stsd", [&] {
                        moov.u32(0), moov.u32(1);
                        moov.box("mp4a", [&] {
                            moov.u32(0), moov.u16(0), moov.u16(1), moov.u64(0);
                            // The rate is 16.16 fixed point, so it must be below 65536 to fit.
                            moov.u16(static_cast<uint32_t>(channels)), moov.u16(16), moov.u32(0), moov.u32(static_cast<uint32_t>(rate) << 16);
                            moov.box("esds", [&] {
                                moov.u32(0);
                                moov.descriptor(0x03, [&] {
                                    moov.u16(1), moov.u8(0);
                                    moov.descriptor(0x04, [&] {
                                        // The maximum bit rate comes before the average. They
                                        // differ here so that a reader which swaps them is caught.
                                        moov.u8(0x40), moov.u8(0x15), moov.u8(0), moov.u16(0x1800), moov.u32(130000), moov.u32(128000);
                                        moov.descriptor(0x05, [&] { moov.bytes.append(s.asc.begin(), s.asc.end()); });
                                    });
                                    moov.descriptor(0x06, [&] { moov.u8(2); });
                                });
                            });
                        });
                    });
                    moov.box("stts", [&] { moov.u32(0), moov.u32(1), moov.u32(n), moov.u32(1024); });
                    moov.box("stsc", [&] {
                        // Each stsc entry holds from its first chunk until the next entry. With 95
                        // units, one entry gives 10 samples from chunk 1 and a second gives 5 from
                        // chunk 10; with 90 units a single entry is enough.
                        moov.u32(0), moov.u32(n % per_chunk ? 2 : 1);
                        moov.u32(1), moov.u32(per_chunk), moov.u32(1);
                        if (n % per_chunk)
                            moov.u32(chunks), moov.u32(n % per_chunk), moov.u32(1);
                    });
                    // The second zero is the common sample size; zero means that a size for each
                    // sample follows.
                    moov.box("stsz", [&] { moov.u32(0), moov.u32(0), moov.u32(n); for (const auto& au : s.access_units) moov.u32(static_cast<uint32_t>(au.size())); });
                    // The count comes from chunks while the loop runs over offsets, so both passes
                    // must fill offsets with exactly that many entries.
                    moov.box("co64", [&] { moov.u32(0), moov.u32(chunks); for (uint64_t o : offsets) moov.u64(o); });
                    // One group description of two bytes: 0xFFFF is -1 as a signed number, the
                    // roll distance the reader test expects. The sbgp box then assigns all n
                    // samples to it in a single run.
                    moov.box("sgpd", [&] { moov.u32(1 << 24), moov.text("roll"), moov.u32(2), moov.u32(1), moov.u16(0xFFFF); });
                    moov.box("sbgp", [&] { moov.u32(0), moov.text("roll"), moov.u32(1), moov.u32(n), moov.u32(1); });
                }); });
            });
        });
        moov.box("udta", [&] { moov.box("meta", [&] {
            // meta has a version and flags word before its child boxes, which a reader has to step
            // over.
            moov.u32(0);
            moov.box("hdlr", [&] { moov.u32(0), moov.u32(0), moov.text("mdir"), moov.text("appl"), moov.u32(0), moov.u32(0), moov.u16(0); });
            moov.box("ilst", [&] {
                // In a data box, 1 marks the value as UTF-8 text, and the zero after it is the
                // locale.
                moov.box("\xA9too", [&] { moov.box("data", [&] { moov.u32(1), moov.u32(0), moov.text("direct encoder"); }); });
                moov.box("----", [&] {
                    moov.box("mean", [&] { moov.u32(0), moov.text("com.apple.iTunes"); });
                    moov.box("name", [&] { moov.u32(0), moov.text("iTunSMPB"); });
                    moov.box("data", [&] { moov.u32(1), moov.u32(0), moov.text(" 00000000 00000800 00000123 0000000000017700"); });
                });
            });
        }); });
    };
    // Sized once with placeholder offsets, then written with the real ones.
    offsets.assign(chunks, 0);
    moov.box("moov", body);
    box_builder file;
    file.box("ftyp", [&] { file.text("M4A "), file.u32(0), file.text("M4A mp42isom"); });
    // The 8 is the header of the mdat box; the first access unit starts right after it.
    const uint64_t mdat_payload = file.bytes.size() + moov.bytes.size() + 8;
    offsets.clear();
    uint64_t at = mdat_payload;
    for (uint32_t i = 0; i < n; ++i) {
        // Records the start of units 0, 10, 20 and so on, one for each chunk; the other units
        // follow from the sizes in stsz.
        if (i % per_chunk == 0)
            offsets.push_back(at);
        at += s.access_units[i].size();
    }
    // Without this the second moov would be appended after the first one.
    moov.bytes.clear();
    moov.box("moov", body);
    file.bytes += moov.bytes;
    file.box("mdat", [&] {
        for (const auto& au : s.access_units)
            file.bytes.append(au.begin(), au.end());
        // The limit is compared with the size of the whole file so far, including ftyp and moov.
        // Padding goes inside the box, after the last unit, so it counts towards the mdat size and
        // moves no offsets.
        if (file.bytes.size() < mdat_at_least)
            file.bytes.append(mdat_at_least - file.bytes.size(), '\0');
    });
    return file.bytes;
}

// Returns nothing so that ASSERT can be used; a failure ends this helper but not its caller.
void write_bytes(const std::string& path, const std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

TEST(m4a_reader, reads_tables_items_and_access_units)
{
    const pcm16 input = make_noise_bursts(48000, 2, 48000 * 2, 2);
    for (int aot : {2, 39}) {
        SCOPED_TRACE("AOT " + std::to_string(aot));
        direct_stream raw = encode_direct(input, aot, TT_MP4_RAW, 128000);
        const std::string path = scratch("built_" + std::to_string(aot) + ".m4a");
        write_bytes(path, build_m4a(raw, 48000, 2));

        std::string error;
        auto m4a = read_m4a(path, &error);
        ASSERT_TRUE(m4a) << error;
        EXPECT_EQ(m4a->top_level(), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
        // The path runs through stsd and mp4a, whose fields before the child boxes the reader must
        // skip.
        EXPECT_NE(m4a->box("moov/trak/mdia/minf/stbl/stsd/mp4a/esds"), nullptr);
        EXPECT_EQ(m4a->movie_timescale, 1000u);
        EXPECT_EQ(m4a->track_duration, 1234u);
        // The media timescale is the sample rate, separate from the movie timescale of 1000 in
        // which track_duration and the edit's segment_duration are given.
        EXPECT_EQ(m4a->timescale, 48000u);
        EXPECT_EQ(m4a->media_duration, raw.access_units.size() * 1024);
        EXPECT_EQ(m4a->handler, "soun");
        EXPECT_EQ(m4a->entry_channels, 2);
        EXPECT_EQ(m4a->entry_sample_rate, 48000u);
        EXPECT_EQ(m4a->object_type, 0x40);
        EXPECT_EQ(m4a->avg_bitrate, 128000u);
        EXPECT_EQ(m4a->audio_specific_config, raw.asc);
        ASSERT_EQ(m4a->edits.size(), 1u);
        EXPECT_EQ(m4a->edits[0].segment_duration, 1234u);
        EXPECT_EQ(m4a->edits[0].media_time, 2048);
        EXPECT_EQ(m4a->roll_distances, (std::vector<int16_t>{-1}));
        EXPECT_TRUE(m4a->co64);
        // Equal units prove that the chunk offsets, the samples per chunk and the sizes were
        // combined correctly, including the last, possibly shorter chunk.
        EXPECT_EQ(m4a->access_units, raw.access_units);

        const m4a_item* tool = m4a->item("\xA9too");
        ASSERT_NE(tool, nullptr);
        EXPECT_EQ(tool->data, "direct encoder");
        EXPECT_EQ(tool->data_type, 1u);
        const m4a_item* smpb = m4a->item("iTunSMPB");
        ASSERT_NE(smpb, nullptr);
        EXPECT_EQ(smpb->mean, "com.apple.iTunes");
        EXPECT_EQ(smpb->data, " 00000000 00000800 00000123 0000000000017700");

        fdk_decoded d = fdk_decode_m4a(path);
        // Decoding through the file must match decoding the units from memory, so container
        // handling may not add or drop samples.
        EXPECT_EQ(d.audio.samples, fdk_decode_access_units(raw.asc, raw.access_units).audio.samples);
        expect_decodes_like(d, input, 48000, raw.frame_length + raw.delay);
    }
}

TEST(m4a_reader, follows_a_file_muxed_by_ffmpeg)
{
    const pcm16 input = make_multitone(44100, 2, 44100 * 2);
    direct_stream adts = encode_direct(input, 2, TT_MP4_ADTS, 128000);
    const std::string aac_path = scratch("for_ffmpeg.aac");
    const std::string m4a_path = scratch("from_ffmpeg.m4a");
    write_bytes(aac_path, std::string(adts.bytes.begin(), adts.bytes.end()));
    // The copy codec repackages the encoded frames without encoding them again, so the payloads
    // can be compared byte for byte.
    process_result mux = run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", aac_path, "-c:a", "copy",
                                      "-metadata", "title=Muxed", m4a_path});
    ASSERT_TRUE(mux.exited_with(0)) << mux.err;

    std::string error;
    auto m4a = read_m4a(m4a_path, &error);
    ASSERT_TRUE(m4a) << error;
    // ffmpeg drops the 7-byte ADTS headers (no CRC) and keeps the payloads.
    ASSERT_EQ(m4a->access_units.size(), adts.access_units.size());
    for (size_t i = 0; i < adts.access_units.size(); ++i)
        ASSERT_EQ(m4a->access_units[i], std::vector<uint8_t>(adts.access_units[i].begin() + 7, adts.access_units[i].end()))
            << "access unit " << i;
    EXPECT_EQ(m4a->timescale, 44100u);
    ASSERT_NE(m4a->item("\xA9nam"), nullptr);
    EXPECT_EQ(m4a->item("\xA9nam")->data, "Muxed");
    ASSERT_NE(m4a->item("\xA9too"), nullptr);
    // rfind with position 0 tests for a prefix, leaving out the version that follows.
    EXPECT_EQ(m4a->item("\xA9too")->data.rfind("Lavf", 0), 0u);

    auto info = ffprobe(m4a_path, &error);
    ASSERT_TRUE(info) << error;
    ASSERT_NE(info->audio(), nullptr);
    EXPECT_EQ(info->audio()->nb_frames, static_cast<int64_t>(m4a->access_units.size()));
    EXPECT_EQ(info->tags.at("title"), "Muxed");
    EXPECT_EQ(fdk_decode_m4a(m4a_path).audio.samples, fdk_decode_bytes(adts.bytes, TT_MP4_ADTS).audio.samples);
}

TEST(m4a_reader, refuses_files_it_cannot_follow)
{
    const pcm16 input = make_multitone(44100, 1, 44100);
    direct_stream raw = encode_direct(input, 2, TT_MP4_RAW, 64000);
    const std::string whole = build_m4a(raw, 44100, 1);
    // find returns the position of the box type; the four size bytes before it are where the box
    // begins.
    const size_t moov_at = whole.find("moov") - 4;
    const size_t mdat_at = whole.find("mdat", moov_at) - 4;

    struct {
        const char* name;
        std::string bytes;
    } const cases[] = {
        {"cut inside moov", whole.substr(0, moov_at + 100)},
        {"cut inside mdat", whole.substr(0, mdat_at + 200)},
        {"empty", ""},
        {"moov size beyond the file", [&] { std::string b = whole; b[moov_at] = 0x7F; return b; }()},
    };
    for (const auto& c : cases) {
        const std::string path = scratch("broken.m4a");
        write_bytes(path, c.bytes);
        std::string error;
        EXPECT_FALSE(read_m4a(path, &error)) << c.name;
        // A refusal must also give a reason, and the decoder built on the reader must fail as well
        // instead of returning partial audio.
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_FALSE(fdk_decode_m4a(path).ok) << c.name;
    }
}

}  // namespace
