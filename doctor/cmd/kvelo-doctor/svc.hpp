// The doctor's service mode: one job from a parent over standard input, the answers as JSON lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace doctor {

// One line of the input without its line feed; nothing at the end of the input, on a read error or when the line
// (line feed counted) is longer than the limit.
using ReadLine = std::function<std::optional<std::string>(size_t limit)>;
using WriteLine = std::function<void(std::string_view line)>;

// Writes the hello line, reads the job, runs it while it reads commands, and ends with one final line. Gives the
// exit code: 0 done, 2 bad job, 3 failure.
int ServeSvc(const ReadLine& in, const WriteLine& out, const WriteLine& err);

// A line reader over the process's standard input.
ReadLine stdinLines();

}  // namespace doctor
