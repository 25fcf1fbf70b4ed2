#pragma once

#include <memory>

#include "driver/options.hpp"
#include "input/sample_source.hpp"

// Opens the input named by the options and builds the reader chain; its top
// stage delivers signed 16-bit frames. nullptr after a message.
std::unique_ptr<sample_source> open_input(encode_options& options);
