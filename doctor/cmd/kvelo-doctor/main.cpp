// kvelo-doctor: checks the Windows network and repairs it, from a console or as the service's child.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "doctor/cmd/kvelo-doctor/console.hpp"
#include "doctor/cmd/kvelo-doctor/run.hpp"
#include "doctor/cmd/kvelo-doctor/svc.hpp"
#include "doctor/collect/sys.hpp"
#include "os/proc/cmdline.hpp"

int main(int argc, char** argv) {
  doctor::prepareStreams();
  auto all = proc::Arguments(argc, argv);
  std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  auto line = [](std::FILE* f) {
    return [f](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fputc('\n', f);
      std::fflush(f);
    };
  };
  if (args.size() == 1 && args[0] == "--svc") return doctor::ServeSvc(doctor::stdinLines(), line(stdout), line(stderr));

  auto write = [](std::FILE* f) {
    return [f](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fflush(f);
    };
  };
  doctor::Console console{
      .out = write(stdout),
      .err = write(stderr),
      .ask = [] { return doctor::stdinIsConsole() ? doctor::readConsoleLine() : std::nullopt; },
      .stdinText = [] { return std::string(std::istreambuf_iterator<char>(std::cin), {}); },
      .ownsConsole = doctor::ownsConsoleAlone(),
      .admin = doctor::collect::IsAdmin(),
      .elevate = doctor::runElevated,
      .desktopDir = doctor::desktopDir(),
      .backupDir = doctor::collect::DefaultBackupDir(),
  };
  // A command line that does not parse gets its error from mainWith; any runner serves for that.
  auto parsed = doctor::parseArgs(args);
  auto runner = parsed ? doctor::doctorFor(*parsed, console.admin) : std::make_shared<doctor::InProcess>();
  return doctor::mainWith(args, console, *runner);
}
