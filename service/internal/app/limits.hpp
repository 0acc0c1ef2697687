// The platform flags, and what they refuse at the control channel and in the settings. Every flag is false on
// Windows, so there only the login-link methods are refused (their flag adds a feature Windows lacks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/frame.hpp"
#include "core/ipc/settings.hpp"

namespace app {

struct Limits {
  // Nine that remove a feature.
  bool NoKillSwitch = false;
  bool NoGames = false;
  bool NoGamesChannel = false;
  // Adds: games are chosen by package name, not by program path.
  bool GamesByPackage = false;
  bool NoClientUpdate = false;
  bool NoDoctor = false;
  // Adds: the reduced in-process diagnostics flavour.
  bool DoctorLite = false;
  bool NoBypass = false;
  bool NoOwnProxy = false;
  bool NoProxyMode = false;
  bool NoPortal = false;
  // Adds: a direct chat-bot login link.
  bool LoginBotLink = false;
  // Adds: login by a link from the web cabinet.
  bool LoginLink = false;
};

// The refusal of a method the platform lacks (bad_params), or nothing. `hasLongCore`: the reduced flavour has a
// core for the long test, without which doctor.cancel has nothing to cancel.
std::optional<ipc::ErrorInfo> Limited(const Limits& limits, std::string_view method, bool hasLongCore);

// The refusal of a settings change the platform lacks (bad_params), or nothing; the first match wins.
std::optional<ipc::ErrorInfo> LimitPatch(const ipc::SettingsPatch& patch, const Limits& limits);

// What ApplyLimits changed in settings read at start.
struct LimitMarks {
  bool killSwitch = false;
  bool games = false;
  bool bypass = false;
  bool proxyMode = false;
  bool any() const { return killSwitch || games || bypass || proxyMode; }
};
// Clears from loaded settings what the platform lacks. `validPackage` judges application package names (used only
// with GamesByPackage).
LimitMarks ApplyLimits(ipc::Settings& settings, const Limits& limits, bool (*validPackage)(std::string_view));

// An error whose message points to a diagnostics screen the platform lacks gets the message that points to support;
// a copy is changed, never the error given.
ipc::ErrorInfo RewriteForPlatform(const ipc::ErrorInfo& error, const Limits& limits);

}  // namespace app
