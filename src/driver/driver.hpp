// The encoding driver: one run from command line to exit status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "encoder/aac_encoder.hpp"
#include "input/sample_source.hpp"

struct encode_options;
class m4a_writer;
class progress_meter;

// The whole program: returns the exit status (0 done, also after an
// interrupt; 1 refused command line or help; 2 any later failure).
int run(int argc, char** argv);

// How SBR runs for the chosen profile. Also settles params.sbr_ratio and
// params.sbr_signaling.
struct sbr_setup {
    bool sbr_in_use = false;
    unsigned dual_rate = 0;  // 1: the AAC core runs at half the input rate
};
// lib_info is asked for the library version only when SBR is in use.
sbr_setup decide_sbr(encode_options& options, LIB_INFO (*lib_info)() = encoder_lib_info);

// The output name used when none is given: the input's base name with its
// last extension replaced, in the current directory.
std::string derive_output_name(std::string_view input_name, uint32_t transport_format);

// The encode loop's result: frames handed to the output, or -1 after a
// message; real_frames counts the input frames that reached the encoder.
struct encode_result {
    int64_t frames_written = -1;
    int64_t real_frames = 0;
};

struct encode_loop_setup {
    uint32_t frame_length = 0;
    bool keep_second_frame = false;  // codec delay shorter than two frames
    bool silent = false;
};

encode_result encode_stream(const encode_loop_setup& setup, sample_source& source,
                            aac_encoder& encoder, FILE* output, m4a_writer* writer,
                            progress_meter& progress);

// The codec delay that gapless playback must skip, in input sample frames,
// before the lead-in block is counted: the library's delay without the SBR
// decoder's share unless that is asked for.
uint32_t codec_delay(uint32_t encoder_delay, const encode_options& options, const sbr_setup& sbr);

// Dropping the second frame hides the lead-in block only when the codec
// delay spans two frames; shorter delays (AAC LD, ELD) keep it.
bool keeps_second_frame(uint32_t delay, uint32_t frame_length);

// Priming and padding of the M4A track, in the track's timescale.
struct gapless_values {
    uint32_t priming = 0;
    uint32_t padding = 0;
};
gapless_values compute_gapless(uint32_t delay, uint32_t frame_length, int64_t frames_written,
                               int64_t real_frames, const sbr_setup& sbr);
