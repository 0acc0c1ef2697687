/*
 * Exercises the service core from outside, through its public lifecycle and its request handler,
 * with small fakes passed in as capabilities. Tests build a core from testDeps, replacing just the
 * field under study, then start it, stop it, fire a host hook or send a request through call. What
 * the core did is read back from recorded events, replies, captured log lines or counters. Fakes
 * that the core reaches by pointer or reference are declared before it, so they outlive it. The
 * log sink is process-wide, so a test that installs one removes it again before reading the lines.
 */
#include "service/internal/app/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "service/internal/app/fixtures_test.hpp"
#include "service/internal/killswitch/killswitch.hpp"

namespace app {
namespace {

// The smallest set these tests need: New refuses an empty DataDir and a missing Protect or
// Unprotect. Protect returns its input unchanged and Unprotect is a copy of it, so a round trip
// gives back the same bytes.
Deps testDeps() {
  Deps d;
  d.Version = "0.4.8";
  d.OS = "windows";
  d.DeviceName = "ДОМ-ПК";
  d.DataDir = "/nonexistent";
  d.TUNSupported = true;
  d.Protect = [](std::string_view b) { return base::Result<std::string>(std::string(b)); };
  d.Unprotect = d.Protect;
  // Gives at most three lines: 5 asked gives 3, 2 gives 2. A negative n would turn into a huge
  // size_t, so a request for -1 must be refused before it gets here.
  d.LogTail = [](long n) { return std::vector<std::string>(static_cast<size_t>(std::min(n, 3L)), "line"); };
  return d;
}

// Sends one request as the control channel would. Empty params become a default Raw instead of
// being parsed, and the default null caller stands for a call from inside the service, which holds
// the manage right.
ipcsrv::Reply call(Service& s, std::string_view method, std::string_view params = "",
                   const peer::Info* caller = nullptr) {
  json::Raw raw = params.empty() ? json::Raw() : json::Raw::From(params).value();
  return s.Handle(base::Context::Background(), caller, method, raw);
}

TEST(Service, NewRefusesWithoutDataDirOrProtection) {
  Deps d = testDeps();
  d.DataDir.clear();
  EXPECT_EQ(Service::New(nullptr, d).error().Message(), "app: не задан каталог данных");
  // Starts from fresh capabilities, since the cleared DataDir would otherwise be reported again in
  // place of the missing Unprotect.
  d = testDeps();
  d.Unprotect = nullptr;
  EXPECT_EQ(Service::New(nullptr, d).error().Message(), "app: не заданы Protect/Unprotect");
}

TEST(Service, StartPublishesTheFirstStatus) {
  Recorder rec;
  auto s = Service::New(&rec, testDeps()).value();
  ASSERT_TRUE(s->Start());
  auto events = rec.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "status");
  // Compared as whole text, so a new field or a changed key order in the status record fails here
  // too.
  EXPECT_EQ(events[0].second, R"({"state":"disconnected","mode":"tun","killSwitch":{"enabled":false,)"
                              R"("active":false},"loggedIn":false,"rxBytes":0,"txBytes":0,"route":"normal"})");
}

// A background task that keeps the stop waiting past its limit.
class stuckUpdater final : public DoctorUpdater {
 public:
  void Background(const base::Context&) override {
    running.Fire();
    // Ignores its context on purpose: the stop cancels that context, and a task that obeyed it
    // would end within the limit.
    release.Wait();
  }
  int64_t RetryAfter(const base::Context&) override { return 0; }
  base::Signal running, release;
};

// The stop gives up waiting after its limit; the worker still running then keeps the core until it ends, and
// destroys it then.
TEST(Service, AStopWorkerPastTheLimitKeepsTheCoreUntilItEnds) {
  Recorder rec;
  auto updater = std::make_shared<stuckUpdater>();
  // Watches the core's lifetime from outside: the core's Deps share ownership of the updater, so
  // this expires only once both the core and the test have let go of it.
  std::weak_ptr<stuckUpdater> held = updater;
  Deps d = testDeps();
  d.DoctorUpdate = updater;
  d.Timing.ShutdownMax = std::chrono::milliseconds(200);
  auto s = Service::New(&rec, std::move(d)).value();
  ASSERT_TRUE(s->Start());
  // The task must already be blocked before the stop begins; otherwise the stop could finish in
  // time and no worker would be left behind.
  ASSERT_TRUE(updater->running.WaitFor(std::chrono::seconds(10)));
  auto began = std::chrono::steady_clock::now();
  // Runs the destroying delete, which stops the core first and returns after about 200 ms, leaving
  // the core to the worker.
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << "the owner waited for the worker";
  EXPECT_FALSE(held.expired()) << "the core went while its worker ran";
  // Counted after the owner has let go and before the worker is released, so anything published
  // while the worker finishes would raise it.
  size_t published = rec.events().size();
  updater->release.Fire();
  // Without dropping the test's own reference the weak pointer could never expire. The loop below
  // then allows up to 1000 waits of 10 ms, about ten seconds.
  updater.reset();
  for (int i = 0; i < 1000 && !held.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(held.expired()) << "the worker did not destroy the core";
  EXPECT_EQ(rec.events().size(), published) << "an orphaned core published";
}

// A log sink that fails one message, as a full disk fails a write, and keeps every other line with its fields.
class failingSink final : public base::LogSink {
 public:
  explicit failingSink(std::string poison) : poison_(std::move(poison)) {}
  void Write(base::Level, std::string_view message, std::span<const base::Field> fields) override {
    // Thrown into the code that logs, before the line is stored, so the poisoned message never
    // shows up in lines().
    if (message == poison_) throw std::runtime_error("диск полон");
    std::string line(message);
    for (const auto& f : fields) line += " " + f.key + "=" + f.value;
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  const std::string poison_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A host hook that fails ends there, and says so as every failed task of the core does: its name, the failure and
// the stack.
TEST(Service, AFailedHookIsLoggedAsAFailedBackgroundTask) {
  auto s = Service::New(nullptr, testDeps()).value();
  ASSERT_TRUE(s->Start());
  // Each hook is paired with a message it logs itself. The sink throws on that message, which
  // makes the hook fail from inside without any special fake.
  const struct {
    std::function<void()> hook;
    std::string firstLine, name;
  } hooks[] = {
      {[&] { s->OnNetworkChange(); }, "сменилась сеть", "network-change"},
      {[&] { s->OnResume(); }, "пробуждение после сна", "resume"},
      {[&] { s->OnSuspend(); }, "компьютер засыпает", "suspend"},
  };
  for (const auto& h : hooks) {
    auto sink = std::make_shared<failingSink>(h.firstLine);
    base::SetLogSink(sink);
    h.hook();
    base::SetLogSink(nullptr);
    const std::string head = "сбой фоновой задачи task=" + h.name + " panic=диск полон stack=";
    std::vector<std::string> failed;
    for (const auto& line : sink->lines()) {
      if (line.starts_with("сбой")) failed.push_back(line);
    }
    ASSERT_EQ(failed.size(), 1u) << h.name;
    // The line must be longer than the head, which ends at "stack=": this proves that a stack
    // follows without fixing its text.
    EXPECT_TRUE(failed[0].starts_with(head) && failed[0].size() > head.size()) << failed[0];
  }
}

// Filters that take 400 ms to go, on the core's own clock.
class slowFilters final : public killswitch::Engine {
 public:
  explicit slowFilters(base::ManualClock& clock) : clock_(clock) {}
  base::Status Apply(const killswitch::Policy&) override { return base::Ok(); }
  base::Status Close() override {
    // Moves the manual clock instead of sleeping, so the measured duration is exactly 400 ms on
    // any machine.
    clock_.Advance(std::chrono::milliseconds(400));
    return base::Ok();
  }

 private:
  base::ManualClock& clock_;
};

// The filter removal is a step of the stop like the others: a slow one is logged by name, before the stop's end.
TEST(Service, ASlowFilterRemovalIsLoggedAsASlowStep) {
  base::ManualClock clock;
  Deps d = testDeps();
  d.Now = &clock;
  d.KS = std::make_shared<slowFilters>(clock);
  auto s = Service::New(nullptr, std::move(d)).value();
  auto sink = std::make_shared<failingSink>("");  // fails on no line
  base::SetLogSink(sink);
  s->Close();
  base::SetLogSink(nullptr);
  std::vector<std::string> stop;
  for (const auto& line : sink->lines()) {
    if (line.starts_with("остановка службы: шаг долгий") || line.starts_with("служба остановлена"))
      stop.push_back(line);
  }
  // Exact equality checks the order as well as the text. Both lines say 400 because nothing else
  // in the test moves the clock: the whole stop lasts as long as its one slow step.
  EXPECT_EQ(stop,
            (std::vector<std::string>{"остановка службы: шаг долгий шаг=фильтры мс=400", "служба остановлена мс=400"}));
}

// A change of network and a wake from sleep each drop the connections that the HTTP clients keep; going to sleep
// does not.
TEST(Service, NetworkChangeAndResumeDropTheKeptConnections) {
  std::atomic<int> drops{0};
  Deps d = testDeps();
  d.DropIdle = [&drops] { ++drops; };
  auto s = Service::New(nullptr, std::move(d)).value();
  ASSERT_TRUE(s->Start());
  s->OnNetworkChange();
  EXPECT_EQ(drops, 1);
  s->OnSuspend();
  s->OnResume();
  EXPECT_EQ(drops, 2);
}

TEST(Dispatch, HelloStatusAndTheirParameters) {
  auto s = Service::New(nullptr, testDeps()).value();
  EXPECT_EQ(call(*s, "hello", R"({"client":"desktop"})").result.text(),
            R"({"service":"0.4.8","os":"windows","proto":1,"device":"ДОМ-ПК"})");
  // The limit is inclusive: a client name of 64 characters passes and one of 65 is refused.
  EXPECT_FALSE(call(*s, "hello", R"({"client":")" + std::string(64, 'c') + R"("})").error);
  EXPECT_EQ(call(*s, "hello", R"({"client":")" + std::string(65, 'c') + R"("})").error->message,
            "Слишком длинное имя клиента.");
  // Methods without parameters never read them.
  std::string status = call(*s, "status").result.text();
  EXPECT_EQ(call(*s, "status", "[1, 2]").result.text(), status);
  EXPECT_EQ(call(*s, "status", R"({"unknown":1})").result.text(), status);
  // Names match by exact case: "connect" is in the table, "Connect" is not.
  EXPECT_EQ(call(*s, "Connect").error->message, "Неизвестный метод.");
  EXPECT_EQ(call(*s, "login.link.preview", R"({"code":1})").error->message,
            "Входа по ссылке из кабинета на этой системе нет: войдите по коду.");
}

TEST(Dispatch, RightsAndLogTail) {
  auto s = Service::New(nullptr, testDeps()).value();
  // Known is set so that this counts as a real identity; a caller without one would be treated as
  // the service itself and be allowed everything.
  peer::Info stranger{.Known = true, .PID = 9, .Session = 7};  // not at the console, not an administrator
  EXPECT_EQ(call(*s, "logs.tail", "", &stranger).error->code, "not_admin");
  EXPECT_FALSE(call(*s, "status", "", &stranger).error);
  // A caller without the manage right loses "log", both times it is asked for, while the other
  // names keep their order. The subscription is narrowed, not refused.
  EXPECT_EQ(s->Events(base::Context::Background(), &stranger, {"status", "log", "doctor", "log"}),
            (std::vector<std::string>{"status", "doctor"}));

  EXPECT_EQ(call(*s, "logs.tail", R"({"lines":5})").result.text(), R"({"lines":["line","line","line"]})");
  EXPECT_EQ(call(*s, "logs.tail", R"({"lines":-1})").error->message, "Число строк не может быть отрицательным.");
  EXPECT_EQ(call(*s, "logs.tail", "[]").error->message, "Неверные параметры запроса.");
}

TEST(Dispatch, EveryMethodOfTheTableReachesAnOperation) {
  auto s = Service::New(nullptr, testDeps()).value();
  peer::Info stranger{.Known = true, .PID = 9, .Session = 7};
  // name, whether the manage right is needed
  const std::pair<std::string_view, bool> table[] = {
      {"hello", false},         {"status", false},       {"settings.get", false},    {"settings.set", true},
      {"mobile.set", true},     {"logs.tail", true},     {"connect", true},          {"disconnect", true},
      {"reconnect", true},      {"profiles", false},     {"profiles.refresh", true}, {"profiles.ping", false},
      {"portal.open", true},    {"portal.close", true},  {"proxy.get", true},        {"proxy.set", true},
      {"proxy.test", true},     {"proxy.delete", true},  {"account", false},         {"login.start", true},
      {"login.poll", true},     {"logout", true},        {"renew.link", true},       {"cabinet.link", true},
      {"device.rename", true},  {"support.get", true},   {"support.send", true},     {"connlog.start", true},
      {"connlog.stop", true},   {"doctor.send", true},   {"doctor.run", true},       {"doctor.report", true},
      {"doctor.fix", true},     {"doctor.undo", true},   {"doctor.cancel", true},    {"doctor.current", true},
      {"update.status", false}, {"update.check", false}, {"update.apply", false},    {"update.setAuto", true},
      {"games.servers", false},
  };
  // All calls go to one core in table order, so state left by one method carries over to the next.
  // The inside call may fail for its own reasons, as long as the name is known. The stranger's
  // call is checked both ways: a method marked true must answer not_admin, and one marked false
  // must not, though another error is accepted.
  for (auto [method, manage] : table) {
    auto own = call(*s, method, "{}");
    EXPECT_FALSE(own.error && own.error->message == "Неизвестный метод.") << method;
    auto theirs = call(*s, method, "{}", &stranger);
    EXPECT_EQ(theirs.error && theirs.error->code == "not_admin", manage) << method;
  }
}

}  // namespace
}  // namespace app
