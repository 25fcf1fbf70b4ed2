// The driver's decisions that need no encoding: output names, SBR set-up and
// the gapless arithmetic.
#include <gtest/gtest.h>

#include "driver/driver.hpp"
#include "driver/options.hpp"

namespace {

TEST(OutputName, DerivedFromInputBaseName)
{
    struct row {
        const char* input;
        uint32_t transport;
        const char* expected;
    };
    // The base name starts after the last '/', '\' or ':' and loses only its last extension, so
    // a.b.wav becomes a.b.m4a and the dot in dir.x is left alone. An empty base name gives a bare
    // extension. Only an input of exactly "-" becomes stdin; "./-" is a file called "-".
    const row rows[] = {
        {"dir/sub/song.wav", 0, "song.m4a"},
        {"dir/sub/song.wav", 2, "song.aac"},
        {"C:\\music\\a.b.wav", 0, "a.b.m4a"},
        {"d:track.wav", 0, "track.m4a"},
        {"dir.x/file", 0, "file.m4a"},
        {"song", 0, "song.m4a"},
        {".wav", 0, ".m4a"},
        {"dir/", 0, ".m4a"},
        {"-", 0, "stdin.m4a"},
        {"-", 10, "stdin.aac"},
        {"./-", 0, "-.m4a"},
    };
    for (const row& r : rows)
        EXPECT_EQ(derive_output_name(r.input, r.transport), r.expected) << r.input;
}

// Handed to decide_sbr() as a function in place of the real query, so the result does not depend
// on the linked library. The version packs one byte per level: this is 3.4.0, and new_library()
// reports 4.0.1.
LIB_INFO old_library()
{
    LIB_INFO info{};
    info.module_id = FDK_AACENC;
    info.version = 0x03040000;
    return info;
}

LIB_INFO new_library()
{
    LIB_INFO info{};
    info.module_id = FDK_AACENC;
    info.version = 0x04000100;
    return info;
}

TEST(SbrDecision, ProfilesRatiosAndSignaling)
{
    struct row {
        uint32_t profile;
        int32_t lowdelay_sbr;
        uint32_t sbr_ratio;
        uint32_t transport;
        bool sbr_in_use;
        unsigned dual_rate;
        uint32_t signaling;
    };
    // Without SBR or with dual rate, signaling follows the transport: 1 for 0, 0 for 2, 2 for 10.
    // With SBR at a single rate it is 2 whatever the transport. Ratio 0 means dual rate for
    // profile 5 but single rate for 39 and 144, and profile 29 stays dual rate even when asked for
    // ratio 1. For profile 39 a lowdelay_sbr of -1 counts as on, and 0 turns SBR off even with
    // ratio 2.
    const row rows[] = {
        {2, 0, 0, 0, false, 0, 1},
        {2, 0, 0, 2, false, 0, 0},
        {2, 0, 0, 10, false, 0, 2},
        {5, 0, 0, 0, true, 1, 1},
        {5, 0, 2, 2, true, 1, 0},
        {5, 0, 1, 0, true, 0, 2},
        {29, 0, 1, 0, true, 1, 1},
        {156, 0, 0, 2, true, 1, 0},
        {132, 0, 1, 2, true, 0, 2},
        {39, 1, 0, 0, true, 0, 2},
        {39, 1, 2, 0, true, 1, 1},
        {39, -1, 2, 10, true, 1, 2},
        {39, 0, 2, 0, false, 0, 1},
        {23, 0, 0, 10, false, 0, 2},
        {144, 0, 0, 2, true, 0, 2},
    };
    for (const row& r : rows) {
        encode_options options;
        options.params.profile = r.profile;
        options.params.lowdelay_sbr = r.lowdelay_sbr;
        options.params.sbr_ratio = r.sbr_ratio;
        options.params.transport_format = r.transport;
        // decide_sbr() also writes sbr_signaling into the options, so each row starts from a fresh
        // object.
        sbr_setup sbr = decide_sbr(options, new_library);
        SCOPED_TRACE(testing::Message() << "profile " << r.profile << " ratio " << r.sbr_ratio
                                        << " transport " << r.transport);
        EXPECT_EQ(sbr.sbr_in_use, r.sbr_in_use);
        EXPECT_EQ(sbr.dual_rate, r.dual_rate);
        EXPECT_EQ(options.params.sbr_signaling, r.signaling);
        // With the newer library the requested ratio stays as given, even where the decision
        // overrides it, as for profile 29 with ratio 1.
        EXPECT_EQ(options.params.sbr_ratio, r.sbr_ratio);
    }
}

TEST(SbrDecision, OldLibraryForcesDualRateWithWarning)
{
    encode_options options;
    options.params.profile = 5;
    options.params.sbr_ratio = 1;
    testing::internal::CaptureStderr();
    sbr_setup sbr = decide_sbr(options, old_library);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: Only dual-rate SBR is available for this version\n");
    EXPECT_EQ(options.params.sbr_ratio, 2u);
    EXPECT_EQ(sbr.dual_rate, 1u);

    // A profile without SBR must not trigger the warning. The first capture has been collected by
    // now, which matters because gtest allows one stderr capture at a time.
    encode_options lc;
    lc.params.profile = 2;
    testing::internal::CaptureStderr();
    decide_sbr(lc, old_library);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Gapless, DelayAndPaddingArithmetic)
{
    struct row {
        uint32_t profile;
        int32_t lowdelay_sbr;
        uint32_t include_sbr_delay;
        uint32_t encoder_delay;
        uint32_t frame_length;
        int64_t written;
        int64_t real;
        uint32_t priming;
        uint32_t padding;
    };
    // Padding is what remains of the written samples after the real ones and the priming. For AAC
    // LC: 101 * 1024 - 100000 - 2048 = 1376. With dual rate both values are halved: 106496 -
    // 100000 - 4096 = 2400 becomes 1200.
    const row rows[] = {
        // AAC LC: 2048 delay, 1024 frames.
        {2, 0, 0, 2048, 1024, 101, 100000, 2048, 1376},
        // HE-AAC dual rate: 5058 - 962 = 4096 at the input rate, halved.
        {5, 0, 0, 5058, 2048, 52, 100000, 2048, (52 * 2048 - 100000 - 4096) / 2},
        // The full library delay kept on request (odd after the shift rule: 5058 even).
        {5, 0, 1, 5058, 2048, 52, 100000, 2529, (52 * 2048 - 100000 - 5058) / 2},
        // AAC LD keeps its second frame: the lead-in block is priming too.
        {23, 0, 0, 512, 512, 200, 100000, 1024, 200 * 512 - 100000 - 1024},
        // ELD with SBR never subtracts the SBR delay.
        {39, 1, 0, 288, 512, 200, 100000, 800, 200 * 512 - 100000 - 800},
    };
    for (const row& r : rows) {
        encode_options options;
        options.params.profile = r.profile;
        options.params.lowdelay_sbr = r.lowdelay_sbr;
        options.include_sbr_delay = r.include_sbr_delay;
        options.params.transport_format = 0;
        // The SBR decision comes first, since both the delay and the halving depend on it.
        sbr_setup sbr = decide_sbr(options, new_library);
        uint32_t delay = codec_delay(r.encoder_delay, options, sbr);
        gapless_values g = compute_gapless(delay, r.frame_length, r.written, r.real, sbr);
        SCOPED_TRACE(testing::Message() << "profile " << r.profile);
        EXPECT_EQ(g.priming, r.priming);
        EXPECT_EQ(g.padding, r.padding);
    }
}

TEST(Gapless, OddDualRateDelayRoundsUp)
{
    sbr_setup sbr{true, 1};
    gapless_values g = compute_gapless(4097, 2048, 10, 10000, sbr);
    // 4097 is raised to 4098 before halving, so priming is 2049. The padding must use the raised
    // delay too: (20480 - 10000 - 4098) / 2 = 3191.
    EXPECT_EQ(g.priming, 2049u);
    EXPECT_EQ(g.padding, (10u * 2048 - 10000 - 4098) / 2);
}

TEST(Gapless, EmptyInterruptedRunDeclaresNothing)
{
    // Interrupted before anything reached the encoder: nothing written.
    gapless_values g = compute_gapless(2048, 1024, 0, 0, sbr_setup{});
    // The delay of 2048 is not reported, because no frame exists that could hold it.
    EXPECT_EQ(g.priming, 0u);
    EXPECT_EQ(g.padding, 0u);
    // One frame of output is all priming.
    g = compute_gapless(2048, 1024, 1, 0, sbr_setup{});
    // One frame holds 1024 samples, fewer than the delay of 2048, so priming is cut to 1024.
    // Padding must end at 0 and not wrap around in its unsigned type.
    EXPECT_EQ(g.priming, 1024u);
    EXPECT_EQ(g.padding, 0u);
}

} // namespace
