// Natively the program runs on the Chromium form of the shell, with the built page beside the program.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/text/number.hpp"
#include "config/product.hpp"
#include "desktop/art/base_icon.hpp"
#include "desktop/src/lib/entry.hpp"
#include "desktop/src/lib/icon.hpp"
#include "desktop/src/shell/chromium/chromium.hpp"
#include "os/files/files.hpp"
#include "os/pipes/pipes.hpp"

namespace desktop {

int RunOnShell(const std::vector<std::string>& args, Flags flags) {
  const auto& p = product::Get();
  // The guard: the first start holds the lock for its life; a later one ends at once.
  std::string lock = files::Join(files::TempDir(), p.appId + "-sim.lock");
  std::string door = files::Join(files::TempDir(), p.appId + "-sim.sock");
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A copy runs: it gets this start's arguments, NUL-separated, and this one ends.
    if (auto conn = pipes::OpenOnce(door, 0)) {
      std::string joined;
      for (size_t i = 0; i < args.size(); ++i) joined += (i ? std::string(1, '\0') : "") + args[i];
      (void)(*conn)->Write(base::Context::Background(), joined);
      (*conn)->Close();
    }
    return 0;
  }
  (void)files::RemoveFile(door);
  auto listener = pipes::Listen({.name = door});

  chromium::Options options;
  auto dir = files::ModuleDir();
  options.pageDir = files::Join(dir.value_or("."), "ui");
  options.dataDir = files::Join(files::LocalAppDataDir().value_or(files::TempDir()), p.appId);
  options.profileDir = files::Join(options.dataDir, "browser");
  options.headless = std::getenv("DISPLAY") == nullptr;
  if (const char* shot = std::getenv("ORV_SCREENSHOT")) options.screenshot = shot;
  if (const char* port = std::getenv("ORV_DEBUG_PORT")) options.debugPort = text::ParseInt<int>(port).value_or(0);
  // The lab's runs ask for a picture of the page with SIGUSR1; the signal is taken by one thread only.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  if (!options.screenshot.empty()) pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  chromium::ChromiumShell shell(options);
  if (!options.screenshot.empty()) {
    std::thread([&shell, usr1] {
      int sig = 0;
      while (sigwait(&usr1, &sig) == 0) (void)shell.Screenshot();
    }).detach();
  }
  Options programOptions = ProgramOptions();
  programOptions.baseIcon = BaseIcon(BaseIconPng());
  auto program = std::make_shared<Program>(shell, std::move(programOptions));
  shell::Handlers handlers = BindProgram(program, flags);
  if (listener) {
    std::thread([&shell, l = std::move(*listener), second = handlers.onSecondInstance]() mutable {
      while (auto conn = l->Accept(base::Context::Background())) {
        auto text = base::ReadAll(base::Context::Background(), **conn, 1 << 20);
        if (!text) continue;
        std::vector<std::string> received;
        for (size_t at = 0; at <= text->size();) {
          size_t end = std::min(text->find('\0', at), text->size());
          received.push_back(text->substr(at, end - at));
          at = end + 1;
        }
        shell.Post([second, received] { second(received); });
      }
    }).detach();
  }
  int code = shell.Run(handlers);
  ::close(fd);
  (void)files::RemoveFile(door);
  StartAfterExit(*program);
  std::_Exit(code);
}

}  // namespace desktop
