// On Windows the program runs on the Win32 form of the shell, with the page packed into it.
#include "config/product.hpp"
#include "desktop/art/base_icon.hpp"
#include "desktop/src/lib/entry.hpp"
#include "desktop/src/lib/icon.hpp"
#include "desktop/src/shell/win32/assets.hpp"
#include "desktop/src/shell/win32/win32.hpp"

namespace desktop {

int RunOnShell(const std::vector<std::string>&, Flags flags) {
  win32::Options options;
  options.appId = product::Get().appId;
  options.title = "Orvanta VPN";
  options.asset = win32::PackedAsset;
  std::shared_ptr<Program> program;
  int code = win32::Run(options, [&](shell::Shell& shell) {
    Options o = ProgramOptions();
    o.baseIcon = BaseIcon(BaseIconPng());
    program = std::make_shared<Program>(shell, std::move(o));
    return BindProgram(program, flags);
  });
  // The guard is released by now.
  if (program) StartAfterExit(*program);
  return code;
}

}  // namespace desktop
