// The tray icon: its menu as created, and the look that follows every status.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "desktop/src/shell/shell.hpp"
#include "desktop/src/tray/look.hpp"
#include "desktop/src/tray/status.hpp"

namespace tray {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kToggle = "toggle";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kDoctor = "doctor";
inline constexpr std::string_view kQuit = "quit";

class Tray {
 public:
  // Builds the menu and the icon (the base icon's orange-dot variant, else the program's own icon).
  static base::Result<std::unique_ptr<Tray>> Create(shell::Shell& shell, std::optional<shell::Rgba> baseIcon,
                                                    std::function<void(const std::string&)> onMenu,
                                                    std::function<void()> onLeftClick, std::function<void()> onShown);

  // Applies the look of a status (none: the service does not answer). A look equal to the last one applied touches
  // nothing; failures of the shell are ignored and the look counts as applied.
  void Update(const std::optional<StatusLite>& status);

  Tray(shell::Shell& shell, std::optional<shell::Rgba> baseIcon) : shell_(shell), base_(std::move(baseIcon)) {}

 private:
  shell::Shell& shell_;
  const std::optional<shell::Rgba> base_;
  std::mutex mu_;  // guards applied_ alone, never held across the shell's calls
  std::optional<Look> applied_;
};

}  // namespace tray
