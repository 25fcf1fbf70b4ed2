/*
 * Formats the tool tag in a stack buffer, first the program and library versions, then the rate
 * control, and gives the writer the result.
 */
#include <cstdio>

#include "driver/version.hpp"
#include "encoder/aac_encoder.hpp"
#include "mp4/m4a_writer.hpp"
#include "tags/tag_list.hpp"

void set_encoder_tool_tag(m4a_writer& writer, const encoder_params& params,
                          const aac_encoder& encoder)
{
    LIB_INFO lib = encoder_lib_info();
    char text[256];
    int n = std::snprintf(text, sizeof text, "tamberlo %s, libfdk-aac %s, ", TAMBERLO_VERSION,
                          lib.versionStr);
    // CBR reports the rate held by the encoder, not params.bitrate; 128000 prints as 128kbps.
    if (params.bitrate_mode)
        std::snprintf(text + n, sizeof text - n, "VBR mode %u", params.bitrate_mode);
    else
        std::snprintf(text + n, sizeof text - n, "CBR %ukbps",
                      aacEncoder_GetParam(encoder.handle, AACENC_BITRATE) / 1000);
    writer.add_text_item(fourcc("\xA9too"), text);
}
