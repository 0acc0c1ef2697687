// The user's settings inside the core: the record under the state lock, its file, and what a change sets off.
//
// Writers of the file (a change from a client, the last server, the auto-update flag) take the settings lock first
// and the state lock inside it only for short copies and the commit, never across the file write. The file is read
// once, at start; an outside edit is overwritten by the next save.
#pragma once

#include <mutex>
#include <string>

#include <tl/expected.hpp>
#include "base/error.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/settings.hpp"

namespace app {

class Service;
class StateLock;

// What a successful change altered, for the parts of the core that react to it.
struct SettingsChange {
  const ipc::Settings& previous;
  const ipc::Settings& next;
  bool killSwitch = false;  // the leak protection was switched
  bool mobileMode = false;
  bool gameServer = false;
};

class SettingsStore {
 public:
  SettingsStore(Service& core, std::string path);

  // The start's load: settings.json over `initial`, cleaned, the games kept out of the bypass list, the platform's
  // limits applied. Logs what it repaired; saves nothing. The caller stores the result under the state lock.
  ipc::Settings Load(const ipc::Settings& initial);

  // The record as clients see it: lists never absent, the route and the mobile mode never empty.
  ipc::Settings Get(const StateLock&) const;
  // The stored record, for the parts of the core that read or change it under the state lock.
  ipc::Settings& Locked(const StateLock&) { return record_; }
  const ipc::Settings& Locked(const StateLock&) const { return record_; }
  void Store(const StateLock&, ipc::Settings s) { record_ = std::move(s); }

  // settings.set and mobile.set: the patch checked, saved, stored and published, then the program lists brought in
  // line with a running session when they changed.
  tl::expected<ipc::Settings, ipc::ErrorInfo> Set(const ipc::SettingsPatch& patch);

  // Stores the server used last and saves; an equal id changes nothing.
  void SetLastProfile(const std::string& id);
  // Saves the record as it is in memory; a failure is only logged.
  void Persist();
  // The client updater's setter: the flag stays changed in memory whether or not the save succeeds.
  base::Status SetAutoUpdate(bool on);

 private:
  tl::expected<ipc::Settings, ipc::ErrorInfo> set(const ipc::SettingsPatch& patch);
  // Writes the file; the caller holds settingsMu_. A file that could not be read at start is set aside first.
  base::Status save(const ipc::Settings& s);

  Service& core_;
  std::string path_;
  std::mutex settingsMu_;       // serialises the writers of the file; taken before the state lock
  ipc::Settings record_;        // under the state lock
  bool setAsideFirst_ = false;  // under settingsMu_
};

}  // namespace app
