// The program list: hidden and system programs, applications, games and merging, and the store of paths.
#include <gtest/gtest.h>

#include "desktop/src/procs/png.hpp"
#include "desktop/src/procs/procs.hpp"

namespace procs {
namespace {

TEST(Programs, ListsTheUsersProgramsMergedByName) {
  std::vector<Process> ps = {
      {"Telegram.exe", std::string("C:\\Users\\u\\Telegram\\Telegram.exe"), false},
      {"telegram.exe", std::nullopt, true},
      {"notepad.exe", std::string("C:\\Windows\\System32\\notepad.exe"), true},
      {"calc.exe", std::string("C:\\Windows\\System32\\calc.exe"), true},
      {"game.exe", std::string("D:\\Steam\\steamapps\\common\\SomeGame\\bin\\game.exe"), false},
      {"vrserver.exe", std::string("D:\\Steam\\steamapps\\common\\SteamVR\\bin\\vrserver.exe"), false},
      {"x.exe", std::string("D:\\Epic Games\\UE_5.3\\x.exe"), false},
      {"loose.exe", std::string("D:\\steamapps\\common\\loose.exe"), false},
      {"Discord.exe", std::nullopt, false},
      {"svchost.exe", std::nullopt, true},
      {"kvelo-doctor-48.exe", std::nullopt, true},
      {"a:b.exe", std::nullopt, true},
      {"thing.ex", std::nullopt, true},
      {"Other.EXE", std::nullopt, false},
  };
  auto list = Programs(ps, "c:\\windows\\");
  std::vector<ProgramEntry> want = {
      {"Discord.exe", true, false, std::nullopt},
      {"game.exe", false, true, std::string("D:\\Steam\\steamapps\\common\\SomeGame\\bin\\game.exe")},
      {"loose.exe", false, false, std::string("D:\\steamapps\\common\\loose.exe")},
      {"notepad.exe", true, false, std::string("C:\\Windows\\System32\\notepad.exe")},
      {"Other.EXE", false, false, std::nullopt},
      {"Telegram.exe", true, false, std::string("C:\\Users\\u\\Telegram\\Telegram.exe")},
      {"vrserver.exe", false, false, std::string("D:\\Steam\\steamapps\\common\\SteamVR\\bin\\vrserver.exe")},
      {"x.exe", false, false, std::string("D:\\Epic Games\\UE_5.3\\x.exe")},
  };
  EXPECT_EQ(list, want);
  EXPECT_FALSE(IsExeName(std::string(257, 'a') + ".exe"));
  EXPECT_TRUE(IsExeName("a.exe"));
  EXPECT_FALSE(IsExeName(".exe"));
}

TEST(Programs, PickedPathsComeFirstAndTheOldestGoes) {
  ProgramPaths paths;
  paths.ReplaceRunning({{"telegram.exe", true, false, std::string("C:\\t\\telegram.exe")}});
  EXPECT_EQ(paths.Find("TELEGRAM.EXE"), "C:\\t\\telegram.exe");
  paths.Remember("tool.exe", "D:\\Tools\\tool.exe");
  EXPECT_EQ(paths.Find("tool.exe"), "D:\\Tools\\tool.exe");
  for (int i = 0; i < 128; ++i) paths.Remember("p" + std::to_string(i) + ".exe", "x");
  EXPECT_EQ(paths.Find("tool.exe"), std::nullopt);
  EXPECT_EQ(paths.Find("p0.exe"), "x");
  paths.Remember("bad", "y");
  EXPECT_EQ(paths.Find("bad"), std::nullopt);
}

TEST(Png, RoundTrip) {
  std::vector<uint8_t> rgba(48 * 48 * 4, 0);
  rgba[3] = 255;
  auto png = EncodePng(rgba, 48, 48);
  ASSERT_TRUE(png);
  auto back = DecodePng(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba, rgba);
  EXPECT_TRUE(PngDataUrl(rgba, 48, 48)->starts_with("data:image/png;base64,iVBORw0KGgo"));
}

}  // namespace
}  // namespace procs
