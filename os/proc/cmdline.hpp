// Command lines as Windows programs read them: the quoting that CommandLineToArgvW and the C runtime undo, and
// this program's own arguments and environment in UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace proc {

// One argument, quoted only when it must be: empty, or holding white space or a double quote. Backslashes are
// doubled only where they precede a quote, as the C runtime expects.
std::string QuoteArg(std::string_view arg);
// The whole command line: the program in quotes (it is read without escapes), then each argument quoted.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);
// The arguments of a command line by the C runtime's rules, the program first.
std::vector<std::string> SplitCommandLine(std::string_view line);

// This program's arguments, the program first. Windows: from the wide command line, as the narrow argv of MinGW is in
// the ANSI code page and loses Cyrillic; natively: argv itself.
std::vector<std::string> Arguments(int argc, char** argv);
// This program's environment as NAME=value entries.
std::vector<std::string> Environment();
// One variable of it; empty when it is not set. Windows: from the wide environment, as the C runtime's getenv gives
// the ANSI code page's bytes, which are not UTF-8 and lose what that page cannot hold.
std::string Getenv(const std::string& name);

}  // namespace proc
