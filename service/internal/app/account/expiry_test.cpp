// The subscription's end on a driven clock: the states an account answer leads to, the reconnect mark, the file
// that keeps both across a restart, and what the status shows.
#include "service/internal/app/account/expiry.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/json/record.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/lab_test.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/unixtime.hpp"
#include "service/internal/app/fixtures_test.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

const std::string kStored(64, 'c');

text::WallTime at(int64_t unix) { return text::WallTime(std::chrono::seconds(unix)); }

class ExpiryTest : public ::testing::Test {
 protected:
  // A stored login: the service starts logged in, with no backend to ask.
  void SetUp() override {
    LoginFiles files(dir_.path(), plain, plain);
    ASSERT_TRUE(files.Save(kSubFile, "https://panel.orvanta.test/s/x"));
    ASSERT_TRUE(files.Save(kTokenFile, kStored));
    restart();
  }
  void restart() {
    s_.reset();
    Deps d;
    d.DataDir = dir_.path();
    d.Protect = plain;
    d.Unprotect = plain;
    d.Now = &clock_;
    s_ = Service::New(&rec_, std::move(d)).value();
    ASSERT_TRUE(s_->Start());
  }
  static base::Result<std::string> plain(std::string_view s) { return std::string(s); }
  int64_t now() const { return UnixSeconds(clock_.WallNow()); }

  clientapi::Account answer(std::string state, int64_t used = 0, int64_t total = 0) {
    clientapi::Account a;
    a.State = std::move(state);
    a.Active = a.State == "active";
    a.EndedAt = at(now() - 60);
    if (a.State == "grace") {
      a.GraceUntil = at(now() + 3 * 86400);
      a.GraceTraffic = clientapi::GraceTraffic{used, total};
    }
    return a;
  }
  std::string subEnd() { return files::ReadFile(dir_ / "sub-end.json", 4096).value_or(""); }

  base::ManualClock clock_;
  Scratch dir_;
  Recorder rec_;
  std::unique_ptr<Service> s_;
};

TEST_F(ExpiryTest, GraceEndAndRenewal) {
  Expiry& e = s_->expiry();
  struct Step {
    clientapi::Account a;
    bool renewed;
    bool blocks;      // connecting is refused
    bool trafficOut;  // in the status
    bool needFresh;
    std::string file;  // the state in sub-end.json, empty: no file
  };
  const Step steps[] = {
      {answer("active"), false, false, false, false, ""},
      {answer("grace", 5, 0), false, false, false, false, "grace"},  // no allowance: never out
      {answer("grace", 10, 10), false, true, true, false, "grace"},  // allowance used up
      {answer("active"), true, false, false, false, ""},             // renewed from grace
      {answer("ended"), false, true, false, false, "ended"},
      {answer(""), false, false, false, false, ""},  // a backend that tells no state: no end known, not renewed
      {answer("ended"), false, true, false, false, "ended"},
      {answer("active"), true, false, false, true, ""},  // renewed from the end: a fresh list
  };
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(e.ApplyAccountState(kStored, step.a), step.renewed);
    s_->WithLock([&](const StateLock& lock) {
      EXPECT_EQ(e.ConnectRefusalLocked(lock).has_value(), step.blocks);
      auto info = e.InfoLocked(lock, now());
      EXPECT_EQ(info && info->trafficOut, step.trafficOut);
      EXPECT_EQ(e.NeedFreshLocked(lock), step.needFresh);
    });
    std::string file = files::Exists(dir_ / "sub-end.json") ? subEnd() : "";
    if (step.file.empty()) {
      EXPECT_EQ(file, "");
    } else {
      EXPECT_NE(file.find(R"("state":")" + step.file + "\""), std::string::npos) << file;
    }
  }
  // An answer for another token changes nothing.
  EXPECT_FALSE(e.ApplyAccountState(std::string(64, 'd'), answer("ended")));
  s_->WithLock([&](const StateLock& lock) { EXPECT_FALSE(e.ConnectRefusalLocked(lock)); });
}

// A connection is refused while the end blocks, with the error the user reads; the session is never made.
TEST_F(ExpiryTest, ConnectIsRefusedWhileTheEndBlocks) {
  Expiry& e = s_->expiry();
  const struct {
    clientapi::Account a;
    std::string code, title;
  } cases[] = {
      {answer("ended"), "expired", "Подписка закончилась"},
      {answer("grace", 10, 10), "traffic_limit", "Льготный трафик закончился"},
  };
  for (const auto& c : cases) {
    e.ApplyAccountState(kStored, c.a);
    auto err = s_->sessions().Connect(ConnectRequest{.profileId = "auto"});
    ASSERT_TRUE(err) << c.code;
    EXPECT_EQ(err->code, c.code);
    EXPECT_EQ(err->title, c.title);
    EXPECT_EQ(s_->Status().state, "disconnected");
  }
}

TEST_F(ExpiryTest, TheEndAndTheMarkSurviveARestart) {
  Expiry& e = s_->expiry();
  e.ApplyAccountState(kStored, answer("ended"));
  s_->WithLock([&](const StateLock& lock) {
    EXPECT_FALSE(e.MarkReconnectLocked(lock, "own"));
    EXPECT_TRUE(e.MarkReconnectLocked(lock, "auto"));
    EXPECT_FALSE(e.MarkReconnectLocked(lock, "auto"));
  });
  {
    std::lock_guard secrets(s_->login().SecretsMu());
    e.WriteSubEnd();
  }
  restart();
  s_->WithLock([&](const StateLock& lock) {
    EXPECT_EQ(s_->expiry().ReconnectWantedLocked(lock).value_or(""), "auto");
    auto refusal = s_->expiry().ConnectRefusalLocked(lock);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, "expired");
    EXPECT_EQ(refusal->title, "Подписка закончилась");
    auto info = s_->expiry().InfoLocked(lock, now());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, "ended");
    EXPECT_FALSE(info->trafficOut);
  });
}

TEST_F(ExpiryTest, AForeignMarkIsDroppedAtStart) {
  ASSERT_TRUE(files::WriteFile(dir_ / "sub-end.json",
                               R"({"state":"","reconnect":{"profile":"auto","account":"0123456789ab","at":1}})"));
  restart();
  s_->WithLock([&](const StateLock& lock) { EXPECT_FALSE(s_->expiry().ReconnectWantedLocked(lock)); });
  EXPECT_FALSE(files::Exists(dir_ / "sub-end.json"));

  // Only a mark: the file holds an empty state and the mark, which the next start takes.
  s_->WithLock([&](const StateLock& lock) { ASSERT_TRUE(s_->expiry().MarkReconnectLocked(lock, "p1")); });
  {
    std::lock_guard secrets(s_->login().SecretsMu());
    s_->expiry().WriteSubEnd();
  }
  EXPECT_EQ(subEnd().rfind(R"({"state":"","reconnect":{"profile":"p1")", 0), 0u) << subEnd();
  restart();
  s_->WithLock([&](const StateLock& lock) {
    EXPECT_EQ(s_->expiry().ReconnectWantedLocked(lock).value_or(""), "p1");
    EXPECT_FALSE(s_->expiry().ConnectRefusalLocked(lock));
  });
}

// The planned re-asks around the end, on a driven clock, with the lab's backend answering.
TEST_F(AccountLab, ReAsksArePlannedAroundTheEnd) {
  base::ManualClock clock;
  auto wall = [&] { return UnixSeconds(clock.WallNow()); };
  int64_t end = wall() + 3600;
  ASSERT_TRUE(labctl::SeedAccount(kToken, json::Object{{"daysLeft", 1},
                                                       {"subUrl", kLink},
                                                       {"expiresAt", end},
                                                       {"active", true},
                                                       {"state", "active"},
                                                       {"devicesUsed", 1},
                                                       {"devicesLimit", 3}}));
  ASSERT_TRUE(labctl::SeedSubscription(kPath, kServers));
  Deps d = deps();
  d.Now = &clock;
  auto s = Service::New(&rec_, std::move(d)).value();
  ASSERT_TRUE(s->Start());
  pairLogin(*s, kToken, kLink);
  ASSERT_EQ(member(call(*s, "account"), "expiresAt"), std::to_string(end));
  Expiry& e = s->expiry();

  // Fetched an hour before the end: asked again 2 s after it.
  EXPECT_EQ(e.NextCheck({}), std::chrono::seconds(3602));
  // Past the end while the account still says it runs: 20 s after each answer for 10 minutes.
  clock.SetWall(clock.WallNow() + 3601s);
  ASSERT_TRUE(s->account().Fetch(base::Context::Background(clock).WithTimeout(20s), kToken, true, true).ok);
  EXPECT_EQ(e.NextCheck({}), std::chrono::seconds(20));
  // Later, every 10 minutes, until a day after the end.
  clock.SetWall(clock.WallNow() + 700s);
  ASSERT_TRUE(s->account().Fetch(base::Context::Background(clock).WithTimeout(20s), kToken, true, true).ok);
  EXPECT_EQ(e.NextCheck({}), std::chrono::seconds(600));
  clock.SetWall(clock.WallNow() + 24h);
  ASSERT_TRUE(s->account().Fetch(base::Context::Background(clock).WithTimeout(20s), kToken, true, true).ok);
  EXPECT_FALSE(e.NextCheck({}));
  s->WithLock([&](const StateLock& lock) { EXPECT_EQ(e.EndPassedLocked(lock, wall()), end); });
}

// The account says the subscription was renewed after its end: the list is downloaded again and the session that
// the end stopped comes back.
TEST_F(AccountLab, RenewalReconnectsTheStoppedSession) {
  auto s = loggedIn([this] { return start(); });
  auto ask = [&] { return s->account().Fetch(base::Context::Background().WithTimeout(20s), kToken, true, true); };
  ASSERT_TRUE(
      labctl::SeedAccount(kToken, json::Object{{"subUrl", kLink}, {"state", "ended"}, {"endedAt", 1767225600}}));
  ASSERT_TRUE(ask().ok);
  s->WithLock([&](const StateLock& lock) {
    ASSERT_TRUE(s->expiry().ConnectRefusalLocked(lock));
    ASSERT_TRUE(s->expiry().MarkReconnectLocked(lock, "auto"));
  });
  size_t downloads = labctl::Requests("panel.orvanta.test", kPath)->size();

  ASSERT_TRUE(labctl::SeedAccount(kToken, json::Object{{"subUrl", kLink}, {"state", "active"}, {"daysLeft", 30}}));
  ASSERT_TRUE(ask().ok);
  ASSERT_TRUE(eventually([&] {
    return log_->Text().find("подписку продлили, VPN оборвался из-за её конца — подключаемся") != std::string::npos;
  }));
  EXPECT_EQ(labctl::Requests("panel.orvanta.test", kPath)->size(), downloads + 1);
  s->WithLock([&](const StateLock& lock) {
    EXPECT_FALSE(s->expiry().ConnectRefusalLocked(lock));
    EXPECT_FALSE(s->expiry().NeedFreshLocked(lock));  // the fresh list has come
  });
}

// Signing in again to an ended subscription renews nothing: every status the page gets keeps the end, before the
// account of the new login has answered too, and a connect stays refused.
TEST_F(AccountLab, ALoginAgainKeepsTheEnd) {
  auto s = loggedIn([this] { return start(); });
  const std::string second(64, 'e');
  for (const auto& token : {kToken, second}) {
    ASSERT_TRUE(
        labctl::SeedAccount(token, json::Object{{"subUrl", kLink}, {"state", "ended"}, {"endedAt", 1767225600}}));
  }
  ASSERT_TRUE(s->account().Fetch(base::Context::Background().WithTimeout(20s), kToken, true, true).ok);
  ASSERT_TRUE(s->Status().expiry);
  ASSERT_EQ(s->Status().expiry->state, "ended");
  const size_t before = rec_.events().size();

  pairLogin(*s, second, kLink);
  auto refused = s->sessions().Connect(ConnectRequest{.profileId = "auto"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "expired");
  ASSERT_TRUE(eventually([&] { return s->login().CurrentToken() == second; }));
  auto events = rec_.events();
  int statuses = 0;
  for (size_t i = before; i < events.size(); ++i) {
    if (events[i].first != "status") continue;
    auto st = json::Decode<ipc::Status>(events[i].second);
    ASSERT_TRUE(st);
    ++statuses;
    ASSERT_TRUE(st->expiry) << "a status without the end: " << events[i].second;
    EXPECT_EQ(st->expiry->state, "ended");
  }
  EXPECT_GT(statuses, 0);
}

TEST(AccountKey, TiesAMarkToOneToken) {
  EXPECT_EQ(AccountKey(""), "");
  EXPECT_EQ(AccountKey(kStored).size(), 12u);
  EXPECT_EQ(AccountKey(kStored), AccountKey(kStored));
  EXPECT_NE(AccountKey(kStored), AccountKey(std::string(64, 'd')));
}

}  // namespace
}  // namespace app
