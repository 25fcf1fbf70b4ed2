// The formats and settings most encoder tests start from.
#pragma once

#include <cstdint>

#include "encoder/encoder_params.hpp"
#include "input/sample_source.hpp"

// Interleaved signed 16-bit PCM.
inline sample_format pcm16(uint32_t rate, uint8_t channels, uint32_t mask = 0)
{
    sample_format f;
    f.sample_type = PCM_SINT;
    f.sample_rate = rate;
    f.bits_per_channel = 16;
    f.bytes_per_frame = static_cast<uint8_t>(2 * channels);
    f.channels_per_frame = channels;
    f.channel_mask = mask;
    return f;
}

// AAC LC in CBR with the afterburner, to ADTS.
inline encoder_params lc(uint32_t bitrate = 128000)
{
    encoder_params p;
    p.bitrate = bitrate;
    p.afterburner = 1;
    p.transport_format = 2;
    return p;
}
