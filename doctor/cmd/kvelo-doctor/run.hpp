// One diagnosis run, from its options to the finished, masked report; and the console's command line.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/ipc/report.hpp"
#include "doctor/collect/options.hpp"

namespace doctor {

// A normal run fails only when the context has already ended when it starts.
base::Result<ipc::Report> Run(const base::Context& ctx, collect::Options options);

// What the console was asked to do.
struct CommandLine {
  bool json = false;
  bool deep = false;
  bool help = false;
};

// Refuses an option it does not know, with the Russian text to show.
base::Result<CommandLine> parseArgs(const std::vector<std::string>& args);

// The program's whole life after its arguments were read: the run and its output. Gives the exit code: 0 no
// critical finding, 1 a critical finding remains, 2 a bad command line, 3 the diagnosis failed.
int mainWith(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace doctor
