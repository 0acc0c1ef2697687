// On Windows the program runs on the Win32 and WebView2 form of the shell, which is not part of this build yet.
#include "desktop/src/lib/entry.hpp"
#include "desktop/src/shell/complain.hpp"

namespace desktop {

int RunOnShell(Flags) {
  shell::Complain("приложение не запустилось: окно этой сборки ещё не готово");
  return 1;
}

}  // namespace desktop
