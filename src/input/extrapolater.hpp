// The top stage: passes the 16-bit frames through and surrounds them with one
// block predicted backwards from the start and one predicted forwards from
// the end, so the encoder sees a plausible continuation at both edges.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "input/sample_source.hpp"

// Predicts nframes frames following the history (interleaved 16-bit,
// history_frames >= 64) with an order-32 linear predictor per channel. Writes
// silence when its scratch space cannot be had.
void lpc_extrapolate(const int16_t* history, uint32_t history_frames, unsigned channels,
                     int16_t* out, uint32_t nframes);

class extrapolater final : public sample_source {
public:
    explicit extrapolater(std::unique_ptr<sample_source> source);

    const sample_format& format() const override { return source_->format(); }
    int64_t length() const override { return source_->length(); }
    int64_t position() const override { return source_->position(); }
    // Never -1. In the pass-through state, nframes must be at least the size
    // of the block read ahead by the previous call (the same nframes on every
    // call always is); otherwise the program stops.
    int64_t read(void* buffer, uint32_t nframes) override;
    bool failed() const override { return source_->failed(); }

private:
    struct block_buffer {
        std::vector<int16_t> samples;  // size() is the capacity
        uint32_t count = 0;            // frames held
    };
    enum class state { state_begin, state_pass, state_drain, state_end };

    bool grow(block_buffer& block, uint64_t frames);
    uint32_t read_block(block_buffer& block, uint32_t nframes);
    void fill_silence(block_buffer& block, uint32_t nframes);
    void reverse_frames(int16_t* samples, uint32_t frames) const;

    int64_t read_begin(int16_t* out, uint32_t nframes);
    int64_t read_pass(int16_t* out, uint32_t nframes);
    int64_t read_drain(int16_t* out, uint32_t nframes);

    static constexpr uint32_t MIN_HISTORY = 64;

    std::unique_ptr<sample_source> source_;
    unsigned channels_;
    block_buffer blocks_[2];
    unsigned current_ = 0;
    state state_ = state::state_begin;
};
