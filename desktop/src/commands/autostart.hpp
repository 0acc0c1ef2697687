// The logon autostart: the Run value follows the service's setting, and a choice the user made in Windows' own
// start-up list is adopted into the setting.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "os/registry/registry.hpp"

namespace commands {

inline constexpr std::string_view kRunKey = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr std::string_view kApprovedKey =
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";
inline constexpr std::string_view kRunValue = "Orvanta VPN";

enum class Approval { kNone, kEnabled, kDisabled };
enum class RunAction { kNothing, kWrite, kRemove };

struct AutostartDecision {
  RunAction action = RunAction::kNothing;
  std::optional<bool> effective;  // to report to the service
  friend bool operator==(const AutostartDecision&, const AutostartDecision&) = default;
};

// The Run value's text: a string, expandable string or multi-string (its strings joined by line feeds) without its
// closing zeros; a value of another type is an error.
base::Result<std::string> RunValueText(const registry::Key::RawValue& value);

// The table: the service's setting, the page's request, the Run value (none: absent) and the approval mark.
AutostartDecision DecideAutostart(bool want, std::optional<bool> requested, const std::optional<std::string>& runValue,
                                  const std::string& expected, Approval approval);

// The first byte of the approval value: its lowest bit set means switched off.
Approval ApprovalOf(const std::optional<std::string>& bytes);

// Reads the registry, decides and acts; `report` sends the effective value to the service and says whether it was
// stored. Every failure is one line on the standard error stream and ends it without a value.
std::optional<bool> ReconcileAutostart(bool want, std::optional<bool> requested,
                                       const std::function<bool(bool)>& report);
// Takes the logon autostart away for good, as an uninstall needs: the Run value and its StartupApproved entry. True
// when there was a Run value to remove; a failure is one line on the standard error stream.
bool RemoveAutostart();

}  // namespace commands
