#pragma once

#include <string_view>

class m4a_writer;

// Reads tags from the JSON document named by argument ("file" or
// "file?dotted.path") into the writer. Problems are warnings; nothing stops
// the run.
void import_json_tags(m4a_writer& writer, std::string_view argument);
