/*
 * Joins program version, library version and rate control into one string for the writer; in CBR
 * mode the encoder must already be initialised.
 */
#include "driver/tool_tag.hpp"

#include <string>

#include "driver/version.hpp"
#include "tags/tag_list.hpp"

void set_encoder_tool_tag(m4a_writer& writer, const encoder_params& params,
                          const aac_encoder& encoder)
{
    std::string text = std::string("tamberlo ") + TAMBERLO_VERSION + ", libfdk-aac " +
                       encoder_lib_info().versionStr + ", " +
                       encoder_rate_control_text(params, encoder);
    writer.add_text_item(fourcc("\xA9too"), text);
}
