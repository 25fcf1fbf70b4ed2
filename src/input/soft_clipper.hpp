// For float input only: reshapes every half wave whose peak exceeds full
// scale with a smooth curve that takes the peak to exactly +-1, instead of
// letting the narrower clip it flat.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "input/sample_source.hpp"

class soft_clipper final : public sample_source {
public:
    explicit soft_clipper(std::unique_ptr<sample_source> source);

    const sample_format& format() const override { return source_->format(); }
    int64_t length() const override { return source_->length(); }
    int64_t position() const override { return frames_out_; }
    int64_t read(void* buffer, uint32_t nframes) override;
    bool failed() const override { return source_->failed(); }

private:
    std::unique_ptr<sample_source> source_;
    unsigned channels_;
    int64_t frames_out_ = 0;
    // The frames not yet delivered, interleaved as they arrived. The channels
    // share the count; each has its own mark before which its samples are
    // final.
    std::vector<float> pending_;  // size() is the capacity
    uint32_t count_ = 0;
    std::vector<uint32_t> shaped_;
    // Some channel holds a sample beyond full scale that is not final yet.
    bool overs_held_ = false;
};

// Shapes the half waves of one channel that exceed magnitude 1, in place:
// the samples x[i * stride] for i in [shaped, limit).
void shape_half_waves(float* x, size_t stride, uint32_t shaped, uint32_t limit);
