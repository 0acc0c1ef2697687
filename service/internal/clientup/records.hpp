// The records that pass between the updater in the service and the update runner through the update folder.
//
// All of them are written compact with their keys in the declared order; readers accept any order and ignore keys
// they do not know.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace clientup {

// The connection to restore after an installation.
struct VPNState {
  bool on = false;
  std::string profileId;
  std::string server;
  std::string mode;
  bool killSwitch = false;
  bool gamesOnly = false;

  static constexpr auto kJson = json::Record(
      json::Member("on", &VPNState::on), json::Optional("profileId", &VPNState::profileId),
      json::Optional("server", &VPNState::server), json::Optional("mode", &VPNState::mode),
      json::Optional("killSwitch", &VPNState::killSwitch), json::Optional("gamesOnly", &VPNState::gamesOnly));
};

// One desktop window to relaunch.
struct Window {
  uint32_t session = 0;
  std::string sid;
  bool visible = false;

  static constexpr auto kJson =
      json::Record(json::Member("session", &Window::session), json::Optional("sid", &Window::sid),
                   json::Optional("visible", &Window::visible));
};

// windows.json: the windows the service saw open when it stopped during an installation.
struct WindowsNote {
  std::string jobId;
  std::vector<Window> windows;

  static constexpr auto kJson =
      json::Record(json::Member("jobId", &WindowsNote::jobId), json::Member("windows", &WindowsNote::windows));
};

// job.json: one installation, written by the service and never changed by the runner.
struct Job {
  int64_t schema = 0;
  std::string id;
  std::string installer;
  std::string sha256;
  int64_t size = 0;
  std::string target;
  std::string current;
  std::string installDir;
  std::string notes;
  VPNState vpn;
  std::vector<Window> windows;
  bool manual = false;
  int64_t createdAt = 0;
  bool repair = false;        // install again over the backup an earlier run of this job left
  bool rollbackOnly = false;  // only put that backup back

  static constexpr auto kJson = json::Record(
      json::Member("schema", &Job::schema), json::Member("id", &Job::id), json::Member("installer", &Job::installer),
      json::Member("sha256", &Job::sha256), json::Member("size", &Job::size), json::Member("target", &Job::target),
      json::Member("current", &Job::current), json::Member("installDir", &Job::installDir),
      json::Optional("notes", &Job::notes), json::Member("vpn", &Job::vpn), json::Optional("windows", &Job::windows),
      json::Optional("manual", &Job::manual), json::Member("createdAt", &Job::createdAt),
      json::Optional("repair", &Job::repair), json::Optional("rollbackOnly", &Job::rollbackOnly));
};

// result.json: the runner's outcome, written once at its end.
struct Result {
  std::string jobId;
  bool ok = false;
  std::string target;
  std::string from;
  std::string notes;
  std::string reason;
  int64_t exitCode = 0;
  bool rolledBack = false;
  bool rollbackFailed = false;
  int64_t at = 0;

  static constexpr auto kJson =
      json::Record(json::Member("jobId", &Result::jobId), json::Member("ok", &Result::ok),
                   json::Member("target", &Result::target), json::Member("from", &Result::from),
                   json::Optional("notes", &Result::notes), json::Optional("reason", &Result::reason),
                   json::Optional("exitCode", &Result::exitCode), json::Optional("rolledBack", &Result::rolledBack),
                   json::Optional("rollbackFailed", &Result::rollbackFailed), json::Member("at", &Result::at));
};

// One file of backup.json.
struct BackupEntry {
  std::string rel;  // "/" separates
  std::string sha256;
  int64_t size = 0;
  uint32_t mode = 0;

  static constexpr auto kJson =
      json::Record(json::Member("rel", &BackupEntry::rel), json::Member("sha256", &BackupEntry::sha256),
                   json::Member("size", &BackupEntry::size), json::Member("mode", &BackupEntry::mode));
};

}  // namespace clientup
