// The update methods of the control channel over a client updater with the system scripted: who may ask what,
// the notes of the window, the stored setting, and the start of the service right after an installation.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/text/encoding.hpp"
#include "doctor/updcore/signer_test.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/fixtures_test.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/clientup/fakes_test.hpp"

namespace app {
namespace {

// The install fixture supplies the updater's folder, its store and the scripted system, and the
// tests build a real service on top. Files and scripts that the start depends on must be in place
// before started() is called.
class UpdateMethods : public ::testing::Test, protected clientup::testing::InstallFixture {
 protected:
  std::unique_ptr<Service> started() {
    Deps d;
    d.Version = "0.4.8";
    d.OS = "windows";
    // The updater's folder lies inside the service's data folder, so settings.json and
    // session-mark.json are found through DirName(dir).
    d.DataDir = files::DirName(dir);
    d.TUNSupported = true;
    d.Protect = [](std::string_view b) { return base::Result<std::string>(std::string(b)); };
    d.Unprotect = d.Protect;
    // The updater takes two keys; the test signer has one, which fills both places.
    d.ClientUpdate = clientup::Updater::New({.dir = dir,
                                             .version = "0.4.8",
                                             .exe = files::Join(installDir, "kvelo-svc.exe"),
                                             .asService = true,
                                             .keys = {text::Base64(signer.key), text::Base64(signer.key)},
                                             .sys = sys});
    auto s = Service::New(&rec, d).value();
    EXPECT_TRUE(s->Start());
    return s;
  }
  // Without a caller the request carries no peer. Tests that depend on who is asking pass the
  // window or the other process.
  ipcsrv::Reply call(Service& s, std::string_view method, std::string_view params = "",
                     const peer::Info* caller = nullptr) {
    json::Raw raw = params.empty() ? json::Raw() : json::Raw::From(params).value();
    return s.Handle(base::Context::Background(), caller, method, raw);
  }

  doctor::updcore::testkeys::Signer signer;
  // The service is given the address of this recorder, so it is a member of the fixture and
  // outlives the service that a test holds.
  Recorder rec;
  // The two callers share session and user. They differ in the process id and in the second being
  // an administrator, so a refusal of the second must come from the window check, and
  // administrator rights do not make up for it.
  peer::Info window{.Known = true, .PID = 100, .Session = 1, .User = "S-1-5-21-1-2-3-1001"};
  peer::Info other{.Known = true, .PID = 200, .Session = 1, .User = "S-1-5-21-1-2-3-1001", .Admin = true};
};

TEST_F(UpdateMethods, OnlyTheWindowStartsOrNotesAnything) {
  // Stands in for the system's answer to whether a process is the client's own window: 100 is, and
  // 200 is not.
  sys->ownWindow = [](uint32_t pid) { return pid == 100; };
  auto s = started();
  EXPECT_EQ(call(*s, "update.check", "", &other).error->message, "Обновление может запустить только окно Orvanta VPN.");
  EXPECT_EQ(call(*s, "update.apply", "", &other).error->code, "not_admin");
  auto checked = call(*s, "update.check", "", &window);
  ASSERT_FALSE(checked.error);
  EXPECT_NE(checked.result.text().find(R"("state":"checking")"), std::string::npos) << checked.result.text();
  // The window passes the caller check and gets the next answer, that there is no update to
  // install, where the other process got "not_admin".
  EXPECT_EQ(call(*s, "update.apply", "", &window).error->code, "update_none");

  // The first value has the right length but upper-case digits, the second has 15 characters and
  // the third 17, so both the case and the exact length of 16 are checked.
  for (std::string_view bad :
       {R"({"ack":"0123456789ABCDEF"})", R"({"ack":"0123456789abcde"})", R"({"ack":"0123456789abcdef0"})"}) {
    EXPECT_EQ(call(*s, "update.status", bad, &window).error->message, "Неверный номер итога.") << bad;
  }
  // Status may be read by other processes too, so the request succeeds, but the note in it is
  // ignored and the list of sessions stays empty.
  ASSERT_FALSE(call(*s, "update.status", R"({"shown":true})", &other).error);
  EXPECT_TRUE(s->deps().ClientUpdate->shownSessions().empty());
  ASSERT_FALSE(call(*s, "update.status", R"({"shown":true})", &window).error);
  // The session number comes from the caller's peer record and not from the parameters, so a
  // window can speak only for its own session.
  EXPECT_EQ(s->deps().ClientUpdate->shownSessions(), std::vector<uint32_t>{1});
  ASSERT_FALSE(call(*s, "update.status", R"({"shown":false})", &window).error);
  EXPECT_TRUE(s->deps().ClientUpdate->shownSessions().empty());
  // A null parameter is taken as a plain question without a note.
  EXPECT_FALSE(call(*s, "update.status", "null", &other).error);
  s->Close();
}

TEST_F(UpdateMethods, TheSettingIsStored) {
  auto s = started();
  EXPECT_NE(call(*s, "update.status").result.text().find(R"("auto":true)"), std::string::npos);
  auto r = call(*s, "update.setAuto", R"({"auto":false})");
  ASSERT_FALSE(r.error);
  EXPECT_NE(r.result.text().find(R"("auto":false)"), std::string::npos);
  // The setting lands in the service's settings file, one folder above the updater's own.
  EXPECT_NE(files::ReadFile(files::Join(files::DirName(dir), "settings.json"), 4096)->find(R"("autoUpdate": false)"),
            std::string::npos);
  s->Close();
}

// After an installation that began with the VPN off, the start restores nothing and removes the old mark.
TEST_F(UpdateMethods, AStartAfterAnInstallationWithTheVPNOffRestoresNothing) {
  // The job is dated with the current time in whole seconds, so that the start below comes right
  // after the installation.
  clientup::Job j = job();
  j.createdAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(store->WriteAtomic(clientup::kJobFile, json::Encode(j)));
  // The result carries the id of the job written above, which ties the two files to one
  // installation.
  ASSERT_TRUE(store->WriteAtomic(clientup::kResultFile,
                                 json::Encode(clientup::Result{.jobId = j.id, .ok = true, .target = "0.5.0"})));
  std::string mark = files::Join(files::DirName(dir), "session-mark.json");
  // The mark describes a session that was alive. It must exist before the start, or its absence
  // afterwards would prove nothing.
  ASSERT_TRUE(files::WriteFile(mark, R"({"profileId":"p1","mode":"tun","aliveAt":1,"attempts":0})"));
  auto s = started();
  EXPECT_FALSE(files::Exists(mark));
  auto status = call(*s, "update.status");
  // Dropping the mark does not drop the outcome: the successful result can still be read through
  // update.status.
  EXPECT_NE(status.result.text().find(R"("ok":true)"), std::string::npos) << status.result.text();
  s->Close();
}

}  // namespace
}  // namespace app
