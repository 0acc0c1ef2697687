// The connection-log methods: one capture at a time, kept lines for one report by its owner, and the end of a
// capture when another Windows session takes the screen.
#include "service/internal/app/account/connlog.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "service/internal/app/fixtures_test.hpp"
#include "service/internal/app/service.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

peer::Info userAt(uint32_t session, std::string sid) {
  peer::Info p;
  p.Known = true;
  p.Session = session;
  p.User = std::move(sid);
  return p;
}

class ConnLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer::SetConsoleSessionFunc([this] { return console_.load(); });
    journal_ = connlog::Journal::New({.clock = &clock_});
    Deps d;
    d.DataDir = dir_.path();
    d.Protect = d.Unprotect = [](std::string_view s) { return base::Result<std::string>(std::string(s)); };
    d.Now = &clock_;
    d.ConnLog = journal_;
    s_ = Service::New(&rec_, std::move(d)).value();
  }
  void TearDown() override {
    s_.reset();
    peer::SetConsoleSessionFunc(nullptr);
  }

  base::ManualClock clock_;
  std::atomic<uint32_t> console_{1};
  Scratch dir_;
  Recorder rec_;
  std::shared_ptr<connlog::Journal> journal_;
  std::unique_ptr<Service> s_;
};

TEST_F(ConnLogTest, OneCaptureKeptForItsOwnersReport) {
  ConnLogs& logs = s_->connLogs();
  peer::Info owner = userAt(1, "S-1-5-21-1-1001");
  peer::Info other = userAt(1, "S-1-5-21-1-1002");

  auto first = logs.Start(&owner);
  EXPECT_FALSE(first.restart);  // no connection: the next core run records
  EXPECT_EQ(first.endsAt - first.startedAt, 600);
  ASSERT_TRUE(s_->Status().connLog);
  size_t published = rec_.events().size();
  clock_.Advance(30s);
  auto again = logs.Start(&owner);
  EXPECT_EQ(again.startedAt, first.startedAt);
  EXPECT_EQ(rec_.events().size(), published);  // a running capture is answered, not restarted

  journal_->Add("tcp:example.org:443 accepted");
  auto stopped = logs.Stop(true);
  ASSERT_TRUE(stopped.kept);
  EXPECT_FALSE(s_->Status().connLog);
  EXPECT_TRUE(s_->Status().connLogKept);

  EXPECT_FALSE(logs.For(&other));
  auto lines = logs.For(&owner);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->log.lines.size(), 1u);
  logs.Sent(lines->release);
  EXPECT_FALSE(s_->Status().connLogKept);
  EXPECT_FALSE(logs.Stop(true).kept);  // nothing runs or is kept
}

TEST_F(ConnLogTest, AnotherSessionAtTheScreenEndsTheCapture) {
  peer::Info owner = userAt(1, "S-1-5-21-1-1001");
  s_->connLogs().Start(&owner);
  console_ = 2;
  clock_.Advance(1100ms);
  for (int i = 0; i < 200 && journal_->On(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(journal_->On());
  EXPECT_FALSE(journal_->Kept());
}

TEST_F(ConnLogTest, TheSupervisorRestartsTheCoreForTheCapture) {
  std::atomic<int64_t> pending{0};
  EXPECT_FALSE(s_->connLogs().Sync(false, pending));
  s_->connLogs().Start(nullptr);
  EXPECT_EQ(s_->connLogs().Sync(false, pending).value_or(""), "журнал соединений включён — перезапуск ядра");
  EXPECT_FALSE(s_->connLogs().Sync(true, pending));
  s_->connLogs().Stop(false);
  EXPECT_FALSE(s_->connLogs().Sync(true, pending));
  int64_t set = pending.load();
  EXPECT_NE(set, 0);
  clock_.Advance(1s);
  s_->connLogs().Sync(true, pending);
  EXPECT_EQ(pending.load(), set);  // the first setter keeps its time
}

}  // namespace
}  // namespace app
