// The page's thirteen commands: their arguments, where each runs, and the ones whose work is done here.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "desktop/src/commands/launch.hpp"
#include "desktop/src/commands/notices.hpp"
#include "desktop/src/ipc/core.hpp"
#include "desktop/src/procs/procs.hpp"
#include "desktop/src/shell/shell.hpp"

namespace commands {

// What the shell keeps for the commands: the core, and a route and an error waiting for the page's next boot.
struct ShellState {
  std::shared_ptr<svclink::AppCore> core;
  std::mutex routeMu;
  std::optional<std::string> route;
  std::mutex errorMu;
  std::optional<ipc::ErrorInfo> cmdError;
};

// The system's announcement that the environment changed, to every window of this session.
void AnnounceEnvironment();

// What the commands need from the program around them.
struct Program {
  std::string version;                // the package version
  std::vector<std::string> webHosts;  // the hosts whose links may be opened
  std::string siteUrl, botUrl, supportUrl, androidUrl, portalUrl;
  // The support chat of the product compiled in, with its @: the page names it from the boot, never from a file.
  std::string supportHandle;
  std::function<void()> requestQuit;
  // The blocking work of program_icons and run_doctor_admin, run off the loop: the system's own calls.
  std::function<std::optional<std::string>(const std::string& path)> iconDataUrl = procs::IconDataUrl;
  std::function<std::variant<Launch, ipc::ErrorInfo>(const std::string& parameters, uintptr_t owner)> launchDoctor =
      LaunchDoctorElevated;
  // Tells the programs of the user's session that environment variables changed. A repair in the service changes
  // them from session 0, whose announcement reaches no window of the user's.
  std::function<void()> announceEnvironment = AnnounceEnvironment;
};

class Commands {
 public:
  Commands(std::shared_ptr<ShellState> state, Program program)
      : state_(std::move(state)), program_(std::move(program)) {}

  // False when the name is not one of ours.
  bool Dispatch(shell::Shell& shell, shell::Call& call);

  // The page's boot information; takes the waiting route and error out.
  json::Value AppBoot();
  // Opens a link from the service after checking it; null or an ErrorInfo.
  svclink::Outcome OpenServiceLink(shell::Shell& shell, const std::string& method, const json::Value& params);
  // Appends one cleaned line to window-errors.log in the data folder.
  base::Status WindowLog(shell::Shell& shell, std::string_view text, int64_t now);

  procs::ProgramPaths& paths() { return paths_; }

 private:
  std::shared_ptr<ShellState> state_;
  const Program program_;
  procs::ProgramPaths paths_;
};

json::Value ErrorJson(const ipc::ErrorInfo& e);

// Whether the service's answer to a call tells of environment variables changed by a repair or by its undo.
bool ChangesEnvironment(std::string_view method, const json::Value& params, const json::Value& result);

}  // namespace commands
