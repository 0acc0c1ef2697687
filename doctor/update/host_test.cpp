// The doctor host against the lab's mirrors: a published build is downloaded and makes the next report, a build that
// fails falls back to the installed doctor and is skipped afterwards, and an older manifest is refused, also by a
// host started afresh over the same folder; and a long test cancelled before it began.
#include "doctor/update/host.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "base/crypto/hash.hpp"
#include "base/text/encoding.hpp"
#include "doctor/updcore/signer_test.hpp"
#include "lab/control/control.hpp"
#include "lab/testing/scratch.hpp"
#include "lab/testing/testing.hpp"
#include "net/dns/client.hpp"
#include "os/files/files.hpp"

namespace doctor::update {
namespace {

using namespace std::chrono_literals;

constexpr char kBase[] = "https://mirror1.orvanta.test/client/doctor/";
constexpr uint64_t kMaxDownload = 64 << 20;  // what a manifest entry may name

// The installed doctor, in the process.
class installed final : public Runner {
 public:
  std::mutex mu;
  int runs = 0, fixes = 0;

  Result<std::vector<ipc::FixResult>> Fix(const base::Context&, const ipc::Report&,
                                          const std::vector<std::string>& actions, const std::string&) override {
    std::lock_guard lock(mu);
    ++fixes;
    return std::vector<ipc::FixResult>{{.action = actions.at(0), .ok = true, .message = "установленная"}};
  }
  Result<ipc::Report> Run(const base::Context&, const Options&) override {
    std::lock_guard lock(mu);
    ++runs;
    return ipc::Report{.id = "r-1", .summary = "установленная"};
  }
  Status Undo(const base::Context&, const std::string&, const std::string&) override { return base::Ok(); }
};

void serve(std::string_view file, std::string_view body) {
  std::string path = "/client/doctor/" + std::string(file);
  ASSERT_TRUE(labctl::Script(
      json::Object{{"host", "mirror1.orvanta.test"}, {"path", path}, {"bodyBase64", text::Base64(body)}}));
}

// A program beside the tests, by its name without the Windows ending.
std::string programBeside(std::string_view name) {
  std::string dir = files::ModuleDir().value();
  for (std::string file : {std::string(name) + ".exe", std::string(name)}) {
    auto bytes = files::ReadFile(files::Join(dir, file), 64 << 20);
    if (bytes) return *bytes;
  }
  return "";
}

std::string fakeDoctor() { return programBeside("orv-fake-doctor"); }

class HostTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
    build_ = fakeDoctor();
    ASSERT_FALSE(build_.empty());
  }

  std::shared_ptr<Host> newHost() {
    auto h = Host::New({.dir = dir(),
                        .builtin = installed_,
                        .keys = {text::Base64(
                            std::string_view(reinterpret_cast<const char*>(signer_.key.data()), signer_.key.size()))},
                        .mirrors = {kBase},
                        .version = "0.4.8"});
    h->rootCAs = labctl::CaPem();
    h->t.mirrorStagger = 0s;
    h->SetPaths([this] { return std::vector<updcore::Path>{{"direct", dialer_.AsDialFunc()}}; });
    return h;
  }
  std::string dir() const {
    return files::Join(files::Join(files::Join(scratch_.path(), "ProgramData"), "OrvantaVPN"), "doctor");
  }
  // A signed manifest of that number offering build 2 of the scripted doctor (or of the program given).
  void publish(int64_t seq, std::optional<std::string> program = std::nullopt) {
    if (program) build_ = std::move(*program);
    std::string raw =
        fmt::format(R"({{"kind":"doctor","seq":{},"notAfter":"2090-01-01T00:00:00Z","entries":[{{"proto":1,"build":2,)"
                    R"("sha256":"{}","size":{},"path":"kvelo-doctor-2.exe"}}]}})",
                    seq, text::Hex(crypto::Sha256(crypto::AsBytes(build_))), build_.size());
    serve("manifest.json", raw);
    serve("manifest.json.sig", signer_.sign(raw));
    serve("kvelo-doctor-2.exe", build_);
  }
  Result<ipc::Report> run(Host& h) { return h.Run(base::Context::Background().WithTimeout(60s), Options{}); }
  static const ipc::Check* check(const ipc::Report& r, std::string_view id) {
    for (const auto& c : r.checks)
      if (c.id == id) return &c;
    return nullptr;
  }

  dns::Client resolver_{{.servers = {"1.1.1.1"}}};
  net::Dialer dialer_{{.lookup = resolver_.AsLookup()}};
  updcore::testkeys::Signer signer_;
  labtest::Scratch scratch_{"orv-host-"};
  std::shared_ptr<installed> installed_ = std::make_shared<installed>();
  std::string build_;
};

TEST_F(HostTest, APublishedBuildIsDownloadedAndMakesTheNextReport) {
  publish(5);
  auto h = newHost();
  h->extraEnv = {"FAKE_DOCTOR=hello 1 2|job|report downloaded"};
  auto r = run(*h);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->summary, "downloaded");
  ASSERT_TRUE(r->doctor);
  EXPECT_EQ(r->doctor->build, 2);
  EXPECT_EQ(r->doctor->source, "downloaded");
  auto row = check(*r, "doctor.update");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ok, true);
  EXPECT_EQ(row->detail, "Сайты обновлений отвечают: mirror1.orvanta.test.");
  EXPECT_EQ(installed_->runs, 0);
  // The build that made the last report is no news.
  EXPECT_EQ(h->RetryAfter(base::Context::Background().WithTimeout(30s)), 0);
}

// The doctor program itself, built as a release builds it with the product's doctorBuild raised to 2 (what an
// operator publishes as an update of the doctor): downloaded, started, its hello accepted, and its report the run's.
TEST_F(HostTest, ADoctorReleasedWithTheNextBuildIsDownloadedAndMakesTheReport) {
  auto path =
      files::Join(files::ModuleDir().value(), labtest::UnderWine() ? "kvelo-doctor-next.exe" : "kvelo-doctor-next");
  auto size = files::Stat(path);
  ASSERT_TRUE(size) << "kvelo-doctor-next is not built beside the tests";
  if (size->size > kMaxDownload) GTEST_SKIP() << "this build's doctor is larger than a manifest may name (64 MiB)";
  std::string next = programBeside("kvelo-doctor-next");
  ASSERT_FALSE(next.empty());
  publish(5, next);
  auto h = newHost();
  auto r = h->Run(base::Context::Background().WithTimeout(240s), Options{});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->doctor);
  EXPECT_EQ(r->doctor->build, 2);
  EXPECT_EQ(r->doctor->source, "downloaded");
  EXPECT_EQ(r->doctor->fallback, "");
  EXPECT_FALSE(check(*r, "doctor.fallback"));
  EXPECT_FALSE(r->summary.empty());
  EXPECT_EQ(installed_->runs, 0) << "the installed doctor made the report";
}

TEST_F(HostTest, AFailingBuildFallsBackAndIsSkippedAfterwards) {
  publish(5);
  auto h = newHost();
  h->extraEnv = {"FAKE_DOCTOR=hello 1 2|job|exit 3"};
  auto r = run(*h);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->summary, "установленная");
  EXPECT_EQ(r->doctor->build, 1);
  EXPECT_EQ(r->doctor->source, "builtin");
  EXPECT_EQ(r->doctor->fallback, "crashed");
  auto row = check(*r, "doctor.fallback");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ok, false);
  EXPECT_EQ(row->detail, "Обновлённая версия не сработала (завершилась с ошибкой), проверку сделала установленная.");
  EXPECT_TRUE(failedNow(h->st().core().State(), 2, base::WallTime::clock::now()));
  // Blocked by its failure: the next run goes straight to the installed doctor, with no fallback to report.
  auto again = run(*h);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->doctor->fallback, "");
  EXPECT_FALSE(check(*again, "doctor.fallback"));
  EXPECT_EQ(installed_->runs, 2);
  // A repair whose build never got the job runs in the installed doctor; here the build is not even chosen.
  auto fixed = h->Fix(base::Context::Background().WithTimeout(30s), *again, {"proxy.clear"}, dir());
  ASSERT_TRUE(fixed);
  EXPECT_EQ(installed_->fixes, 1);
}

// A downloaded build's long test whose section measures to its budget without a word is given the long test's quiet
// time and makes the report; a normal run as quiet is still taken for hung.
TEST_F(HostTest, ALongSectionThatRunsToItsBudgetIsNotTakenForAHang) {
  publish(5);
  auto h = newHost();
  // The times scaled down: the usual quiet time, a section's budget, and the long test's quiet time.
  h->t.proc.silence = 300ms;
  h->t.longSilence = 30s;
  h->extraEnv = {"FAKE_DOCTOR=hello 1 2|job|quiet 1500|report downloaded"};
  Options longTest;
  longTest.Long = true;
  auto r = h->Run(base::Context::Background().WithTimeout(60s), longTest);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->doctor);
  EXPECT_EQ(r->doctor->source, "downloaded");
  EXPECT_EQ(r->doctor->fallback, "");
  EXPECT_EQ(installed_->runs, 0);
  EXPECT_FALSE(failedNow(h->st().core().State(), 2, base::WallTime::clock::now()));

  auto plain = run(*h);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->doctor->fallback, "hung");
}

// Builds 4 and 3 fail in turn and stay blocked on disk; build 2 is fetched once and kept, not fetched and pruned
// again at every attempt.
TEST_F(HostTest, ABuildBehindTwoBlockedOnesIsDownloadedOnce) {
  std::string hash = text::Hex(crypto::Sha256(crypto::AsBytes(build_)));
  std::string entries;
  for (int b : {2, 3, 4}) {
    if (!entries.empty()) entries += ",";
    entries += fmt::format(R"({{"proto":1,"build":{},"sha256":"{}","size":{},"path":"kvelo-doctor-{}.exe"}})", b, hash,
                           build_.size(), b);
    serve(fmt::format("kvelo-doctor-{}.exe", b), build_);
  }
  std::string raw = R"({"kind":"doctor","seq":5,"notAfter":"2090-01-01T00:00:00Z","entries":[)" + entries + "]}";
  serve("manifest.json", raw);
  serve("manifest.json.sig", signer_.sign(raw));

  auto h = newHost();
  h->extraEnv = {"FAKE_DOCTOR=hello 1 2|job|exit 3"};
  for (int i = 0; i < 4; ++i) {
    auto r = run(*h);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->doctor->source, "builtin");
  }
  for (int b : {2, 3, 4}) {
    auto got = labctl::Requests("mirror1.orvanta.test", fmt::format("/client/doctor/kvelo-doctor-{}.exe", b));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1u) << "build " << b;
    EXPECT_TRUE(failedNow(h->st().core().State(), b, base::WallTime::clock::now())) << "build " << b;
  }
}

TEST_F(HostTest, AnOlderManifestIsRefusedAlsoAfterARestart) {
  publish(7);
  {
    auto h = newHost();
    auto a = h->refresh(base::Context::Background(), h->t.background, false);
    EXPECT_TRUE(a.ManifestOK);
    publish(6);
    a = h->refresh(base::Context::Background(), h->t.after, false);
    EXPECT_FALSE(a.ManifestOK);
    ASSERT_EQ(a.Mirrors.size(), 1u);
    EXPECT_EQ(a.Mirrors[0].Stage, "stale");
  }
  publish(6);
  auto restarted = newHost();
  auto a = restarted->refresh(base::Context::Background(), restarted->t.after, false);
  EXPECT_FALSE(a.ManifestOK);
  ASSERT_EQ(a.Mirrors.size(), 1u);
  EXPECT_EQ(a.Mirrors[0].Stage, "stale");
}

// A long test that is cancelled while the host looks for a newer build: its first step names the typical length,
// and the answer is the report of a test stopped before any measurement, not an error.
TEST(HostLong, ACancelledLongTestGivesItsOwnReport) {
  struct refusing final : Runner {
    Result<std::vector<ipc::FixResult>> Fix(const base::Context&, const ipc::Report&, const std::vector<std::string>&,
                                            const std::string&) override {
      return base::Fail("не нужно");
    }
    Result<ipc::Report> Run(const base::Context&, const Options&) override {
      return base::Fail("проверку отменили", base::errc::kCanceled);
    }
    Status Undo(const base::Context&, const std::string&, const std::string&) override { return base::Ok(); }
  };
  labtest::Scratch scratch{"orv-host-long-"};
  updcore::testkeys::Signer signer;
  auto h = Host::New(
      {.dir = files::Join(scratch.path(), "doctor"),
       .builtin = std::make_shared<refusing>(),
       .keys = {text::Base64(std::string_view(reinterpret_cast<const char*>(signer.key.data()), signer.key.size()))},
       .mirrors = {kBase},
       .version = "0.4.8"});
  h->SetPaths([] { return std::vector<updcore::Path>{}; });
  auto ctx = base::Context::Background().WithCancel();
  std::vector<svcproto::LongStep> steps;
  Options o;
  o.Long = true;
  o.LongStep = [&](const svcproto::LongStep& s) {
    steps.push_back(s);
    ctx.Cancel();
  };
  auto r = h->Run(ctx, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->summary, "Проверку остановили раньше, чем успели что-то замерить.");
  ASSERT_TRUE(r->longReport);
  EXPECT_EQ(r->longReport->status, "canceled");
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps[0].current, "Обновляем проверку");
  EXPECT_EQ(steps[0].leftSec, 705);
  EXPECT_EQ(steps[0].total, 0);

  // A normal run cancelled the same way is an error.
  auto plainCtx = base::Context::Background().WithCancel();
  plainCtx.Cancel();
  EXPECT_FALSE(h->Run(plainCtx, Options{}));
}

TEST(HostTexts, MirrorsDetailLabelsPathsOnlyWhenThereAreTwo) {
  std::vector<updcore::MirrorResult> one = {{"a.example", "direct", "dns"}, {"a.example", "direct", "dns"}};
  EXPECT_EQ(mirrorsDetail(one), "a.example: " + updcore::StageText("dns"));
  std::vector<updcore::MirrorResult> two = {{"b.example", "tunnel", "tcp"}, {"a.example", "direct", "cert"}};
  EXPECT_EQ(mirrorsDetail(two), "a.example напрямую: " + updcore::StageText("cert") +
                                    "; b.example через VPN: " + updcore::StageText("tcp"));
}

TEST(HostTexts, TheUpdateFindingNamesTheLikelyCause) {
  ipc::Report withProxy;
  withProxy.findings.push_back(ipc::Finding{
      .id = "proxy", .fix = ipc::FixRef{.action = "proxy.clear", .title = "Снять прокси", .risky = false}});
  struct Case {
    std::vector<updcore::MirrorResult> results;
    const ipc::Report* report;
    std::string severity, offer;
  };
  ipc::Report plain;
  std::vector<Case> cases = {
      {{{"a", "direct", "clock"}}, &plain, "warn", "time.sync"},
      {{{"a", "direct", "hosts"}}, &plain, "warn", "hosts.restore"},
      {{{"a", "direct", "tcp"}}, &withProxy, "warn", "proxy.clear"},
      {{{"a", "direct", "cert"}}, &plain, "info", ""},
      {{{"a", "direct", "tcp"}}, &plain, "info", ""},
  };
  for (const auto& c : cases) {
    auto f = updateFinding(*c.report, c.results);
    EXPECT_EQ(f.severity, c.severity) << c.results[0].Stage;
    EXPECT_EQ(f.fix ? f.fix->action : "", c.offer) << c.results[0].Stage;
  }
  EXPECT_EQ(updateFinding(withProxy, {{"a", "direct", "tcp"}}).fix->title, "Снять прокси");
  EXPECT_EQ(updateFinding(plain, {{"a", "direct", "clock"}}).fix->title, "Синхронизировать часы");

  // The finding names the build that made the report: an earlier downloaded one is not the installed one.
  ipc::Report downloaded;
  downloaded.doctor = ipc::DoctorInfo{.build = 7, .source = "downloaded"};
  for (const char* stage : {"tcp", "cert"}) {
    std::string detail = updateFinding(downloaded, {{"a", "direct", stage}}).detail;
    EXPECT_NE(detail.find("Проверка прошла скачанной ранее версией."), std::string::npos) << detail;
    EXPECT_EQ(detail.find("установленной"), std::string::npos) << detail;
    EXPECT_NE(updateFinding(plain, {{"a", "direct", stage}}).detail.find("Проверка прошла установленной версией."),
              std::string::npos);
  }
}

}  // namespace
}  // namespace doctor::update
