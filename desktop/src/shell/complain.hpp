// The core's own trouble, one line on the standard error stream that begins "kvelo: ".
#pragma once

#include <string_view>

namespace shell {

// Writes "kvelo: ", the text and a line end in one piece, so that lines of two threads never mix.
void Complain(std::string_view text);

}  // namespace shell
