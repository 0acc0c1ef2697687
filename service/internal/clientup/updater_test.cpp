// The client updater in the service with the system scripted: its status and small operations, installation
// starts, the booking of outcomes and the settling of a job at start-up, and the automatic-installation decision.
#include "service/internal/clientup/updater.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/record.hpp"
#include "base/text/encoding.hpp"
#include "doctor/updcore/signer_test.hpp"
#include "service/internal/clientup/fakes_test.hpp"

namespace clientup {
namespace {

using namespace std::chrono_literals;
using doctor::updcore::testkeys::ManifestText;
using doctor::updcore::testkeys::Signer;
using testing::InstallFixture;

// Drives the updater against a scripted system and, for the most part, a clock moved by hand, so
// ages such as 90 seconds or a week pass without waiting. The fixture builds updaters over one
// folder and plays the runner's side by writing job and result files into it; the tests then look
// at the status, the files and the attempt counts. Where work goes on in background tasks, a test
// waits for a signal or polls the state before it checks. The last two tables call the decision
// and text functions directly, with no updater.
Timing fastTiming() {
  Timing t;
  t.watchEvery = 1ms;
  t.manualDelay = 0ms;
  t.spawnGrace = 0ms;
  t.repairDelay = 0ms;
  t.windowsDelay = 0ms;
  return t;
}

class UpdaterTest : public ::testing::Test, protected InstallFixture {
 protected:
  // The updater reads the fixture's clock through a reference, so changing now in a test takes
  // effect at once. Only Publish is bound, which leaves the automatic setting on and both quiet
  // and busy false.
  std::shared_ptr<Updater> make(bool asService = true, Timing timing = fastTiming()) {
    auto u = Updater::New({.dir = dir,
                           .version = "0.4.8",
                           .exe = files::Join(installDir, "kvelo-svc.exe"),
                           .asService = asService,
                           .keys = {text::Base64(signer.key), text::Base64(signer.key)},
                           .sys = sys,
                           .now = [this] { return now; },
                           .timing = timing});
    u->Bind(Env{.Publish = [this](const ipc::UpdateStatus& s) {
      // Statuses can be published from the updater's own tasks as well as from the test's thread,
      // hence the lock.
      std::lock_guard lock(mu);
      published.push_back(s);
    }});
    return u;
  }
  // A signed manifest offering the version, saved in the store, with its installer downloaded.
  Job offer(Updater& u, const std::string& version = "0.5.0") {
    // The manifest entry takes its hash, size and path from this job, so it describes the
    // installer the fixture really has.
    Job j = job(version);
    std::string entries = fmt::format(R"({{"version":"{}","sha256":"{}","size":{},"path":"{}","rollout":100}})",
                                      version, j.sha256, j.size, j.installer);
    std::string raw = ManifestText(1, "2090-01-01T00:00:00Z", entries);
    u.store().Keys = {signer.key};
    // The signature covers exactly the text that is saved; reformatting raw between the two uses
    // would break it.
    EXPECT_TRUE(u.store().SaveManifest(raw, signer.sign(raw), *doctor::updcore::ParseClientManifest(raw)));
    return j;
  }
  // ASSERT_TRUE needs a function returning void. A failure ends this helper only, and the calling
  // test goes on.
  void writeJob(const Job& j) { ASSERT_TRUE(store->WriteAtomic(kJobFile, json::Encode(j))); }
  void writeResult(const Result& r) { ASSERT_TRUE(store->WriteAtomic(kResultFile, json::Encode(r))); }

  Signer signer;
  base::WallTime now = base::WallTime(std::chrono::seconds(1'800'000'000));
  std::mutex mu;
  std::vector<ipc::UpdateStatus> published;
};

TEST_F(UpdaterTest, WithoutUpdatesEverythingIsIdle) {
  // The second round runs as a service, so it needs a refused install folder to be unsupported;
  // the first never gets as far as asking.
  sys->installDirOK = false;
  for (bool asService : {false, true}) {
    auto u = make(asService);
    EXPECT_FALSE(u->supported());
    ipc::UpdateStatus s;
    EXPECT_FALSE(u->Check(&s));
    EXPECT_EQ(s.state, "idle");
    // Without support the process is accepted as a window and the system is not asked.
    EXPECT_TRUE(u->IsWindow(4242));
    ipc::UpdateStatus none;
    auto refused = u->Apply(1, true, &none);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, "update_none");
    u->Run(base::Context::Background());  // returns at once
  }
}

TEST_F(UpdaterTest, StatusAndItsSmallOperations) {
  auto u = make();
  // Bind replaces the whole set of callbacks, so from here on the Publish bound by make is gone.
  u->Bind(Env{.Quiet = [] { return true; }});
  ipc::UpdateStatus s;
  auto quiet = u->Check(&s);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->code, "long_running");

  // The cause "disk full" does not reach the caller, who gets the fixed message checked below.
  u->Bind(Env{.SetAuto = [](bool) -> base::Status { return base::Fail("disk full"); }});
  auto unsaved = u->SetAuto(false, &s);
  ASSERT_TRUE(unsaved);
  EXPECT_EQ(unsaved->message, "Настройка не сохранилась. Попробуйте ещё раз.");

  u->NoteWindow(1, true);
  // 89 seconds is under the limit of 90 and the session still counts; one more second makes it 90,
  // and the strict comparison drops it.
  now += 89s;
  EXPECT_EQ(u->shownSessions(), std::vector<uint32_t>{1});
  now += 1s;
  EXPECT_TRUE(u->shownSessions().empty());

  std::string text = json::Encode(u->Status());
  EXPECT_EQ(text.find("required"), std::string::npos);
  // The quotes restrict the search to the whole name, so a longer word containing these letters
  // does not fail the test.
  EXPECT_EQ(text.find("\"got\""), std::string::npos);
}

TEST_F(UpdaterTest, AFinishedJobIsBookedAtStartAndShownUntilAcknowledged) {
  Job j = job();
  j.vpn = {.on = true, .profileId = "p1", .mode = "tun"};
  j.createdAt = 1'800'000'000;
  writeJob(j);
  // The result carries the job's own id, which ties the two files together, and rolledBack
  // accounts for the second sentence of the message expected below.
  writeResult(
      Result{.jobId = j.id, .target = "0.5.0", .from = "0.4.8", .reason = "installer_exit", .rolledBack = true});
  // The updater is created after both files exist, as after a restart, and Startup then finds
  // them.
  auto u = make();
  StartupInfo info = u->Startup();
  EXPECT_TRUE(info.FromJob);
  EXPECT_EQ(info.VPN.profileId, "p1");
  auto st = u->Status();
  ASSERT_TRUE(st.result);
  EXPECT_EQ(st.result->message, "Установка завершилась с ошибкой. Мы вернули прежнюю версию.");
  // Booking removes the job file, so a later start does not settle the same job again.
  EXPECT_FALSE(files::Exists(files::Join(dir, kJobFile)));

  // An id that matches no result changes nothing.
  u->Ack("ffffffffffffffff");
  EXPECT_TRUE(u->Status().result);
  // The clock moves by exactly 168 hours, the default resultMax, and an age equal to the limit is
  // already too old.
  now += 7 * 24h;
  EXPECT_FALSE(u->Status().result);  // too old to show
  // A second updater has nothing in memory, so what it shows must have come from the state file.
  auto again = make();
  again->loadClientState();
  EXPECT_TRUE(again->clientState().result);  // yet still kept
  u->Ack(j.id);
  EXPECT_FALSE(u->clientState().result);
}

TEST_F(UpdaterTest, AKilledRunnerIsSettledAtStart) {
  // The last three fields are expectations: the booked outcome, or which kind of follow-up job is
  // handed out instead.
  struct Case {
    std::string name;
    std::string running;  // the version the restarted service is
    bool fileMissing;
    int attempts;
    bool ok;
    bool repair;
    bool rollbackOnly;
  };
  std::vector<Case> cases = {
      {"new version, files whole", "0.5.0", false, 0, true, false, false},
      {"new version, a file missing: repair", "0.5.0", true, 1, false, true, false},
      {"new version, a file missing after two attempts: roll back only", "0.5.0", true, 2, false, false, true},
      {"old version: the backup is put back", "0.4.8", false, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folders, so files and failure counts from one cannot affect the next.
    InstallFixture f;
    Job j = f.job();
    // The backup must be taken before the installer runs, while the folder still holds the 0.4.8
    // files.
    ASSERT_TRUE(
        backupFiles(f.installDir, files::Join(files::Join(f.dir, "backup"), j.id), files::Join(f.dir, "backup")));
    // The installer puts the new files in place and no result is written, which is what a runner
    // killed halfway leaves behind.
    f.goodInstaller("0.5.0")(base::Context::Background());
    if (c.fileMissing) {
      ASSERT_TRUE(files::RemoveFile(files::Join(f.installDir, "OrvantaVPN.exe")));
    }
    // This text differs from the one in the backup, so the check at the end can tell whether the
    // running program was overwritten.
    if (c.running == "0.4.8") f.write("kvelo-svc.exe", "service 0.4.8-but-new-files");
    // The count selects the follow-up: with a file missing, one attempt still allows a repair,
    // while two leave only the rollback.
    for (int i = 0; i < c.attempts; ++i) f.store->MarkFailed("0.5.0", "started");
    ASSERT_TRUE(f.store->WriteAtomic(kJobFile, json::Encode(j)));

    auto u = Updater::New({.dir = f.dir,
                           .version = c.running,
                           .exe = files::Join(f.installDir, "kvelo-svc.exe"),
                           .asService = true,
                           .keys = {text::Base64(signer.key), text::Base64(signer.key)},
                           .sys = f.sys,
                           .now = [] { return base::WallTime(std::chrono::seconds(1'800'000'100)); },
                           .timing = fastTiming()});
    StartupInfo info = u->Startup();
    EXPECT_TRUE(info.FromJob);
    auto repair = u->takeRepair();
    // Both a repair and a rollback come out of takeRepair; the flags below tell them apart.
    EXPECT_EQ(repair.has_value(), c.repair || c.rollbackOnly);
    if (repair) {
      EXPECT_EQ(repair->repair, c.repair);
      EXPECT_EQ(repair->rollbackOnly, c.rollbackOnly);
      EXPECT_FALSE(info.VPN.on);
      // The job is not over while its follow-up is pending, and setState does not replace this
      // state.
      EXPECT_EQ(u->stateWord(), "installing");
      // No outcome is expected in the status yet, so the checks below do not apply.
      continue;
    }
    auto st = u->Status();
    ASSERT_TRUE(st.result);
    EXPECT_EQ(st.result->ok, c.ok);
    if (c.ok) {
      // A new version found whole is registered once, although its runner never reported.
      EXPECT_EQ(f.sys->count("register"), 1);
    }
    if (c.running == "0.4.8") {
      // The window program was replaced by the installer, so the old text can only have come from
      // the backup.
      EXPECT_EQ(*files::ReadFile(files::Join(f.installDir, "OrvantaVPN.exe"), 100), "window 0.4.8");
      // The running program itself is left alone.
      EXPECT_EQ(*files::ReadFile(files::Join(f.installDir, "kvelo-svc.exe"), 100), "service 0.4.8-but-new-files");
    }
  }
}

TEST_F(UpdaterTest, InstallationStarts) {
  auto u = make();
  Job j = offer(*u);
  // Apply returns before the runner is started, so the test needs a signal to know when that has
  // happened.
  base::Signal spawned;
  sys->spawn = [&](const std::string&, const std::string&, const std::string&) -> base::Result<std::function<int()>> {
    sys->runnerAlive = true;
    spawned.Fire();
    return std::function<int()>([] { return 0; });
  };

  // A runner that is still alive blocks a new start before a job file is written, so the running
  // job's file would not be replaced.
  sys->runnerAlive = true;
  ipc::UpdateStatus s;
  auto busy = u->Apply(1, true, &s);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->message, "Прошлая установка ещё заканчивается. Попробуйте через минуту.");
  EXPECT_FALSE(files::Exists(files::Join(dir, kJobFile)));

  sys->runnerAlive = false;
  u->Bind(Env{.Busy = [] { return true; }});
  auto diag = u->Apply(1, true, &s);
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->code, "update_busy");

  // With nothing bound, isBusy falls back to false and no longer stands in the way.
  u->Bind(Env{});
  store->MarkFailed("0.5.0", "started");
  store->MarkFailed("0.5.0", "installer_exit");
  // The first argument marks an automatic start, which is refused once the version has two
  // failures.
  auto twice = u->start(false, 0, false);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->code, "update_none");

  // By hand a version that failed twice may still be installed; a second request starts nothing new.
  EXPECT_FALSE(u->Apply(1, true, &s));
  EXPECT_EQ(s.state, "installing");
  // The repeated request succeeds without a second runner; the count of 3 below would otherwise be
  // 4.
  EXPECT_FALSE(u->Apply(1, true, &s));
  ASSERT_TRUE(spawned.WaitFor(30s));
  auto job = ReadJob(files::Join(dir, kJobFile));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->target, "0.5.0");
  EXPECT_TRUE(job->manual);
  // Two failures marked above plus this start make three: an attempt is counted when it begins,
  // not when it ends.
  EXPECT_EQ(u->attemptsOf("0.5.0").first, 3);

  // The runner's result ends the watch and is booked.
  writeResult(Result{.jobId = job->id, .ok = true, .target = "0.5.0", .from = "0.4.8"});
  // The result has to be on disk before the runner is reported gone, or the watch could take the
  // job for an interrupted one.
  sys->runnerAlive = false;
  // Booked once the job file is gone.
  for (int i = 0; i < 30000 && files::Exists(files::Join(dir, kJobFile)); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(u->stateWord(), "idle");
  auto booked = u->Status();
  ASSERT_TRUE(booked.result);
  EXPECT_TRUE(booked.result->ok);
  // Success wipes the count, taking it from 3 to 0.
  EXPECT_EQ(u->attemptsOf("0.5.0").first, 0);
  // The tasks use the local signal through the spawn callback, so they must end before it is
  // destroyed.
  u->Drain();
}

// The runner writes its result and then ends; ending between the watch's two looks, it still counts by its result.
TEST_F(UpdaterTest, ARunnerEndingRightAfterItsResultIsNoInterruption) {
  auto u = make();
  offer(*u);
  sys->spawn = [](const std::string&, const std::string&, const std::string&) -> base::Result<std::function<int()>> {
    return std::function<int()>([] { return 0; });
  };
  // Asked once the look for a result found none: the runner finishes right then.
  sys->alive = [&] {
    // The result appears inside the liveness question itself, after the watch has already looked
    // for one. The watch must therefore look again once it hears that the runner is gone.
    if (auto job = ReadJob(files::Join(dir, kJobFile))) {
      writeResult(Result{.jobId = job->id, .ok = true, .target = "0.5.0", .from = "0.4.8"});
    }
    return false;
  };
  ipc::UpdateStatus s;
  ASSERT_FALSE(u->Apply(1, true, &s));
  // Leaves the loop early on success; otherwise it gives up after 30000 sleeps of at least 1 ms,
  // so no less than 30 seconds.
  for (int i = 0; i < 30000 && u->stateWord() == "installing"; ++i) std::this_thread::sleep_for(1ms);
  auto booked = u->Status();
  ASSERT_TRUE(booked.result);
  EXPECT_TRUE(booked.result->ok) << booked.result->message;
  u->Drain();
}

// The runner stops the service before it can end: the updater's end must not wait for the runner's process, or the
// service hangs in its stop until the runner gives up on it.
TEST_F(UpdaterTest, TheEndDoesNotWaitForTheRunnersExit) {
  // The run's sweep of old temporary files runs beside the installation's writes, and it judges a file's age by the
  // updater's clock: that clock must be the files' own, or a file just made looks weeks old and is swept away.
  now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto u = make();
  offer(*u);
  // Shared ownership, because the function waiting for the runner may still be using the signal
  // after the test body has ended.
  auto runnerEnds = std::make_shared<base::Signal>();
  base::Signal spawned;
  sys->spawn = [&](const std::string&, const std::string&, const std::string&) -> base::Result<std::function<int()>> {
    sys->runnerAlive = true;
    spawned.Fire();
    return std::function<int()>([runnerEnds] {
      // Twice the 30 seconds allowed for Run below: if Run waited for the runner's exit, that
      // check would time out first.
      runnerEnds->WaitFor(60s);
      return 0;
    });
  };
  auto ctx = base::Context::Background().WithCancel();
  base::Signal ran;
  // The thread is declared after the context and the signal it uses, so it is joined before they
  // are destroyed.
  std::jthread run([&] {
    u->Run(ctx);
    ran.Fire();
  });
  ipc::UpdateStatus s;
  EXPECT_FALSE(u->Apply(1, true, &s)) << s.state;
  // This and the check above do not end the test on failure: the context must still be cancelled,
  // or joining the thread would hang.
  EXPECT_TRUE(spawned.WaitFor(30s));
  ctx.Cancel();
  EXPECT_TRUE(ran.WaitFor(30s));
  // Releases the function still waiting for the runner, so it need not sit out its 60 seconds.
  runnerEnds->Fire();
}

// A manual installation whose delay is cut short by the service's stop starts no runner, writes no job and counts
// as no attempt: after two such stops the installer is still ready, and the version may still install by itself.
TEST_F(UpdaterTest, AManualInstallationDoesNotStartDuringAStop) {
  Timing t = fastTiming();
  // Long enough for the cancellation below to arrive during the delay, before a runner is started.
  t.manualDelay = 30s;
  // Atomic, because the spawn callback would run on one of the updater's tasks while the test
  // reads the count.
  std::atomic<int> spawned = 0;
  sys->spawn = [&](const std::string&, const std::string&, const std::string&) -> base::Result<std::function<int()>> {
    ++spawned;
    return std::function<int()>([] { return 0; });
  };
  // Two rounds, because two counted attempts are what would bar the version from installing by
  // itself.
  for (int stop = 1; stop <= 2; ++stop) {
    // A new updater over the same folder stands for the restarted service; what the first stop
    // left on disk carries over.
    auto u = make(true, t);
    offer(*u);
    auto ctx = base::Context::Background().WithCancel();
    base::Signal ran;
    std::jthread run([&] {
      u->Run(ctx);
      ran.Fire();
    });
    // Run has to find the saved offer first; until the state is "ready" there is nothing for Apply
    // to install.
    for (int i = 0; i < 30000 && u->stateWord() != "ready"; ++i) std::this_thread::sleep_for(1ms);
    ipc::UpdateStatus s;
    ASSERT_FALSE(u->Apply(1, true, &s));
    EXPECT_EQ(s.state, "installing");
    ctx.Cancel();
    EXPECT_TRUE(ran.WaitFor(30s));
    // The checks come after the tasks have ended, so a late start could not slip past them.
    u->Drain();
    EXPECT_EQ(spawned, 0);
    EXPECT_FALSE(files::Exists(files::Join(dir, kJobFile)));
    EXPECT_EQ(u->stateWord(), "ready");
    // The store has no entry at all for the version, which is stronger than a count of zero.
    EXPECT_EQ(store->State().failed.count("0.5.0"), 0u) << "after stop " << stop;
  }
}

TEST(AutoDecision, Table) {
  // With these values the decision is to install. Each case edits a copy, so a refusal comes from
  // what that case changed.
  AutoInputs base{.autoOn = true, .readyFor = 1h};
  struct Case {
    std::string name;
    std::function<void(AutoInputs&)> edit;
    bool install;
    std::string why;
  };
  std::vector<Case> cases = {
      {"VPN off, nothing shown", [](AutoInputs&) {}, true, ""},
      {"setting off", [](AutoInputs& i) { i.autoOn = false; }, false, "настройка выключена"},
      {"busy", [](AutoInputs& i) { i.busy = true; }, false, "идёт проверка или починка"},
      {"just started", [](AutoInputs& i) { i.justStarted = true; }, false, "служба только запустилась"},
      {"failed twice",
       [](AutoInputs& i) {
         i.fails = 2;
         // After two failures the time since the last one no longer matters, not even two days.
         i.sinceFail = 48h;
       },
       false, "версия не поставилась дважды"},
      {"failed 5:59 ago",
       [](AutoInputs& i) {
         i.fails = 1;
         // One minute short of the six-hour pause; the next case, at exactly six hours, is
         // allowed, so the limit is inclusive.
         i.sinceFail = 5h + 59min;
       },
       false, "недавно не поставилась"},
      {"failed 6 h ago",
       [](AutoInputs& i) {
         i.fails = 1;
         i.sinceFail = 6h;
       },
       true, ""},
      {"ready 119 s", [](AutoInputs& i) { i.readyFor = 119s; }, false, "готова слишком недавно"},
      {"ready 120 s", [](AutoInputs& i) { i.readyFor = 120s; }, true, ""},
      {"window shown", [](AutoInputs& i) { i.windowShown = true; }, false, "окно на экране"},
      {"VPN on, a day", [](AutoInputs& i) { i.vpnOn = true; }, false, "VPN включён"},
      {"VPN on, a week, idle unknown",
       [](AutoInputs& i) {
         i.vpnOn = true;
         // With the VPN on, an hour of readiness is not enough. After a week the decision turns on
         // how long the computer has been idle.
         i.readyFor = 7 * 24h;
       },
       false, "VPN включён, простой неизвестен"},
      {"VPN on, a week, 29 min idle",
       [](AutoInputs& i) {
         i.vpnOn = true;
         i.readyFor = 7 * 24h;
         i.idleKnown = true;
         // Just under the half hour required; the next case reaches it exactly and installs.
         i.idle = 29min;
       },
       false, "VPN включён, человек за компьютером"},
      {"VPN on, a week, 30 min idle, window shown",
       [](AutoInputs& i) {
         i.vpnOn = true;
         i.readyFor = 7 * 24h;
         i.idleKnown = true;
         i.idle = 30min;
         // Here a shown window does not prevent the installation, unlike with the VPN off: thirty
         // idle minutes outweigh it.
         i.windowShown = true;
       },
       true, ""},
  };
  for (const Case& c : cases) {
    AutoInputs in = base;
    c.edit(in);
    AutoDecision d = decideAuto(in);
    EXPECT_EQ(d.install, c.install) << c.name;
    // The reason is compared too, so a case refused on other grounds than intended fails.
    EXPECT_EQ(d.why, c.why) << c.name;
  }
}

TEST(UserTexts, FailedChecksAndOutcomes) {
  using doctor::updcore::MirrorResult;
  // A wrong clock can also make certificates look invalid, so one "clock" result decides the text
  // even beside a "cert" one.
  EXPECT_EQ(checkFailedText({{"a", "direct", "cert"}, {"b", "direct", "clock"}}),
            "На компьютере, похоже, сбиты часы, поэтому сайт обновлений не открывается.");
  EXPECT_EQ(checkFailedText({{"a", "direct", "stale"}, {"b", "direct", "bad"}}),
            "Сайт обновлений ответил не тем, чем нужно. Попробуем ещё раз позже.");
  // One mirror answered and the other could not be reached; the text speaks of the failed
  // connection.
  EXPECT_EQ(checkFailedText({{"a", "direct", "notfound"}, {"b", "direct", "dial"}}),
            "Не удалось связаться с сайтом обновлений. Попробуем ещё раз позже.");
  // Each entry reads as mirror, route in brackets and stage, and the entries are joined by
  // semicolons in their given order.
  EXPECT_EQ(resultsText({{"a", "direct", "dial"}, {"b", "tunnel", "sig"}}), "a (direct): dial; b (tunnel): sig");

  EXPECT_EQ(resultMessage(Result{.ok = true}, true), "");
  EXPECT_EQ(resultMessage(Result{.reason = "wrong_version"}, false),
            "Новая версия не запустилась. Мы вернули прежнюю.");
  // A reason with no text of its own gets the general message.
  EXPECT_EQ(resultMessage(Result{.reason = "something"}, false), "Не удалось обновить. Мы вернули прежнюю версию.");
  // An outcome that restored nothing never says that it did.
  EXPECT_EQ(resultMessage(Result{.reason = "incomplete", .rollbackFailed = true}, false),
            "Не всё удалось вернуть. Попробуем ещё раз при следующем запуске. Если VPN не заработает, установите "
            "Orvanta VPN заново с сайта.");
}

}  // namespace
}  // namespace clientup
