// kvelo-doctor: checks the Windows network and repairs it, from a console or as the service's child.
#include <cstdio>
#include <string>
#include <vector>

#include "doctor/cmd/kvelo-doctor/console.hpp"
#include "doctor/cmd/kvelo-doctor/run.hpp"
#include "doctor/cmd/kvelo-doctor/svc.hpp"
#include "doctor/cmd/kvelo-doctor/texts.hpp"
#include "doctor/collect/sys.hpp"
#include "os/console/console.hpp"
#include "os/proc/cmdline.hpp"

int main(int argc, char** argv) {
  doctor::prepareStreams();
  auto all = proc::Arguments(argc, argv);
  std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  auto line = [](console::Stream stream) {
    return [stream](std::string_view text) { console::WriteLine(stream, text); };
  };
  if (args.size() == 1 && args[0] == "--svc") {
    return doctor::ServeSvc(doctor::stdinLines(), line(console::Stream::kOut), line(console::Stream::kErr));
  }

  auto write = [](console::Stream stream) { return [stream](std::string_view text) { console::Write(stream, text); }; };
  doctor::Console con{
      .out = write(console::Stream::kOut),
      .err = write(console::Stream::kErr),
      // An answer comes typed at the console or from redirected input alike; only the input's end is no answer.
      .ask =
          [] {
            return doctor::stdinIsConsole() ? doctor::readConsoleLine() : doctor::readInputLine(doctor::texts::kYes);
          },
      .stdinText =
          [] {
            std::string text;
            char chunk[4096];
            while (size_t n = std::fread(chunk, 1, sizeof chunk, stdin)) text.append(chunk, n);
            return text;
          },
      .ownsConsole = doctor::ownsConsoleAlone(),
      .admin = doctor::collect::IsAdmin(),
      .elevate = doctor::runElevated,
      .desktopDir = doctor::desktopDir(),
      .backupDir = doctor::collect::DefaultBackupDir(),
  };
  // A command line that does not parse gets its error from mainWith; any runner serves for that.
  auto parsed = doctor::parseArgs(args);
  auto runner = parsed ? doctor::doctorFor(*parsed, con.admin) : std::make_shared<doctor::InProcess>();
  return doctor::mainWith(args, con, *runner);
}
