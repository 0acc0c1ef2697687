// The doctor's texts on the user's console window, whose code page (866 on a Russian Windows) is not UTF-8: they read
// as they are written, and the window keeps its code page after the doctor, so the next program's texts do too.
#include <gtest/gtest.h>

#include "lab/testing/console_expect.hpp"
#include "os/files/files.hpp"

namespace doctor {
namespace {

TEST(Console, TheDoctorsTextsReadRightAndTheCodePageStaysTheUsers) {
  const std::string program = files::Join(files::DirName(*files::ModulePath()), "kvelo-doctor.exe");
  const std::vector<labtest::ConsoleCase> cases = {
      {{"--help"}, 0, "kvelo-doctor [параметры]\n  --json               отчёт в JSON\n"},
      {{"--bogus"}, 2, "Не понял параметр --bogus. Список параметров: kvelo-doctor --help"},
  };
  labtest::ExpectOnConsole(program, cases);
}

}  // namespace
}  // namespace doctor
