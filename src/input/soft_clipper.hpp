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
    struct clip_lane {
        std::vector<float> pending;  // size() is the capacity
        uint32_t count = 0;          // samples held
        uint32_t shaped = 0;         // samples before this index are final
    };

    std::unique_ptr<sample_source> source_;
    unsigned channels_;
    int64_t frames_out_ = 0;
    std::vector<clip_lane> lanes_;
    std::vector<float> input_;  // size() is the capacity
};

// Shapes the half waves of x[shaped, limit) that exceed magnitude 1, in place.
void shape_half_waves(float* x, uint32_t shaped, uint32_t limit);
