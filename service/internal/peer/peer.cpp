// The rules of a caller's identity.
#include "service/internal/peer/peer.hpp"

#include <mutex>

#include "os/security/security.hpp"

namespace peer {
namespace {

std::mutex consoleMu;
ConsoleSessionFunc& consoleFunc() {
  static auto* f = new ConsoleSessionFunc([] { return security::ActiveConsoleSession(); });
  return *f;
}

}  // namespace

void SetConsoleSessionFunc(ConsoleSessionFunc f) {
  std::lock_guard lock(consoleMu);
  consoleFunc() = f ? std::move(f) : ConsoleSessionFunc([] { return security::ActiveConsoleSession(); });
}

uint32_t ConsoleSession() {
  std::lock_guard lock(consoleMu);
  return consoleFunc()();
}

bool Info::AtConsole() const {
  if (Local) return true;
  if (!Known) return false;
  uint32_t console = ConsoleSession();
  return console != security::kNoSession && Session == console;
}

std::string Info::Key() const {
  if (Local) return "local";
  if (!Known) return "?";
  if (!User.empty()) return User;
  return "pid:" + std::to_string(PID);
}

}  // namespace peer
