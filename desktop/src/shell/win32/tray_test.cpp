// A balloon is reported shown only when the system took it.
#include <gtest/gtest.h>

#include "desktop/src/shell/win32/shell_win32.hpp"

namespace win32 {
namespace {

// No icon of ours is in the tray here, as after Explorer restarted and before it took the icon again: the system
// refuses the balloon, and the caller hears of it (it writes "kvelo: уведомление не показано: ...").
TEST(Balloon, IsAFailureWhenTheIconIsNotThereOrTheSystemRefusesIt) {
  auto hidden = ShowBalloon(nullptr, false, "Сервер не отвечает", "Выбранный сервер не отвечает.");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().Message(), "значка у часов нет");
  auto refused = ShowBalloon(nullptr, true, "Сервер не отвечает", "Выбранный сервер не отвечает.");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Shell_NotifyIconW: уведомление не принято");
}

}  // namespace
}  // namespace win32
