#pragma once

#include <cstdint>

// The encoder settings handed to libfdk-aac.
struct encoder_params {
    uint32_t profile = 0;           // audio object type; 0 means 2 (AAC LC)
    uint32_t bitrate = 0;           // bit/s, CBR only
    uint32_t bitrate_mode = 0;      // 0 CBR, 1..5 VBR
    uint32_t bandwidth = 0;         // Hz, 0 = library's choice
    uint32_t afterburner = 0;
    int32_t lowdelay_sbr = 0;       // -1, 0, 1
    uint32_t sbr_ratio = 0;         // 0, 1, 2
    uint32_t sbr_signaling = 0;     // chosen by the driver
    uint32_t transport_format = 0;  // 0 = M4A; 1, 2, 6, 7, 10 raw streams
    uint32_t adts_crc_check = 0;
    uint32_t header_period = 0;     // 0 = library's choice
};
