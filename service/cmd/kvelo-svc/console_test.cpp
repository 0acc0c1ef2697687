// The service program's texts on the user's console window, whose code page (866 on a Russian Windows) is not UTF-8:
// the usage, an error and a refused command read as they are written, and the console keeps its code page.
#include <gtest/gtest.h>

#include "lab/testing/console_expect.hpp"
#include "os/files/files.hpp"

namespace svc {
namespace {

TEST(Console, TheServicesTextsReadRightOnTheUsersConsole) {
  const std::string program = files::Join(files::DirName(*files::ModulePath()), "kvelo-svc.exe");
  const std::vector<labtest::ConsoleCase> cases = {
      {{"help"}, 0, "kvelo-svc — служба Orvanta VPN\n\n  install            зарегистрировать службу Windows\n"},
      {{"debug", "-bogus"}, 1, "kvelo-svc: неизвестный флаг: -bogus\nфлаги debug:\n"},
      {{"ks-clear"}, 1, "kvelo-svc: ks-clear — только на Linux"},
  };
  labtest::ExpectOnConsole(program, cases);
}

}  // namespace
}  // namespace svc
