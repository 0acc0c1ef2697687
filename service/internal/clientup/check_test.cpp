// One check of the client updater against the lab's mirrors: a newer version inside the rollout is downloaded and
// becomes ready, old installers go, and a check that finds nothing or reaches nobody says so.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "base/text/encoding.hpp"
#include "doctor/updcore/signer_test.hpp"
#include "lab/control/control.hpp"
#include "net/dns/client.hpp"
#include "service/internal/clientup/fakes_test.hpp"
#include "service/internal/clientup/updater.hpp"

namespace clientup {
namespace {

using namespace std::chrono_literals;
using doctor::updcore::testkeys::ManifestText;
using doctor::updcore::testkeys::Signer;

constexpr char kBase1[] = "https://mirror1.orvanta.test/client/update/";
constexpr char kBase2[] = "https://mirror2.orvanta.test/client/update/";

void serve(const std::string& base, std::string_view file, std::string_view body) {
  std::string path = base.substr(base.find('/', 8)) + std::string(file);
  json::Object script{{"host", doctor::updcore::HostOf(base)}, {"path", path}, {"bodyBase64", text::Base64(body)}};
  ASSERT_TRUE(labctl::Script(script));
}

class CheckTest : public ::testing::Test, protected testing::InstallFixture {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
  }
  std::shared_ptr<Updater> make(std::vector<std::string> mirrors, Timing t = {}) {
    t.mirrorStagger = 0s;
    auto u = Updater::New({.dir = dir,
                           .version = "0.4.8",
                           .exe = files::Join(installDir, "kvelo-svc.exe"),
                           .asService = true,
                           .keys = {text::Base64(signer.key), text::Base64(signer.key)},
                           .mirrors = std::move(mirrors),
                           .sys = sys,
                           .timing = t,
                           .rootCAs = labctl::CaPem()});
    u->Bind(Env{.Paths = [this] { return std::vector<doctor::updcore::Path>{direct}; }});
    return u;
  }
  void publish(const std::string& base, const std::string& raw) {
    serve(base, "manifest.json", raw);
    serve(base, "manifest.json.sig", signer.sign(raw));
  }

  dns::Client resolver{{.servers = {"1.1.1.1"}}};
  net::Dialer dialer{{.lookup = resolver.AsLookup()}};
  doctor::updcore::Path direct{"direct", dialer.AsDialFunc()};
  Signer signer;
};

TEST_F(CheckTest, ANewerVersionIsDownloadedAndReady) {
  std::string installer = "the 0.5.0 installer";
  std::string name = doctor::updcore::ClientFileName("0.5.0");
  std::string entries =
      fmt::format(R"({{"version":"0.5.0","sha256":"{}","size":{},"path":"{}","rollout":100,"notes":"Быстрее."}},)"
                  R"({{"version":"0.4.8","sha256":"{}","size":1,"path":"{}","rollout":100}})",
                  testing::sha256Hex(installer), installer.size(), name, std::string(64, 'a'),
                  doctor::updcore::ClientFileName("0.4.8"));
  publish(kBase1, ManifestText(5, "2090-01-01T00:00:00Z", entries));
  serve(kBase1, name, installer);
  ASSERT_TRUE(store->WriteAtomic("OrvantaVPN-0.4.9-setup.exe", "an older download"));

  auto u = make({kBase1, "", kBase2});
  EXPECT_TRUE(u->refresh(base::Context::Background()));
  auto s = u->Status();
  EXPECT_EQ(s.state, "ready");
  EXPECT_EQ(s.version, "0.5.0");
  EXPECT_EQ(s.notes, "Быстрее.");
  EXPECT_GT(s.checkedAt, 0);
  EXPECT_TRUE(files::Exists(files::Join(dir, name)));
  EXPECT_FALSE(files::Exists(files::Join(dir, "OrvantaVPN-0.4.9-setup.exe")));
  int64_t since = u->clientState().readySince;
  EXPECT_GT(since, 0);

  // The next check keeps "ready" and its time, without a download.
  EXPECT_TRUE(u->refresh(base::Context::Background()));
  EXPECT_EQ(u->Status().state, "ready");
  EXPECT_EQ(u->clientState().readySince, since);
}

TEST_F(CheckTest, NothingPublishedIsNoFailureButNobodyReachedIs) {
  auto u = make({kBase1, kBase2});
  EXPECT_TRUE(u->refresh(base::Context::Background()));
  auto s = u->Status();
  EXPECT_EQ(s.state, "idle");
  EXPECT_GT(s.checkedAt, 0);

  auto far = make({kBase1, "https://nowhere.orvanta.test/client/update/"});
  EXPECT_FALSE(far->refresh(base::Context::Background()));
  auto f = far->Status();
  EXPECT_EQ(f.state, "error");
  EXPECT_EQ(f.error, "Не удалось связаться с сайтом обновлений. Попробуем ещё раз позже.");
}

// A long test that begins during the check cancels it: that is no failure of the mirrors for the user to read.
TEST_F(CheckTest, ACheckThatALongTestCancelledIsNoConnectionError) {
  auto u = make({"https://hang.orvanta.test/client/update/"});
  u->Bind(Env{.Quiet = [] { return true; }, .Paths = [this] { return std::vector<doctor::updcore::Path>{direct}; }});
  EXPECT_FALSE(u->refresh(base::Context::Background()));
  auto s = u->Status();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.error, "");
}

// An installation that begins while a check asks the mirrors: the check, which found nothing newer, neither forgets
// the version being installed nor deletes its installer.
TEST_F(CheckTest, ACheckLeavesAloneAnInstallationThatBeganMeanwhile) {
  Job j = job("0.5.0");
  std::string offered = fmt::format(R"({{"version":"0.5.0","sha256":"{}","size":{},"path":"{}","rollout":100}})",
                                    j.sha256, j.size, j.installer);
  std::string saved = ManifestText(1, "2090-01-01T00:00:00Z", offered);
  ASSERT_TRUE(store->SaveManifest(saved, signer.sign(saved), *doctor::updcore::ParseClientManifest(saved)));
  std::string nothing = ManifestText(2, "2090-01-01T00:00:00Z",
                                     fmt::format(R"({{"version":"0.4.8","sha256":"{}","size":1,"path":"{}"}})",
                                                 std::string(64, 'a'), doctor::updcore::ClientFileName("0.4.8")));
  serve(kBase1, "manifest.json.sig", signer.sign(nothing));
  std::string path = "/client/update/manifest.json";
  ASSERT_TRUE(labctl::Script(json::Object{
      {"host", "mirror1.orvanta.test"}, {"path", path}, {"bodyBase64", text::Base64(nothing)}, {"delayMs", 1500}}));

  Timing t;
  t.startMin = t.startMax = 1h;  // no check of the loop's own
  t.manualDelay = 1h;            // the runner does not start before the stop
  auto u = make({kBase1}, t);
  auto ctx = base::Context::Background().WithCancel();
  std::jthread run([&] { u->Run(ctx); });
  for (int i = 0; i < 30000 && u->stateWord() != "ready"; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(u->stateWord(), "ready");

  std::jthread check([&] { u->refresh(ctx); });
  for (int i = 0; i < 30000; ++i) {
    auto asked = labctl::Requests("mirror1.orvanta.test", path);
    if (asked && !asked->empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  ipc::UpdateStatus s;
  ASSERT_FALSE(u->Apply(1, true, &s));
  check.join();
  s = u->Status();
  EXPECT_EQ(s.state, "installing");
  EXPECT_EQ(s.version, "0.5.0");
  EXPECT_TRUE(files::Exists(files::Join(dir, j.installer)));
  ctx.Cancel();
}

}  // namespace
}  // namespace clientup
