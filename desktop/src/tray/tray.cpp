// Creating the tray and applying looks to it.
#include "desktop/src/tray/tray.hpp"

namespace tray {

// The tray starts in the look of a silent service, with the toggle disabled, until the first
// Update. The Tray keeps a reference to the shell, so the shell must outlive it.
base::Result<std::unique_ptr<Tray>> Tray::Create(shell::Shell& shell, std::optional<shell::Rgba> baseIcon,
                                                 std::function<void(const std::string&)> onMenu,
                                                 std::function<void()> onLeftClick, std::function<void()> onShown) {
  shell::TrayOptions options;
  options.id = kTrayId;
  options.tooltip = "Orvanta VPN";
  if (baseIcon) options.icon = IconVariant(*baseIcon, static_cast<int>(Variant::kOrangeDot));
  options.menu = {{std::string(kToggle), "Служба не отвечает", false},
                  {"", "", true},
                  {std::string(kOpen), "Открыть Orvanta VPN", true},
                  {std::string(kDoctor), "Диагностика", true},
                  {"", "", true},
                  {std::string(kQuit), "Выход", true}};
  options.onMenu = std::move(onMenu);
  options.onLeftClick = std::move(onLeftClick);
  options.onShown = std::move(onShown);
  if (auto st = shell.CreateTray(std::move(options)); !st) return base::Wrap("трей", st.error());
  // The base icon is moved only now: the variant above was made from it while it was still whole,
  // and Update needs the original for later variants.
  return std::make_unique<Tray>(shell, std::move(baseIcon));
}

void Tray::Update(const std::optional<StatusLite>& status) {
  Look look = SelectLook(status);
  {
    std::lock_guard lock(mu_);
    if (applied_ == look) return;
    // Recorded before the shell is called, so a repeat of the same status returns early even if
    // those calls fail.
    applied_ = look;
  }
  // Each variant is made from the untouched base, never from the icon shown now, so fading or
  // greying does not build up over many updates.
  if (base_) (void)shell_.SetTrayIcon(IconVariant(*base_, static_cast<int>(look.variant)));
  (void)shell_.SetTrayTooltip(look.tooltip);
  (void)shell_.SetMenuItem(std::string(kToggle), look.toggleText, look.toggleEnabled);
}

}  // namespace tray
