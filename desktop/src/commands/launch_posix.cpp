// Natively the doctor beside the program is started as it is: the caller is an administrator already.
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "desktop/src/commands/launch.hpp"
#include "os/files/files.hpp"

extern char** environ;

namespace commands {

std::variant<Launch, ipc::ErrorInfo> LaunchDoctorElevated(const std::string& parameters, uintptr_t) {
  auto dir = files::ModuleDir();
  if (!dir) return DoctorMissing();
  std::string doctor = files::Join(*dir, "kvelo-doctor.exe");
  auto info = files::Stat(doctor);
  if (!info || info->isDir) return DoctorMissing();
  // One parameter string, as Windows hands it over: "--fix" and the action.
  std::string fix = parameters.substr(0, parameters.find(' '));
  std::string action = parameters.substr(parameters.find(' ') + 1);
  std::vector<char*> argv = {doctor.data(), fix.data(), action.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, doctor.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    return ipc::ErrorInfo{"internal", "Windows не запустила «Zuzeroа» (код " + std::to_string(rc) + ").", "", ""};
  }
  // Not watched, only reaped.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return Launch::kStarted;
}

}  // namespace commands
