// The program's standard output and error as text: the user's console shows it in its own characters, and a file or a
// pipe gets it as UTF-8 bytes.
#pragma once

#include <string_view>

namespace console {

enum class Stream { kOut, kErr };

// Writes UTF-8 text in one piece. On a console (Windows) it goes through the wide interface, so it reads right
// whatever the console's code page, which stays the user's; anything else gets the bytes as they are (the service's
// and the doctor's parents read UTF-8 from their pipes). A text is whole characters: a sequence cut between two calls
// would show as two replacement characters on a console.
void Write(Stream stream, std::string_view text);

// The same, with a line end.
void WriteLine(Stream stream, std::string_view text);

}  // namespace console
