// What the tray shows for a status: tooltip, toggle item and icon variant, and how each is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/shell/shell.hpp"
#include "desktop/src/tray/status.hpp"

namespace tray {

enum class Variant { kConnected = 0, kFaded = 1, kGrey = 2, kRedDot = 3, kOrangeDot = 4 };

struct Look {
  std::string tooltip;
  std::string toggleText;
  bool toggleEnabled = false;
  Variant variant = Variant::kOrangeDot;
  friend bool operator==(const Look&, const Look&) = default;
};

// The look for a status; none: the service does not answer.
Look SelectLook(const std::optional<StatusLite>& status);

// A server name for the tooltip: flags, pictographs and controls gone, words about bypassing blocks replaced by the
// name of the mobile route, at most 60 characters.
std::string DisplayName(std::string_view profileName);

// "Orvanta VPN — " and the state word, then ": " and the name when there is one.
std::string TooltipText(std::string_view word, std::string_view name);

// The base icon made into one of the variants. Any number that is not a variant fades, as variant 1 does.
shell::Rgba IconVariant(const shell::Rgba& base, int variant);

}  // namespace tray
