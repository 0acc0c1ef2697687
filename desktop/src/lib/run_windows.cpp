// On Windows the program runs on the Win32 form of the shell, with the page packed into it.
#include "config/product.hpp"
#include "desktop/src/lib/entry.hpp"
#include "desktop/src/shell/win32/assets.hpp"
#include "desktop/src/shell/win32/win32.hpp"

namespace desktop {

int RunOnShell(Flags flags) {
  win32::Options options;
  options.appId = product::Get().appId;
  options.title = "Orvanta VPN";
  options.asset = win32::PackedAsset;
  std::shared_ptr<Program> program;
  return win32::Run(options, [&](shell::Shell& shell) {
    program = std::make_shared<Program>(shell, ProgramOptions());
    return BindProgram(program, flags);
  });
}

}  // namespace desktop
