// The name of the C include that --c-array writes beside the packed stream.
#pragma once

#include <string>

// The include's name: the packed stream's name with ".h" in place of ".bin".
std::string c_include_name(const std::string &code_name);
