// Turns one collected tag into a metadata item of the M4A writer.
#pragma once

#include "mp4/m4a_writer.hpp"
#include "tags/tag_list.hpp"

// Values that do not scan, and cover art of an unknown image type, leave no
// item; a code with no known layout gets a warning on standard error.
void write_tag(m4a_writer& writer, const tag_entry& entry);
