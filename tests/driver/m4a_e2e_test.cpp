// The program end to end on M4A output: players read the files, and the
// gapless information lets a decoder return exactly the input's samples.

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "e2e.hpp"
#include "support/wav_fixture.hpp"

namespace {

using namespace e2e;

std::vector<std::string> encode_args(const std::string& profile, const std::vector<std::string>& extra,
                                     const std::string& out, const std::string& wav)
{
    std::vector<std::string> args = {"-S", "-p", profile, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(wav);
    return args;
}

struct profile_case {
    const char* name;
    const char* profile;
    std::vector<std::string> extra;
    bool ffmpeg;  // ffmpeg 5.1 cannot decode ELD with SBR
};

TEST(M4aProfiles, PlayersReadEveryProfile)
{
    const profile_case cases[] = {
        {"lc", "2", {"-b", "128"}, true},
        {"he", "5", {"-b", "64"}, true},
        {"hev2", "29", {"-b", "32"}, true},
        {"ld", "23", {"-b", "96"}, true},
        {"eld", "39", {"-b", "96"}, true},
        {"eld_sbr", "39", {"-b", "64", "-L", "1"}, false},
    };
    std::string dir = scratch_dir();
    for (int rate : {44100, 48000}) {
        for (int channels : {1, 2}) {
            pcm16 input = make_multitone(rate, channels, rate * 2 + 777);
            std::string wav = input_wav(dir, "in.wav", input);
            for (const profile_case& c : cases) {
                if (std::string(c.profile) == "29" && channels == 1)
                    continue;  // parametric stereo needs two channels
                SCOPED_TRACE(testing::Message() << c.name << " " << rate << " Hz " << channels << " ch");
                // ffmpeg plays mono HE-AAC as stereo: parametric stereo could
                // appear at any frame.
                const bool sbr_mono = std::string(c.profile) == "5" && channels == 1;
                std::string out = dir + "/" + c.name + ".m4a";
                process_result run = run_tamberlo(encode_args(c.profile, c.extra, out, wav));
                ASSERT_TRUE(run.exited_with(0)) << run.err;

                // ffprobe cannot open ELD with SBR at all in ffmpeg 5.1.
                if (c.ffmpeg) {
                    auto probe = ffprobe(out);
                    ASSERT_TRUE(probe && probe->audio());
                    const ffprobe_stream& stream = *probe->audio();
                    EXPECT_EQ(stream.codec_name, "aac");
                    EXPECT_EQ(stream.sample_rate, rate);
                    EXPECT_EQ(stream.channels, sbr_mono ? 2 : channels);
                    EXPECT_NEAR(probe->format_duration, double(input.frames()) / rate, 0.2);
                }

                auto file = read_m4a(out);
                ASSERT_TRUE(file);
                EXPECT_EQ(file->top_level(), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
                ASSERT_TRUE(file->item("\xA9too"));
                EXPECT_EQ(file->item("\xA9too")->data.substr(0, 30), "tamberlo 0.6.2, libfdk-aac 4.0");

                pcm16 decoded;
                if (c.ffmpeg) {
                    std::string error;
                    auto pcm = ffmpeg_decode(out, &error);
                    ASSERT_TRUE(pcm) << error;
                    decoded = *pcm;
                } else {
                    fdk_decoded fdk = fdk_decode_m4a(out);
                    ASSERT_TRUE(fdk.ok) << fdk.error;
                    decoded = fdk.audio;
                }
                EXPECT_EQ(decoded.rate, rate);
                EXPECT_EQ(file->entry_channels, channels);
                EXPECT_GE(decoded.frames(), input.frames());
                EXPECT_GT(find_best_lag(input, decoded, 0, -4096, 8192).correlation, 0.5);
            }
        }
    }
}

// For codecs without SBR, ffmpeg honours the file's gapless information:
// the decode starts exactly on the first input sample, and only the
// declared padding follows the input.
TEST(M4aGapless, DecodeIsAlignedAndPaddedAsDeclared)
{
    struct codec {
        const char* name;
        const char* profile;
        int rate;
    };
    const codec codecs[] = {{"lc", "2", 44100}, {"ld", "23", 48000}, {"eld", "39", 48000}};
    std::string dir = scratch_dir();
    for (const codec& c : codecs) {
        pcm16 input = make_noise_bursts(c.rate, 2, c.rate * 3 + 1234, 7);
        std::string wav = input_wav(dir, std::string(c.name) + ".wav", input);
        for (int mode : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << c.name << " -G " << mode);
            std::string out = dir + "/" + c.name + std::to_string(mode) + ".m4a";
            process_result run =
                run_tamberlo(encode_args(c.profile, {"-b", "128", "-G", std::to_string(mode)}, out, wav));
            ASSERT_TRUE(run.exited_with(0)) << run.err;
            auto file = read_m4a(out);
            ASSERT_TRUE(file);

            // What the file declares, from whichever form it carries.
            gapless_info declared;
            auto smpb = itunsmpb(*file);
            EXPECT_EQ(bool(smpb), mode != 1);
            EXPECT_EQ(file->edits.size(), mode == 0 ? 0u : 1u);
            if (smpb)
                declared = *smpb;
            if (!file->edits.empty()) {
                EXPECT_EQ(file->edits[0].segment_duration, uint64_t(input.frames()));
                EXPECT_EQ(file->roll_distances, std::vector<int16_t>{-1});
                if (smpb) {
                    EXPECT_EQ(file->edits[0].media_time, int64_t(smpb->priming));
                }
                declared.priming = uint32_t(file->edits[0].media_time);
                declared.length = file->edits[0].segment_duration;
                declared.padding = uint32_t(file->media_duration - declared.priming - declared.length);
            }
            EXPECT_EQ(declared.length, uint64_t(input.frames()));
            EXPECT_EQ(declared.priming + declared.length + declared.padding, file->media_duration);

            std::string error;
            auto decoded = ffmpeg_decode(out, &error);
            ASSERT_TRUE(decoded) << error;
            lag_match m = find_best_lag(input, *decoded, 0, -4096, 4096);
            EXPECT_EQ(m.lag, 0) << "correlation " << m.correlation;
            EXPECT_GT(m.correlation, 0.9);
            EXPECT_EQ(decoded->frames(), input.frames() + int64_t(declared.padding));

            auto probe = ffprobe(out);
            ASSERT_TRUE(probe && probe->audio());
            if (mode == 0) {
                // ffmpeg 5.1 takes only the priming from iTunSMPB, as the
                // start time; the duration stays the whole track's.
                EXPECT_EQ(probe->audio()->duration_ts, int64_t(file->media_duration));
            } else {
                EXPECT_EQ(probe->audio()->duration_ts, input.frames());
            }
        }
    }
}

// A cover is a stream of its own in ffmpeg; the audio must keep its
// gapless values all the same.
TEST(M4aGapless, CoverKeepsTheDecodeGapless)
{
    std::string dir = scratch_dir();
    pcm16 input = make_noise_bursts(44100, 2, 44100 * 2 + 321, 3);
    std::string wav = input_wav(dir, "cover.wav", input);
    const std::string cover = dir + "/cover.jpg";
    wav_fixture::write_file(cover, {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1});
    std::string out = dir + "/cover.m4a";
    process_result run = run_tamberlo(
        encode_args("2", {"-b", "128", "--tag-from-file", "covr:" + cover}, out, wav));
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    auto file = read_m4a(out);
    ASSERT_TRUE(file);
    auto smpb = itunsmpb(*file);
    ASSERT_TRUE(smpb);

    std::string error;
    auto decoded = ffmpeg_decode(out, &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->frames(), input.frames() + int64_t(smpb->padding));
    EXPECT_EQ(find_best_lag(input, *decoded, 0, -4096, 4096).lag, 0);
}

// ffmpeg's decoder does not remove its own SBR delay the way the gapless
// convention assumes, so SBR files decode with a lag; it must be the same
// constant for every length and rate, or the priming would be wrong.
TEST(M4aGapless, SbrLagIsConstant)
{
    std::string dir = scratch_dir();
    for (const char* profile : {"5", "29"}) {
        std::optional<int64_t> first_lag;
        for (int rate : {44100, 48000}) {
            for (int64_t frames : {int64_t(rate) * 2 + 321, int64_t(rate) * 3 + 4000}) {
                SCOPED_TRACE(testing::Message() << "profile " << profile << " " << rate << " Hz, "
                                                << frames << " frames");
                pcm16 input = make_noise_bursts(rate, 2, frames, 11);
                std::string wav = input_wav(dir, "in.wav", input);
                std::string out = dir + "/sbr.m4a";
                ASSERT_TRUE(run_tamberlo(encode_args(profile, {"-b", "48", "-G", "1"}, out, wav))
                                .exited_with(0));
                auto file = read_m4a(out);
                ASSERT_TRUE(file && !file->edits.empty());
                // The half-rate track rounds an odd input length up.
                EXPECT_EQ(file->edits[0].segment_duration, uint64_t(frames + 1) / 2);
                auto decoded = ffmpeg_decode(out);
                ASSERT_TRUE(decoded);
                lag_match m = find_best_lag(input, *decoded, 0, -4096, 4096);
                EXPECT_GT(m.correlation, 0.5);
                std::cout << "[ lag ] profile " << profile << " " << rate << " Hz " << frames
                          << " frames: " << m.lag << " (correlation " << m.correlation << ")\n";
                if (!first_lag)
                    first_lag = m.lag;
                EXPECT_EQ(m.lag, *first_lag);
            }
        }
    }
}

// With an edit list the track and movie headers give the audio's own length;
// only the media header (and the file without an edit list) counts the
// priming and padding too.
TEST(M4aGapless, HeaderDurationsAreTheInputsWithAnEditList)
{
    std::string dir = scratch_dir();
    pcm16 input = make_multitone(44100, 2, 44100 * 3);
    std::string wav = input_wav(dir, "three_seconds.wav", input);
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "-G " << mode);
        std::string out = dir + "/he" + std::to_string(mode) + ".m4a";
        process_result run = run_tamberlo(encode_args("5", {"-b", "48", "-G", std::to_string(mode)}, out, wav));
        ASSERT_TRUE(run.exited_with(0)) << run.err;
        auto file = read_m4a(out);
        ASSERT_TRUE(file);
        // HE-AAC: the track runs at the core rate, half the input's.
        ASSERT_EQ(file->timescale, 22050u);
        ASSERT_EQ(file->movie_timescale, 22050u);
        const uint64_t audio = 3 * 22050;
        EXPECT_GT(file->media_duration, audio + 2048);  // priming and padding
        const uint64_t expected = mode == 0 ? file->media_duration : audio;
        EXPECT_EQ(file->track_duration, expected);
        EXPECT_EQ(file->movie_duration, expected);

        auto probe = ffprobe(out);
        ASSERT_TRUE(probe && probe->audio());
        // ffprobe takes the format's duration from the movie header.
        EXPECT_NEAR(probe->format_duration, double(expected) / 22050, 1e-6);
        if (mode != 0) {
            EXPECT_EQ(probe->format_duration, 3.0);
            EXPECT_EQ(probe->audio()->duration, "3.000000");
        }
    }
}

TEST(M4aLayout, MoovBeforeMdatDecodesTheSame)
{
    std::string dir = scratch_dir();
    std::string wav = input_wav(dir, "in.wav", make_noise_bursts(44100, 2, 44100 * 4, 3));
    std::string plain = dir + "/plain.m4a";
    std::string moved = dir + "/moved.m4a";
    ASSERT_TRUE(run_tamberlo(encode_args("2", {"-b", "128", "-G", "2", "--title", "T"}, plain, wav))
                    .exited_with(0));
    ASSERT_TRUE(run_tamberlo(encode_args("2", {"-b", "128", "-G", "2", "--title", "T",
                                               "--moov-before-mdat"}, moved, wav))
                    .exited_with(0));
    auto a = read_m4a(plain);
    auto b = read_m4a(moved);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->top_level(), (std::vector<std::string>{"ftyp", "moov", "free", "free", "mdat"}));
    EXPECT_EQ(a->access_units, b->access_units);
    auto pa = ffmpeg_decode(plain);
    auto pb = ffmpeg_decode(moved);
    ASSERT_TRUE(pa && pb);
    EXPECT_TRUE(pa->samples == pb->samples);
}

TEST(M4aTags, OptionsJsonAndToolTag)
{
    std::string dir = scratch_dir();
    std::string wav = input_wav(dir, "in.wav", make_multitone(44100, 2, 44100));
    std::string json = dir + "/tags.json";
    std::ofstream(json) << R"({"format": {"tags": {"Title": "From JSON", "Album": "Record",
                               "Track Number": "3", "TrackTotal": 12, "compilation": true}}})";
    std::string out = dir + "/tagged.m4a";
    process_result run = run_tamberlo(
        encode_args("2", {"-b", "128", "--tag-from-json", json + "?format.tags", "--title", "Song",
                          "--artist", "Band", "--disk", "1/2", "--long-tag", "mood:calm"},
                    out, wav));
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    auto file = read_m4a(out);
    ASSERT_TRUE(file);
    // The command line overrides JSON; JSON tags keep their place.
    std::vector<std::string> keys;
    for (const auto& item : file->items)
        keys.push_back(item.key == "----" ? item.name : item.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"\xA9nam", "\xA9" "alb", "cpil", "trkn", "\xA9" "ART",
                                              "disk", "mood", "\xA9too", "iTunSMPB"}));
    EXPECT_EQ(file->item("\xA9nam")->data, "Song");
    EXPECT_EQ(file->item("trkn")->data, std::string("\0\0\0\3\0\x0C\0\0", 8));
    EXPECT_EQ(file->item("cpil")->data, std::string("\1", 1));
    auto probe = ffprobe(out);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->tags["title"], "Song");
    EXPECT_EQ(probe->tags["album"], "Record");
    EXPECT_EQ(probe->tags["track"], "3/12");

    // A path that is not there is a warning, not a failure.
    process_result missing = run_tamberlo(
        encode_args("2", {"-b", "128", "--tag-from-json", json + "?format.nothing"}, out, wav));
    EXPECT_TRUE(missing.exited_with(0));
    EXPECT_EQ(missing.err, "WARNING: format.nothing not found in JSON\n");
}

// A document nested too deep once crashed the program and left the M4A
// empty; now it is refused as unparsable and the file is finished.
TEST(M4aTags, TooDeepJsonIsRefusedAndTheFileCompletes)
{
    std::string dir = scratch_dir();
    pcm16 input = make_multitone(44100, 2, 44100);
    std::string wav = input_wav(dir, "in.wav", input);
    std::string json = dir + "/deep.json";
    std::ofstream(json) << R"({"deep":)" << std::string(100000, '[') << std::string(100000, ']')
                        << R"(,"title":"X"})";
    std::string out = dir + "/deep.m4a";
    process_result run = run_tamberlo(
        encode_args("2", {"-b", "128", "--tag-from-json", json, "--artist", "Band"}, out, wav));
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    EXPECT_EQ(run.err, "WARNING: failed to parse JSON\n");

    std::string error;
    auto file = read_m4a(out, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->item("\xA9nam"), nullptr);
    ASSERT_NE(file->item("\xA9" "ART"), nullptr);
    EXPECT_EQ(file->item("\xA9" "ART")->data, "Band");
    auto probe = ffprobe(out, &error);
    ASSERT_TRUE(probe && probe->audio()) << error;
    EXPECT_EQ(probe->tags["artist"], "Band");
    EXPECT_EQ(probe->tags.count("title"), 0u);
    auto decoded = ffmpeg_decode(out, &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_GE(decoded->frames(), input.frames());
}

// After an interrupt the file is complete, and its gapless values describe
// exactly the audio that reached the encoder.
TEST(M4aInterrupt, GaplessValuesDescribeTheAudio)
{
    std::string dir = scratch_dir();
    pcm16 input = make_multitone(44100, 2, 44100 * 60);
    std::string wav = wav_bytes(input);
    std::string out = dir + "/live.m4a";
    process_result run =
        interrupt_while_feeding({"-S", "-b", "128", "-G", "2", "-o", out, "-"}, wav,
                                44 + 3 * 44100 * 4, out, 32000);
    ASSERT_TRUE(run.exited_with(0)) << run.err;

    auto file = read_m4a(out);
    ASSERT_TRUE(file);
    auto smpb = itunsmpb(*file);
    ASSERT_TRUE(smpb);
    EXPECT_EQ(smpb->priming, 2048u);
    EXPECT_LT(smpb->padding, 2048u);  // a wrapped value would be near 2^32
    // At least the 2 s that were out when the interrupt came.
    EXPECT_GE(smpb->length, uint64_t(2 * 44100 - 2048));
    EXPECT_EQ(smpb->priming + smpb->length + smpb->padding, file->media_duration);
    ASSERT_EQ(file->edits.size(), 1u);
    EXPECT_EQ(file->edits[0].segment_duration, smpb->length);

    // ffmpeg's decode is the input's first frames, the declared length of
    // them, and then only what the encoder flushed after them.
    auto decoded = ffmpeg_decode(out);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->frames(), int64_t(smpb->length + smpb->padding));
    EXPECT_EQ(find_best_lag(input, *decoded, 0, -2048, 2048).lag, 0);
    int64_t length = int64_t(smpb->length);
    EXPECT_GT(snr_db(input, *decoded, 0, length - 2048, 2048), 20.0);
}

} // namespace
