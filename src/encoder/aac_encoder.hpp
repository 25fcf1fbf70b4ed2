// libfdk-aac binding: configuration and one call's worth of encoding.
#pragma once

#include <fdk-aac/aacenc_lib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/encoder_params.hpp"
#include "input/sample_source.hpp"

// The library handle and the information record filled at initialisation.
struct aac_encoder {
    HANDLE_AACENCODER handle = nullptr;
    AACENC_InfoStruct info{};

    aac_encoder() = default;
    aac_encoder(const aac_encoder&) = delete;
    aac_encoder& operator=(const aac_encoder&) = delete;
    ~aac_encoder() { close(); }
    void close();  // aacEncClose, if open
};

// The caller-owned output buffer of one encoder call; capacity is data.size().
struct encoded_frame {
    std::vector<uint8_t> data;
    uint32_t size = 0;
};

// The AAC encoder module's identity (zeroed when the library lists none).
LIB_INFO encoder_lib_info();

// WAVE channel mask assumed for a channel count when the input has none (0 = none).
uint32_t default_channel_masks(unsigned channels);
// Library channel mode for an exact channel mask; MODE_INVALID when unlisted.
CHANNEL_MODE encoder_channel_mode(uint32_t mask);

// 0, or -1 after a message with the handle closed.
int aac_encoder_init(aac_encoder& encoder, const encoder_params& params,
                     const sample_format& format);

// Encodes frames of interleaved 16-bit PCM (0 frames flushes). Returns the
// frames consumed and sets out.size, or -1 on failure.
int64_t aac_encoder_encode(aac_encoder& encoder, const sample_format& format,
                           const int16_t* pcm, uint32_t frames, encoded_frame& out);

// The audio bandwidth (low-pass, Hz) the library settled on at
// initialisation: the one asked for, or its own choice for 0.
uint32_t encoder_bandwidth(const aac_encoder& encoder);

// The rate control in force, as the tool tag names it: "VBR mode 4", or
// "CBR 128kbps" from the bit rate the library settled on.
std::string encoder_rate_control_text(const encoder_params& params, const aac_encoder& encoder);
