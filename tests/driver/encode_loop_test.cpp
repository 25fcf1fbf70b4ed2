// The encode loop's bookkeeping against an independent run of the same
// encoder: which frames reach the output, and what counts as real input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "driver/progress.hpp"
#include "platform/console.hpp"
#include "support/encoder_setup.hpp"

namespace {

// Sample frames per block, for both the reference feed and the loop's setup, so that the two runs
// cut the input at the same places.
constexpr uint32_t FRAME = 1024;

// Serves a fixed signal in whatever pieces are asked for; can raise the
// interrupt flag after a number of reads, as a console interrupt would.
class memory_source final : public sample_source {
public:
    // With the default of -1 no read raises the flag, because the read counter starts at 0 and
    // goes up.
    memory_source(std::vector<int16_t> samples, int interrupt_after = -1)
        : samples_(std::move(samples)), interrupt_after_(interrupt_after) {}

    const sample_format& format() const override { return format_; }
    // Samples are interleaved stereo, so two stored values make one frame.
    int64_t length() const override { return int64_t(samples_.size() / 2); }
    int64_t position() const override { return int64_t(at_ / 2); }
    int64_t read(void* buffer, uint32_t nframes) override
    {
        // The count is compared before it is raised, so 5 fires in the sixth read. That read still
        // delivers its samples.
        if (reads_++ == interrupt_after_)
            interrupted = 1;
        // Clamped to what is left, so the last read may be short, and reads after it return 0.
        std::size_t n = std::min<std::size_t>(nframes * 2u, samples_.size() - at_);
        std::copy_n(samples_.data() + at_, n, static_cast<int16_t*>(buffer));
        at_ += n;
        return int64_t(n / 2);
    }

private:
    // Must stay stereo, as the factors of 2 in this class rely on it.
    sample_format format_ = pcm16(44100, 2);
    std::vector<int16_t> samples_;
    std::size_t at_ = 0;
    int reads_ = 0;
    int interrupt_after_;
};

std::vector<int16_t> tone(uint32_t frames)
{
    std::vector<int16_t> pcm(frames * 2);
    for (uint32_t i = 0; i < frames; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = int16_t(9000 * std::sin(i * 0.031));
    return pcm;
}

// Returns void because ASSERT_EQ needs it. A failure leaves only this helper, and the caller
// carries on.
void init_encoder(aac_encoder& encoder)
{
    encoder_params params;
    params.bitrate = 128000;
    params.afterburner = 1;
    params.transport_format = 2;
    ASSERT_EQ(aac_encoder_init(encoder, params, pcm16(44100, 2)), 0);
}

// Every frame the encoder makes of these samples, fed one frame length at a
// time and then flushed.
std::vector<std::string> reference_frames(const std::vector<int16_t>& pcm, std::size_t samples_fed)
{
    aac_encoder encoder;
    init_encoder(encoder);
    std::vector<std::string> frames;
    encoded_frame out;
    // samples_fed counts single values, not frames. For 20000 frames it is 40000: 19 full blocks,
    // then one of 544 frames.
    for (std::size_t at = 0; at < samples_fed; at += FRAME * 2) {
        uint32_t n = uint32_t(std::min<std::size_t>(FRAME * 2, samples_fed - at) / 2);
        EXPECT_EQ(aac_encoder_encode(encoder, pcm16(44100, 2), pcm.data() + at, n, out), n);
        if (out.size)
            frames.emplace_back(out.data.begin(), out.data.begin() + out.size);
    }
    // A null buffer with no frames asks for what the encoder still holds, until a call yields no
    // bytes.
    for (;;) {
        aac_encoder_encode(encoder, pcm16(44100, 2), nullptr, 0, out);
        if (out.size == 0)
            break;
        frames.emplace_back(out.data.begin(), out.data.begin() + out.size);
    }
    return frames;
}

struct loop_run {
    encode_result result;
    std::string bytes;
};

// Runs the loop on a fresh encoder, set up as the reference one is, and reads back what it wrote
// to a temporary file.
loop_run run_loop(memory_source& source, bool keep_second_frame)
{
    aac_encoder encoder;
    init_encoder(encoder);
    FILE* out = std::tmpfile();
    encode_loop_setup setup;
    setup.frame_length = FRAME;
    setup.keep_second_frame = keep_second_frame;
    setup.silent = true;
    progress_meter progress(out);
    loop_run run;
    run.result = encode_stream(setup, source, encoder, out, nullptr, progress);
    std::fflush(out);
    // The position after the last write serves as the size, so it is taken before the rewind.
    long size = std::ftell(out);
    run.bytes.resize(std::size_t(size));
    std::rewind(out);
    EXPECT_EQ(std::fread(run.bytes.data(), 1, run.bytes.size(), out), run.bytes.size());
    std::fclose(out);
    // The flag is global. Left set, it would interrupt the next run too.
    interrupted = 0;
    return run;
}

// Concatenates the frames whose zero-based index is not in skip.
std::string join(const std::vector<std::string>& frames, std::initializer_list<std::size_t> skip)
{
    std::string all;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (std::find(skip.begin(), skip.end(), i) == skip.end())
            all += frames[i];
    return all;
}

TEST(EncodeLoop, DropsTheSecondAndTheLastFrame)
{
    std::vector<int16_t> pcm = tone(20000);
    std::vector<std::string> frames = reference_frames(pcm, pcm.size());
    // Keeps indexes 1 and size - 1 apart, so exactly two frames are left out below.
    ASSERT_GT(frames.size(), 5u);

    memory_source source(pcm);
    loop_run run = run_loop(source, false);
    EXPECT_EQ(run.result.frames_written, int64_t(frames.size() - 2));
    EXPECT_EQ(run.result.real_frames, 20000);
    EXPECT_TRUE(run.bytes == join(frames, {1, frames.size() - 1}));
}

TEST(EncodeLoop, ShortDelayCodecsKeepTheSecondFrame)
{
    std::vector<int16_t> pcm = tone(20000);
    std::vector<std::string> frames = reference_frames(pcm, pcm.size());
    memory_source source(pcm);
    loop_run run = run_loop(source, true);
    EXPECT_EQ(run.result.frames_written, int64_t(frames.size() - 1));
    EXPECT_TRUE(run.bytes == join(frames, {frames.size() - 1}));
}

TEST(EncodeLoop, InterruptFlushesAndWritesTheHeldFrame)
{
    std::vector<int16_t> pcm = tone(40 * FRAME);
    // The interrupt arrives during the sixth read: six blocks reach the encoder.
    memory_source source(pcm, 5);
    loop_run run = run_loop(source, false);
    // Six blocks are 6144 frames, or 12288 values. Unlike at a normal end, the last flushed frame
    // is expected in the output, so only index 1 is missing.
    std::vector<std::string> frames = reference_frames(pcm, 6 * FRAME * 2);
    EXPECT_EQ(run.result.frames_written, int64_t(frames.size() - 1));
    EXPECT_TRUE(run.bytes == join(frames, {1}));
    // The first block stands for the lead-in that the top stage adds.
    EXPECT_EQ(run.result.real_frames, 5 * int64_t(FRAME));
}

TEST(EncodeLoop, InterruptBeforeTheFirstRead)
{
    std::vector<int16_t> pcm = tone(10 * FRAME);
    memory_source source(pcm);
    // Raised before the loop starts, so nothing is read. The reference is fed nothing either, and
    // its count comes from the flush alone.
    interrupted = 1;
    loop_run run = run_loop(source, false);
    EXPECT_EQ(source.position(), 0);
    EXPECT_EQ(run.result.real_frames, 0);
    EXPECT_EQ(run.result.frames_written, int64_t(reference_frames(pcm, 0).size()));
}

} // namespace
