/*
 * Checks the platform rules on plain values: a test sets a few flags, passes in a method, a patch
 * or settings, and compares the refusal, the marks or the rewritten error. The tests share no
 * state and start no service. The Russian texts are written out in full because the constants in
 * limits.cpp are local to that file, so a reworded message has to be changed in both places.
 */
#include "service/internal/app/limits.hpp"

#include <gtest/gtest.h>

namespace app {
namespace {

// Needs a dot and no ".exe" ending: "com.game" passes, while "game" and "game.exe" do not.
bool looksLikePackage(std::string_view s) { return s.find('.') != std::string_view::npos && !s.ends_with(".exe"); }

TEST(Limits, OnWindowsOnlyTheLoginLinkMethodsAreRefused) {
  Limits windows;
  for (const char* m : {"connect", "doctor.run", "doctor.cancel", "update.apply", "portal.open", "proxy.set"})
    EXPECT_FALSE(Limited(windows, m, false)) << m;
  for (const char* m : {"login.link.preview", "login.link.redeem"}) {
    auto refused = Limited(windows, m, false);
    ASSERT_TRUE(refused) << m;
    EXPECT_EQ(refused->code, "bad_params");
    EXPECT_EQ(refused->message, "Входа по ссылке из кабинета на этой системе нет: войдите по коду.");
  }
  // These are values that NoProxyMode, NoKillSwitch and NoGames would clear, so equality with the
  // copy shows that unset flags change nothing.
  ipc::Settings s{.mode = "proxy", .killSwitch = true, .gameMode = true, .gameProcesses = {"game.exe"}};
  ipc::Settings before = s;
  EXPECT_FALSE(ApplyLimits(s, windows, looksLikePackage).any());
  EXPECT_EQ(s, before);
  ipc::ErrorInfo e{"internal", "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — запустите диагностику.",
                   "", ""};
  EXPECT_EQ(RewriteForPlatform(e, windows), e);
}

TEST(Limits, DoctorFlags) {
  Limits none{.NoDoctor = true};
  // The long core makes no difference here: NoDoctor refuses before hasLongCore is looked at.
  EXPECT_TRUE(Limited(none, "doctor.cancel", true));
  EXPECT_TRUE(Limited(none, "connlog.start", false));
  Limits lite{.DoctorLite = true};
  EXPECT_TRUE(Limited(lite, "doctor.cancel", false));
  EXPECT_FALSE(Limited(lite, "doctor.cancel", true));
  EXPECT_FALSE(Limited(lite, "doctor.run", false));

  ipc::ErrorInfo internal{
      "internal", "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — запустите диагностику.", "T", "A"};
  ipc::ErrorInfo rewritten = RewriteForPlatform(internal, none);
  EXPECT_EQ(rewritten.message, "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — напишите в поддержку.");
  EXPECT_EQ(rewritten.title, "T");
  EXPECT_EQ(RewriteForPlatform(internal, lite), internal);  // the reduced flavour keeps this one
}

TEST(Limits, PatchesAreRefusedInOrderAndRemovalsPass) {
  Limits l{.NoKillSwitch = true, .NoGames = true, .NoBypass = true, .NoProxyMode = true};
  ipc::SettingsPatch both;
  both.killSwitch = true;
  both.mode = "proxy";
  EXPECT_EQ(LimitPatch(both, l)->message, "Защиты от утечек на этой системе нет.");  // the kill switch first

  ipc::SettingsPatch off;
  off.killSwitch = false;
  off.gameMode = false;
  // Blank entries count as no entries, so this patch only removes things and must pass with all
  // four flags set.
  off.gameProcesses = std::vector<std::string>{"  ", ""};
  off.bypassProcesses = std::vector<std::string>{};
  off.mode = "tun";
  EXPECT_FALSE(LimitPatch(off, l));
}

TEST(Limits, GamesByPackageKeepsOnlyPackageNames) {
  Limits l{.GamesByPackage = true};
  // The only entry fails the package check, so the list ends empty and game mode has to go off
  // with it.
  ipc::Settings s{.gameMode = true, .gameProcesses = {"game.exe"}};
  LimitMarks marks = ApplyLimits(s, l, looksLikePackage);
  EXPECT_TRUE(marks.games);
  EXPECT_TRUE(s.gameProcesses.empty());
  EXPECT_FALSE(s.gameMode);
}

}  // namespace
}  // namespace app
