// The "\xA9too" item: which program, library and rate control made the file.
#pragma once

#include "encoder/aac_encoder.hpp"
#include "mp4/m4a_writer.hpp"

void set_encoder_tool_tag(m4a_writer& writer, const encoder_params& params,
                          const aac_encoder& encoder);
