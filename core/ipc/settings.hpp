// The user's settings as settings.json stores them and the channel carries them, and the patch of settings.set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace ipc {

struct Settings {
  std::string mode;
  bool killSwitch = false;
  bool autoConnect = false;
  bool autostart = true;
  std::string lastProfileId;
  std::vector<std::string> bypassProcesses;
  std::string mobileMode;
  std::optional<bool> autoUpdate;  // absent counts as on
  bool gameMode = false;
  std::string gameRoute;
  std::vector<std::string> gameProcesses;
  std::string gameServer;

  friend bool operator==(const Settings&, const Settings&) = default;

  static constexpr auto kJson = json::Record(
      json::Member("mode", &Settings::mode), json::Member("killSwitch", &Settings::killSwitch),
      json::Member("autoConnect", &Settings::autoConnect), json::Member("autostart", &Settings::autostart),
      json::Optional("lastProfileId", &Settings::lastProfileId),
      json::Member("bypassProcesses", &Settings::bypassProcesses), json::Optional("mobileMode", &Settings::mobileMode),
      json::Optional("autoUpdate", &Settings::autoUpdate), json::Member("gameMode", &Settings::gameMode),
      json::Member("gameRoute", &Settings::gameRoute), json::Member("gameProcesses", &Settings::gameProcesses),
      json::Optional("gameServer", &Settings::gameServer));
};

// Every member of Settings but autoUpdate; an absent member, or a null one, leaves the setting as it is, and a
// present list replaces the whole stored list.
struct SettingsPatch {
  std::optional<std::string> mode;
  std::optional<bool> killSwitch;
  std::optional<bool> autoConnect;
  std::optional<bool> autostart;
  std::optional<std::string> lastProfileId;
  std::optional<std::vector<std::string>> bypassProcesses;
  std::optional<std::string> mobileMode;
  std::optional<bool> gameMode;
  std::optional<std::string> gameRoute;
  std::optional<std::vector<std::string>> gameProcesses;
  std::optional<std::string> gameServer;

  static constexpr auto kJson = json::Record(
      json::Optional("mode", &SettingsPatch::mode), json::Optional("killSwitch", &SettingsPatch::killSwitch),
      json::Optional("autoConnect", &SettingsPatch::autoConnect),
      json::Optional("autostart", &SettingsPatch::autostart),
      json::Optional("lastProfileId", &SettingsPatch::lastProfileId),
      json::Optional("bypassProcesses", &SettingsPatch::bypassProcesses),
      json::Optional("mobileMode", &SettingsPatch::mobileMode), json::Optional("gameMode", &SettingsPatch::gameMode),
      json::Optional("gameRoute", &SettingsPatch::gameRoute),
      json::Optional("gameProcesses", &SettingsPatch::gameProcesses),
      json::Optional("gameServer", &SettingsPatch::gameServer));
};

}  // namespace ipc
