// Natively the program runs on the Chromium form of the shell, with the built page beside the program.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "config/product.hpp"
#include "desktop/src/lib/entry.hpp"
#include "desktop/src/lib/icon.hpp"
#include "desktop/src/shell/chromium/chromium.hpp"
#include "os/files/files.hpp"

namespace desktop {

int RunOnShell(Flags flags) {
  const auto& p = product::Get();
  // The guard: the first start holds the lock for its life; a later one ends at once.
  std::string lock = files::Join(files::TempDir(), p.appId + "-sim.lock");
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 0;

  chromium::Options options;
  auto dir = files::ModuleDir();
  options.pageDir = files::Join(dir.value_or("."), "ui");
  options.dataDir = files::Join(files::LocalAppDataDir().value_or(files::TempDir()), p.appId);
  options.profileDir = files::Join(options.dataDir, "browser");
  options.headless = std::getenv("DISPLAY") == nullptr;
  if (const char* shot = std::getenv("ORV_SCREENSHOT")) options.screenshot = shot;
  chromium::ChromiumShell shell(options);
  Options programOptions = ProgramOptions();
  if (auto assets = files::List(files::Join(options.pageDir, "assets"))) {
    for (const auto& e : *assets) {
      if (!e.name.starts_with("logo-256-")) continue;
      if (auto png = files::ReadFile(files::Join(files::Join(options.pageDir, "assets"), e.name), 1 << 20)) {
        programOptions.baseIcon = BaseIcon(*png);
      }
    }
  }
  auto program = std::make_shared<Program>(shell, std::move(programOptions));
  int code = shell.Run(BindProgram(program, flags));
  std::_Exit(code);
}

}  // namespace desktop
