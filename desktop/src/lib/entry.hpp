// The program's entry: the three things a start can do, chosen from its flags.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/src/lib/program.hpp"

namespace desktop {

// Restores the saved proxy (a --restore-proxy start), or runs the program on this target's shell.
int AppMain(const std::vector<std::string>& args);

// The --restore-proxy start: nothing when a copy runs or LOCALAPPDATA is not set.
int RestoreProxyStart();

// The options every shell form gives the program.
Options ProgramOptions();

// The shell's handlers of a program.
shell::Handlers BindProgram(const std::shared_ptr<Program>& program, Flags flags);

// Starts the program again with the arguments of a start that came while it quit (Program::StartAfterExit); called
// once this copy's guard is released, so that the new start becomes the running copy.
void StartAfterExit(Program& program);

// This target's shell form runs the program; the exit code.
int RunOnShell(const std::vector<std::string>& args, Flags flags);

}  // namespace desktop
