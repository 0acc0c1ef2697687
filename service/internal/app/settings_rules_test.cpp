// The settings rules: the file, patches, program lists and the same-program rule.
#include "service/internal/app/settings_rules.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/fixtures_test.hpp"

namespace app {
namespace {

// A text that fails to decode marks the test as failed but does not stop it: an empty patch is
// returned, so the caller still has a value to work with.
ipc::SettingsPatch patchOf(std::string_view text) {
  auto p = json::Decode<ipc::SettingsPatch>(text);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : ipc::SettingsPatch{};
}

// Returns the message of a refused patch, or an empty string when the patch is accepted, so
// comparing the result with an expected message also fails if nothing was refused. The code is
// checked here, which spares the callers from repeating it.
std::string refusal(const ipc::Settings& current, std::string_view patch, bool tun = true) {
  auto r = applyPatch(current, patchOf(patch), tun);
  if (r) return "";
  EXPECT_EQ(r.error().code, "bad_params");
  return r.error().message;
}

TEST(Settings, MissingFileGivesDefaultsAndSaveWritesTheExactForm) {
  Scratch dir;
  auto path = dir / "settings.json";
  auto loaded = loadSettings(path, defaultSettings());
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.settings, defaultSettings());
  // Loading must not create the file as a side effect; the save below is what first writes it.
  EXPECT_FALSE(files::Exists(path));

  ASSERT_TRUE(saveSettings(path, defaultSettings()));
  // The literal pins the member order, the two-space indent and the missing final line feed. It
  // also shows that lastProfileId, gameServer and autoUpdate are left out while they are unset.
  EXPECT_EQ(*files::ReadFile(path, 4096),
            "{\n  \"mode\": \"tun\",\n  \"killSwitch\": false,\n  \"autoConnect\": false,\n  \"autostart\": true,\n"
            "  \"bypassProcesses\": [],\n  \"mobileMode\": \"auto\",\n  \"gameMode\": false,\n"
            "  \"gameRoute\": \"direct\",\n  \"gameProcesses\": []\n}");
  // Members left out of the file must come back as their defaults, or this round trip would not be
  // equal.
  EXPECT_EQ(loadSettings(path, defaultSettings()).settings, defaultSettings());
}

TEST(Settings, DamagedFilesAreSetAsideUnreadableOnesKept) {
  Scratch dir;
  auto path = dir / "settings.json";
  // An older set-aside file is put in the way, so the move has to replace it: afterwards the .bad
  // file holds "{" and not "older".
  ASSERT_TRUE(files::WriteFile(path + ".bad", "older"));
  ASSERT_TRUE(files::WriteFile(path, "{"));
  auto loaded = loadSettings(path, defaultSettings());
  ASSERT_TRUE(loaded.error);
  EXPECT_TRUE(loaded.error->Message().starts_with("разбор настроек: ")) << loaded.error->Message();
  EXPECT_EQ(loaded.settings, defaultSettings());
  EXPECT_FALSE(files::Exists(path));
  EXPECT_EQ(*files::ReadFile(path + ".bad", 16), "{");

  // A file that cannot be read stays where it is; the loader says so, and the next save sets it aside first.
  ASSERT_TRUE(files::WriteFile(path, "{\"mode\":\"proxy\"," + std::string(2 << 20, ' ') + "}"));
  // Apart from its size the file is valid JSON. The padding of 2 << 20 spaces (2 MiB) takes it
  // past what the loader reads, so the failure comes from reading and not from decoding, and the
  // error text differs from the one above.
  loaded = loadSettings(path, defaultSettings());
  ASSERT_TRUE(loaded.error);
  EXPECT_TRUE(loaded.error->Message().starts_with("чтение настроек: ")) << loaded.error->Message();
  EXPECT_TRUE(loaded.unreadable);
  EXPECT_TRUE(files::Exists(path));
  // The "proxy" in the file has no effect, because nothing of an unreadable file is used.
  EXPECT_EQ(loaded.settings.mode, "tun");
}

TEST(Settings, LoadingCleansMembersOneByOne) {
  Scratch dir;
  auto path = dir / "settings.json";
  std::string many = "[";
  // Builds p0 to p64, which is 65 entries, one more than kMaxListEntries; the comma goes before
  // every entry but the first.
  for (int i = 0; i < 65; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  many += "]";
  ASSERT_TRUE(files::WriteFile(path, R"({"MODE": "proxy", "killSwitch": null, "autostart": false,
      "bypassProcesses": )" + many + R"(, "gameProcesses": [" game.exe ", "GAME.EXE"],
      "mobileMode": "Auto", "gameRoute": "VPN", "lastProfileId": "a\u0007b", "autoUpdate": false})"));
  auto loaded = loadSettings(path, defaultSettings());
  // Bad values inside a well-formed file are repaired silently: no error is set, and one bad
  // member does not cost the user the others.
  ASSERT_FALSE(loaded.error) << loaded.error->Message();
  const auto& s = loaded.settings;
  EXPECT_EQ(s.mode, "proxy");  // member names match without regard to case
  EXPECT_FALSE(s.killSwitch);  // null keeps the default
  EXPECT_FALSE(s.autostart);
  EXPECT_TRUE(s.bypassProcesses.empty());  // a bad list is emptied whole, never cut down
  // Both entries trim and lower-case to "game.exe"; the first spelling stays, without its spaces.
  EXPECT_EQ(s.gameProcesses, std::vector<std::string>{"game.exe"});
  // Values are compared with regard to case, unlike member names, so "Auto" and the "VPN" of
  // gameRoute are unknown and give way to the defaults.
  EXPECT_EQ(s.mobileMode, "auto");
  EXPECT_EQ(s.gameRoute, "direct");
  EXPECT_EQ(s.lastProfileId, "");
  EXPECT_EQ(s.autoUpdate, std::optional<bool>(false));

  ASSERT_TRUE(files::WriteFile(path, R"({"mode": "warp", "bypassProcesses": ["st*am"]})"));
  // These defaults differ from the built-in mode "tun", which proves that the unknown mode "warp"
  // falls back to the defaults passed in and not to a fixed value. The mask in "st*am" empties the
  // list in the same load.
  auto proxyDefaults = defaultSettings();
  proxyDefaults.mode = "proxy";
  EXPECT_EQ(loadSettings(path, proxyDefaults).settings, proxyDefaults);
}

TEST(Settings, ProgramListCleaning) {
  // The first entry is trimmed, the empty one is dropped, and "c:\a.EXE" and "C:\a.exe" repeat the
  // first by lower case. "C:/a.exe" stays, since this comparison does not unify separators,
  // although procKey does.
  auto ok = cleanBypass({"  C:\\A.exe ", "", "c:\\a.EXE", "C:/a.exe", "C:\\a.exe", "Телеграм"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (std::vector<std::string>{"C:\\A.exe", "C:/a.exe", "Телеграм"}));

  struct Case {
    std::vector<std::string> list;
    std::string message;
  };
  // The entry has 3 + 297 = 300 bytes, over kMaxProgramBytes (260). Its message quotes the first
  // 40 characters, the three of the drive and 37 of the x's, and then an ellipsis.
  const std::string longEntry = "C:\\" + std::string(297, 'x');
  // The 65 equal names would shrink to one, so the count must be checked before duplicates are
  // removed. In the second case a good entry ahead of the bad one does not save the list. The
  // messages quote entries escaped: a doubled backslash, \t for the tab and \xff for the byte that
  // is not UTF-8.
  const Case cases[] = {
      {std::vector<std::string>(65, "a.exe"), "Слишком много программ мимо VPN (не больше 64)."},
      {{"ok.exe", "C:\\Games\\*.exe"}, "Имя программы без масок и кавычек: \"C:\\\\Games\\\\*.exe\"."},
      {{"a|b"}, "Имя программы без масок и кавычек: \"a|b\"."},
      {{"tab\there"}, "Неверное имя программы: \"tab\\there\"."},
      {{"bad\xff"}, "Неверное имя программы: \"bad\\xff\"."},
      {{longEntry}, "Неверное имя программы: \"C:\\\\" + std::string(37, 'x') + "…\"."},
  };
  for (const auto& c : cases) {
    auto r = cleanBypass(c.list);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(Settings, SameProgramRule) {
  EXPECT_EQ(procKey("C:\\Games\\Steam.EXE"), std::make_pair(std::string("steam"), std::string("c:/games/steam.exe")));
  EXPECT_EQ(procKey("steam.exe"), std::make_pair(std::string("steam"), std::string()));
  // A trailing separator marks a folder: the name is empty and the path keeps its final "/", so
  // that a prefix match ends at a folder boundary.
  EXPECT_EQ(procKey("D:\\Games\\"), std::make_pair(std::string(), std::string("d:/games/")));
  // Nothing is left of ".exe" once the extension is cut, so it has an empty name key, just as a
  // folder has.
  EXPECT_EQ(procKey(".exe").first, "");

  struct Case {
    const char *a, *b;
    bool same;
  };
  // A bare name matches by name wherever the other program lies, while two full paths must agree
  // as paths, so the same file name on C: and D: is two programs. The folder pair is listed in
  // both orders because the rule must not depend on which argument comes first.
  const Case cases[] = {
      {"steam.exe", "C:\\Games\\Steam\\steam.exe", true},
      {"STEAM", "steam.exe", true},
      {"C:\\Games\\steam.exe", "D:\\Games\\steam.exe", false},
      {"C:\\Games\\", "c:/games/x/y.exe", true},
      {"c:/games/x/y.exe", "C:\\Games\\", true},
      {"C:\\Games\\", "steam.exe", false},  // a folder has no name to match a bare one
      {"D:\\Games\\", "C:\\Games\\a.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameProgram(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Settings, PatchAppliesAndValidates) {
  auto current = defaultSettings();
  current.lastProfileId = "srv-1";
  current.bypassProcesses = {"C:\\Games\\Steam\\steam.exe"};

  auto same = applyPatch(current, patchOf("{}"), true);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, current);

  auto next = applyPatch(current, patchOf(R"({"mode":"proxy","killSwitch":true,"lastProfileId":"","gameMode":true,
      "mobileMode":"off","gameServer":"ABCDEF012345","autostart":null})"),
                         true);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->mode, "proxy");
  EXPECT_TRUE(next->killSwitch);
  // A null member counts as absent, so autostart keeps its current value.
  EXPECT_TRUE(next->autostart);
  // An empty string, unlike null, is a value: it clears the stored "srv-1".
  EXPECT_EQ(next->lastProfileId, "");
  EXPECT_FALSE(next->gameMode);  // no games, so no game mode
  EXPECT_EQ(next->mobileMode, "off");
  EXPECT_EQ(next->gameServer, "ABCDEF012345");
  // The cleared id is left out of the encoded record instead of being written as an empty string.
  EXPECT_EQ(json::Encode(*next).find("lastProfileId"), std::string::npos);

  EXPECT_EQ(refusal(current, R"({"mode":"tun"})", false), "На этой системе доступен только режим прокси.");
  EXPECT_EQ(refusal(current, R"({"mode":"TUN"})"), "Неизвестный режим: нужен «tun» или «proxy».");
  // At 129 bytes the id is one over kMaxProfileIDBytes.
  EXPECT_EQ(refusal(current, R"({"lastProfileId":")" + std::string(129, 'a') + "\"}"),
            "Неверный идентификатор сервера.");
  // The empty string is refused here, though it is accepted for lastProfileId, because a mobile
  // mode has no "unset" value.
  EXPECT_EQ(refusal(current, R"({"mobileMode":""})"),
            "Неизвестный режим «Мобильного интернета»: нужен «auto», «on» или «off».");
  EXPECT_EQ(refusal(current, R"({"gameRoute":"Direct"})"),
            "Неизвестный вариант игрового режима: нужен «direct» или «vpn».");
  // The id accepted above has twelve hex digits. This one has eleven, and the next has twelve
  // characters but ends in "g".
  EXPECT_EQ(refusal(current, R"({"gameServer":"abcdef01234"})"), "Неизвестный сервер для игр.");
  EXPECT_EQ(refusal(current, R"({"gameServer":"abcdef01234g"})"), "Неизвестный сервер для игр.");
  // Starts with g0 and adds g1 to g64, which makes 65 different games.
  std::string games = R"({"gameProcesses":["g0")";
  for (int i = 1; i < 65; ++i) games += ",\"g" + std::to_string(i) + "\"";
  EXPECT_EQ(refusal(current, games + "]}"), "Слишком много игр (не больше 64).");
}

TEST(Settings, PatchRefusesAProgramInBothLists) {
  auto current = defaultSettings();
  current.bypassProcesses = {"C:\\Games\\Steam\\steam.exe"};
  // The patch sets only the games, so they are checked against the stored bypass list. The bare
  // "steam.exe" matches the stored path by name.
  EXPECT_EQ(refusal(current, R"({"gameProcesses":["steam.exe"]})"),
            "steam.exe уже в «Программах мимо VPN». Программа может быть только в одном списке.");

  current = defaultSettings();
  current.gameProcesses = {"D:\\Games\\x\\game.exe"};
  // The clash is found from the other side too: the folder "D:\Games\" holds the stored game. The
  // message names the game and not the folder.
  EXPECT_EQ(refusal(current, R"({"bypassProcesses":["D:\\Games\\"]})"),
            "D:\\Games\\x\\game.exe уже среди игр. Программа может быть только в одном списке.");
  // The patch replaces both lists, so the stored game no longer counts and the two new lists are
  // compared with each other. "a.exe" and "A" share the name key "a"; as neither list was there
  // before, the message speaks of "the other list".
  EXPECT_EQ(refusal(current, R"({"bypassProcesses":["a.exe"],"gameProcesses":["A"]})"),
            "A уже в другом списке. Программа может быть только в одном списке.");

  // Lists stored before the rule are not judged by a patch that touches neither.
  current.bypassProcesses = {"game.exe"};
  EXPECT_TRUE(applyPatch(current, patchOf(R"({"killSwitch":true})"), true));
}

TEST(Settings, NormalizeGamesKeepsProgramsInGames) {
  auto s = defaultSettings();
  s.gameMode = true;
  s.gameProcesses = {"steam.exe"};
  s.bypassProcesses = {"C:\\Steam\\steam.exe", "telegram.exe", "STEAM"};
  // Both the full path and "STEAM" have the name key "steam" and match the bare game, so two
  // entries go and "telegram.exe" stays.
  EXPECT_EQ(normalizeGames(s), 2u);
  EXPECT_EQ(s.bypassProcesses, std::vector<std::string>{"telegram.exe"});
  EXPECT_TRUE(s.gameMode);
  s.gameProcesses.clear();
  // Without games there is nothing to compare, so the count is zero, yet the call still changes
  // the record by clearing game mode.
  EXPECT_EQ(normalizeGames(s), 0u);
  EXPECT_FALSE(s.gameMode);
}

TEST(Settings, PackageNames) {
  for (auto good : {"com.valve.steam", "a.b", "Org.x_1.Game2"}) EXPECT_TRUE(validPackage(good)) << good;
  // In order: empty, no dot, an .exe ending, an empty part, a part that starts with a digit, a
  // hyphen, a leading dot, and .exe in upper case. The .exe endings need their own rule, since
  // "steam.exe" otherwise has the form of the accepted "a.b".
  for (auto bad : {"", "steam", "steam.exe", "a..b", "1a.b", "a.b-c", ".a.b", "a.EXE"})
    EXPECT_FALSE(validPackage(bad)) << bad;
  // Lower case is used only for the comparison: the first spelling is what the list keeps.
  auto r = cleanPackagesOf({" com.a.b ", "COM.A.B", "com.c.d"}, "игр");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"com.a.b", "com.c.d"}));
  // As with programs, the limit applies before duplicates are removed, and the word passed in ends
  // up in the message.
  EXPECT_EQ(cleanPackagesOf(std::vector<std::string>(65, "a.b"), "игр").error().Message(),
            "Слишком много игр (не больше 64).");
  EXPECT_EQ(cleanPackagesOf({"steam.exe"}, "игр").error().Message(), "Неверное имя приложения: \"steam.exe\".");
}

}  // namespace
}  // namespace app
