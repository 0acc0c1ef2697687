// The settings component through the channel: load at start, settings.set and mobile.set, saves and their failures.
#include "service/internal/app/settings.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/fixtures_test.hpp"
#include "service/internal/app/service.hpp"

namespace app {
namespace {

// Settings for a service that touches just the given folder. TUNSupported keeps the default mode
// "tun", which several tests rely on, and the two protection functions return their input
// unchanged.
Deps depsIn(const std::string& dir) {
  Deps d;
  d.Version = "0.4.8";
  d.OS = "windows";
  d.DataDir = dir;
  d.TUNSupported = true;
  d.Protect = [](std::string_view b) { return base::Result<std::string>(std::string(b)); };
  d.Unprotect = d.Protect;
  return d;
}

// A test that does not look at published events leaves the recorder null. The recorder must
// outlive the service, which is given its address.
std::unique_ptr<Service> started(const std::string& dir, Recorder* rec = nullptr) {
  auto s = Service::New(rec, depsIn(dir)).value();
  EXPECT_TRUE(s->Start());
  return s;
}

// Empty text passes an empty Raw, meaning no parameters at all, which is not the same as "{}". The
// caller is null, so these requests carry no peer.
ipcsrv::Reply call(Service& s, std::string_view method, std::string_view params = "") {
  json::Raw raw = params.empty() ? json::Raw() : json::Raw::From(params).value();
  return s.Handle(base::Context::Background(), nullptr, method, raw);
}

std::string settingsOf(Service& s) { return call(s, "settings.get").result.text(); }

TEST(SettingsStore, AChangeIsSavedPublishedAndSurvivesARestart) {
  Scratch dir;
  Recorder rec;
  {
    auto s = started(dir.path(), &rec);
    EXPECT_FALSE(files::Exists(dir / "settings.json"));  // nothing is written until the first change
    auto r = call(*s, "settings.set", R"({"mode":"proxy","killSwitch":null,"gameMode":true,"lastProfileId":"s-1"})");
    ASSERT_FALSE(r.error) << r.error->message;
    // The reply is the whole record after cleaning and not an echo of the patch: game mode was
    // asked for but is false because there are no games, and the null killSwitch kept its value.
    EXPECT_EQ(r.result.text(), R"({"mode":"proxy","killSwitch":false,"autoConnect":false,"autostart":true,)"
                               R"("lastProfileId":"s-1","bypassProcesses":[],"mobileMode":"auto","gameMode":false,)"
                               R"("gameRoute":"direct","gameProcesses":[]})");
    auto events = rec.events();
    ASSERT_EQ(events.size(), 2u);  // the first status, then the one after the change
    EXPECT_NE(events[1].second.find(R"("mode":"proxy")"), std::string::npos) << events[1].second;
    // The first service is closed and destroyed before the second one starts on the same folder,
    // so the values read below can come only from the file.
    s->Close();
  }
  auto again = started(dir.path());
  EXPECT_EQ(json::Decode<ipc::Settings>(settingsOf(*again))->mode, "proxy");
  EXPECT_EQ(json::Decode<ipc::Settings>(settingsOf(*again))->lastProfileId, "s-1");
}

TEST(SettingsStore, MobileSetIsAPatchOfTheMobileModeAlone) {
  Scratch dir;
  auto s = started(dir.path());
  auto r = call(*s, "mobile.set", R"({"mode":"off"})");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(json::Decode<ipc::Settings>(r.result.text())->mobileMode, "off");
  // For settings.set an absent member means "no change", but mobile.set exists to set the mode, so
  // a missing mode is refused like an unknown one.
  EXPECT_EQ(call(*s, "mobile.set", "{}").error->message,
            "Неизвестный режим «Мобильного интернета»: нужен «auto», «on» или «off».");
  EXPECT_EQ(call(*s, "settings.set", R"({"mode":"vpn"})").error->message,
            "Неизвестный режим: нужен «tun» или «proxy».");
  // An array is not an object, so it fails at decoding with the general message, before the rules
  // for single members are reached.
  EXPECT_EQ(call(*s, "settings.set", "[]").error->message, "Неверные параметры запроса.");
  // The three refusals above left the earlier "off" untouched.
  EXPECT_EQ(json::Decode<ipc::Settings>(settingsOf(*s))->mobileMode, "off");
}

TEST(SettingsStore, AFailedSaveAnswersInternalAndKeepsTheOldSettings) {
  Scratch dir;
  auto s = started(dir / "gone");  // the folder does not exist, so no save can succeed
  std::string before = settingsOf(*s);
  auto r = call(*s, "settings.set", R"({"killSwitch":true})");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "internal");
  EXPECT_EQ(r.error->message, "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — запустите диагностику.");
  // A change that did not reach the disk must not show in memory either; otherwise the service
  // would act on settings that a restart loses.
  EXPECT_EQ(settingsOf(*s), before);
}

TEST(SettingsStore, AFileThatCouldNotBeReadIsSetAsideBeforeTheNextSave) {
  Scratch dir;
  std::string mine = R"({"mode":"proxy",)" + std::string(2 << 20, ' ') + "}";  // too large to be read
  ASSERT_TRUE(files::WriteFile(dir / "settings.json", mine));
  auto s = started(dir.path());
  EXPECT_EQ(json::Decode<ipc::Settings>(settingsOf(*s))->mode, "tun");
  EXPECT_TRUE(files::Exists(dir / "settings.json"));  // left in place until something is saved

  ASSERT_FALSE(call(*s, "settings.set", R"({"autoConnect":true})").error);
  // The set-aside copy must be the user's file byte for byte. The limit of 4 << 20 bytes is there
  // so that the test itself can read the padded text of about 2 MiB.
  EXPECT_EQ(files::ReadFile(dir / "settings.json.bad", 4 << 20).value(), mine);
  EXPECT_TRUE(json::Decode<ipc::Settings>(files::ReadFile(dir / "settings.json", 4096).value())->autoConnect);
}

TEST(SettingsStore, LoadingKeepsGamesOutOfTheBypassList) {
  Scratch dir;
  // The stored lists break the one-list rule: the bare "steam.exe" names the same program as the
  // game's full path. A patch would be refused for this, but a load has nobody to refuse, so it
  // repairs the record.
  ASSERT_TRUE(files::WriteFile(dir / "settings.json", R"({"bypassProcesses":["steam.exe","tg.exe"],)"
                                                      R"("gameProcesses":["C:\\Games\\steam.exe"],"gameMode":true})"));
  auto s = started(dir.path());
  auto got = json::Decode<ipc::Settings>(settingsOf(*s)).value();
  // The game wins and the bypass entry goes. As a game remains, game mode may stay on.
  EXPECT_EQ(got.bypassProcesses, std::vector<std::string>{"tg.exe"});
  EXPECT_TRUE(got.gameMode);
}

TEST(SettingsStore, TheAutoUpdateFlagIsChangedThroughTheUpdateMethods) {
  Scratch dir;
  auto s = started(dir.path());
  // The default record has no autoUpdate member, and its absence reads as on.
  EXPECT_NE(call(*s, "update.status").result.text().find(R"("auto":true)"), std::string::npos);
  auto r = call(*s, "update.setAuto", R"({"auto":false})");
  ASSERT_FALSE(r.error);
  EXPECT_NE(r.result.text().find(R"("auto":false)"), std::string::npos) << r.result.text();
  // The file is written indented, with a space after the colon, while replies are compact; hence
  // the two search texts differ.
  EXPECT_NE(files::ReadFile(dir / "settings.json", 4096).value().find(R"("autoUpdate": false)"), std::string::npos);
  EXPECT_EQ(call(*s, "update.status", R"({"ack":"XYZ"})").error->message, "Неверный номер итога.");
  EXPECT_EQ(call(*s, "update.apply").error->code, "update_none");
}

}  // namespace
}  // namespace app
