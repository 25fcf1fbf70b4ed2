/*
 * Exercises the encoder wrapper against the real library: which channel masks and parameters it
 * takes, what it prints on refusal, how it sizes the output buffer and how a stream is drained.
 * The encoding tests initialise an aac_encoder first and then pass the same sample_format to
 * aac_encoder_encode. The encoded_frame is reused between calls, so its buffer carries over while
 * its size describes the latest call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "encoder/aac_encoder.hpp"
#include "support/encoder_setup.hpp"

namespace {

TEST(ChannelMode, ExactMasksOnly)
{
    struct row {
        uint32_t mask;
        CHANNEL_MODE mode;
    };
    // A mask has to match as a whole. 0x37 and 0x607 both give MODE_1_2_2, since the surround pair
    // may be at the back or at the sides, but 0x33, which is 0x37 without the 0x4 bit, is refused.
    const row rows[] = {
        {0x4, MODE_1},        {0x3, MODE_2},         {0x7, MODE_1_2},
        {0x107, MODE_1_2_1},  {0x37, MODE_1_2_2},    {0x607, MODE_1_2_2},
        {0x3F, MODE_1_2_2_1}, {0x60F, MODE_1_2_2_1}, {0xFF, MODE_1_2_2_2_1},
        {0x63F, MODE_7_1_REAR_SURROUND},
        {0x1, MODE_INVALID},  {0x33, MODE_INVALID},  {0, MODE_INVALID},
    };
    for (const row& r : rows)
        EXPECT_EQ(encoder_channel_mode(r.mask), r.mode) << std::hex << r.mask;

    // Indexed by channel count, with 0 for no default, so 4 and 7 channels need an explicit mask.
    // Eight channels default to 0x63F rather than 0xFF.
    const uint32_t defaults[] = {0, 0x4, 0x3, 0x7, 0, 0x37, 0x3F, 0, 0x63F, 0};
    for (unsigned channels = 0; channels < 10; ++channels)
        EXPECT_EQ(default_channel_masks(channels), defaults[channels]) << channels;
}

TEST(EncoderInit, RefusalsPrintOneMessageAndLeaveNoHandle)
{
    struct row {
        const char* name;
        encoder_params params;
        sample_format format;
        const char* message;
    };
    encoder_params he_v2_mpeg2 = lc(64000);
    he_v2_mpeg2.profile = 156;
    encoder_params bad_transport = lc();
    bad_transport.transport_format = 3;
    encoder_params bad_profile = lc();
    bad_profile.profile = 77;
    // Read as a signed number inside the library, these abort it.
    encoder_params huge_bandwidth = lc();
    huge_bandwidth.bandwidth = 4294967295u;
    encoder_params negative_bandwidth = lc();
    negative_bandwidth.bandwidth = 2147483648u;
    // Each row spoils one setting and keeps the rest usable, so the message tells which check
    // refused it.
    const row rows[] = {
        {"rate 44 Hz", lc(), pcm16(44, 2), "ERROR: unsupported sample rate\n"},
        {"rate 0", lc(), pcm16(0, 2), "ERROR: unsupported sample rate\n"},
        {"7 channels, no mask", lc(), pcm16(48000, 7), "ERROR: unsupported channel layout\n"},
        {"4 channels, no mask", lc(), pcm16(48000, 4), "ERROR: unsupported channel layout\n"},
        {"9 channels", lc(), pcm16(48000, 9, 0x1FF), "ERROR: unsupported channel layout\n"},
        {"mono FL only", lc(), pcm16(48000, 1, 0x1), "ERROR: unsupported channel layout\n"},
        {"profile 156", he_v2_mpeg2, pcm16(44100, 2), "ERROR: unsupported profile\n"},
        {"profile 77", bad_profile, pcm16(44100, 2), "ERROR: unsupported profile\n"},
        {"transport 3", bad_transport, pcm16(44100, 2), "ERROR: unsupported transport format\n"},
        {"bandwidth 2^32-1", huge_bandwidth, pcm16(22050, 1), "ERROR: unsupported bandwidth\n"},
        {"bandwidth 2^31", negative_bandwidth, pcm16(44100, 2), "ERROR: unsupported bandwidth\n"},
    };
    for (const row& r : rows) {
        aac_encoder encoder;
        // Capturing has to begin before the call and ends with GetCapturedStderr, so a row sees
        // its own output alone. Comparing the whole text also catches a second message.
        testing::internal::CaptureStderr();
        int result = aac_encoder_init(encoder, r.params, r.format);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message) << r.name;
        EXPECT_EQ(result, -1) << r.name;
        EXPECT_EQ(encoder.handle, nullptr) << r.name;
    }
}

TEST(EncoderInit, AcceptsListedMasksRegardlessOfChannelCount)
{
    // FL FR FC BC on four channels: channel mode 4.
    aac_encoder encoder;
    ASSERT_EQ(aac_encoder_init(encoder, lc(256000), pcm16(48000, 4, 0x107)), 0);
    EXPECT_EQ(aacEncoder_GetParam(encoder.handle, AACENC_CHANNELMODE), 4u);
    EXPECT_EQ(encoder.info.frameLength, 1024u);
    EXPECT_EQ(encoder.info.nDelay, 2048u);
}

TEST(EncoderInit, VbrModeSetsNoBitrate)
{
    encoder_params p = lc(32000);
    p.bitrate_mode = 5;
    aac_encoder encoder;
    ASSERT_EQ(aac_encoder_init(encoder, p, pcm16(44100, 2)), 0);
    EXPECT_EQ(aacEncoder_GetParam(encoder.handle, AACENC_BITRATEMODE), 5u);
    // VBR 5 stereo runs far above the 32 kbit/s that --bitrate asked for.
    EXPECT_GT(aacEncoder_GetParam(encoder.handle, AACENC_BITRATE), 100000u);
}

TEST(EncoderEncode, OutputBufferSizedByChannelMode)
{
    struct row {
        uint8_t channels;
        uint32_t mask;
        uint32_t expected;
    };
    // Mask 0 leaves the layout to the default for the channel count, which is why the two
    // eight-channel rows differ: 33 * 768 is 25344 bytes and 7 * 768 is 5376. The size follows the
    // mode number, not the number of channels.
    const row rows[] = {
        {2, 0, 2 * 768},
        {8, 0, 33 * 768},      // 7.1 rear surround is channel mode 33
        {8, 0xFF, 7 * 768},
    };
    for (const row& r : rows) {
        aac_encoder encoder;
        sample_format format = pcm16(48000, r.channels, r.mask);
        ASSERT_EQ(aac_encoder_init(encoder, lc(r.channels * 64000), format), 0);
        encoded_frame frame;
        // The buffer holds 1024 samples for each channel, while the count passed in and the count
        // returned are per channel.
        std::vector<int16_t> pcm(1024 * r.channels, 0);
        EXPECT_EQ(aac_encoder_encode(encoder, format, pcm.data(), 1024, frame), 1024);
        EXPECT_EQ(frame.data.size(), r.expected) << int(r.channels);

        // A larger buffer is kept as it is.
        frame.data.resize(r.expected * 4);
        aac_encoder_encode(encoder, format, pcm.data(), 1024, frame);
        EXPECT_EQ(frame.data.size(), r.expected * 4);
    }
}

TEST(EncoderEncode, FlushDrainsToAnEmptyCall)
{
    aac_encoder encoder;
    sample_format format = pcm16(44100, 1);
    encoder_params p = lc(64000);
    ASSERT_EQ(aac_encoder_init(encoder, p, format), 0);
    std::vector<int16_t> pcm(1024);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(8000 * std::sin(i * 0.05));
    encoded_frame frame;
    int produced = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(aac_encoder_encode(encoder, format, pcm.data(), 1024, frame), 1024);
        // frame.size is what this call produced, unlike frame.data.size(), and may be 0 while the
        // encoder fills its delay.
        produced += frame.size > 0;
    }
    int flushed = 0;
    for (;;) {
        // A null buffer with a count of 0 asks for a flush. Each call may release one more frame,
        // and a call that yields nothing marks the end.
        int64_t consumed = aac_encoder_encode(encoder, format, nullptr, 0, frame);
        ASSERT_EQ(consumed, 0);
        if (frame.size == 0)
            break;
        ++flushed;
        // Turns an encoder that does not run dry into a failure instead of an endless loop.
        ASSERT_LT(flushed, 10);
    }
    // 4096 samples plus 2048 of delay come out as six frames in all.
    EXPECT_EQ(produced + flushed, 6);
}

} // namespace
