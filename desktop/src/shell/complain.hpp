// The core's own lines: its trouble on the standard error stream, each beginning "kvelo: ", and what a command of the
// command line did on the standard output.
#pragma once

#include <string_view>

namespace shell {

// Writes "kvelo: ", the text and a line end in one piece, so that lines of two threads never mix.
void Complain(std::string_view text);
// Writes the text and a line end on the standard output in one piece.
void Say(std::string_view text);

}  // namespace shell
