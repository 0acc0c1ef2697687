// The session mark: which marks may be restored, a restore after an abnormal stop, and a clean stop or a
// disconnect that leaves no mark.
#include "service/internal/app/session/mark.hpp"

#include <gtest/gtest.h>

#include "service/internal/app/session/fakes_test.hpp"

namespace app {
namespace {

TEST(Mark, Refusals) {
  const int64_t now = 1'800'000'000;
  struct Case {
    SessionMark mark;
    bool loggedIn;
    std::string reason;
  } cases[] = {
      {{"auto", "", "tun", now - 299, 2}, true, ""},
      {{"auto", "", "tun", now - 300, 0},
       true,
       "метка устарела: служба не работала дольше, чем бывает при перезапуске"},
      {{"auto", "", "tun", now + 300, 0},
       true,
       "метка устарела: служба не работала дольше, чем бывает при перезапуске"},
      {{"auto", "", "tun", now, 3}, true, "попытки кончились: служба падает на самом подключении"},
      {{"", "", "tun", now, 0}, true, "метка повреждена"},
      {{"auto", "", "tun", now, -1}, true, "метка повреждена"},
      {{"auto", "", "tun", now, 0}, false, "вход не выполнен"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(markRefusal(c.mark, c.loggedIn, now), c.reason) << c.mark.aliveAt - now << " " << c.mark.attempts;
  }
}

class Restore : public SessionsTest {
 protected:
  std::string markFile() { return files::Join(scratch.path(), "session-mark.json"); }
  std::optional<SessionMark> mark() { return loadSessionMark(markFile()).value(); }
  // A new service on the same data folder, logged in before it starts.
  void restart(std::vector<CachedProfile> profiles) {
    svc = Service::New(&rec, d).value();
    login(std::move(profiles));
    ASSERT_TRUE(svc->Start());
  }
};

TEST_F(Restore, AnAbnormalStopReconnectsAndACleanOneDoesNot) {
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a", "tun"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  auto written = mark();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->profileId, "a");
  EXPECT_EQ(written->mode, "tun");
  EXPECT_EQ(written->attempts, 0);
  // A healthy check records the server the session runs on.
  ASSERT_TRUE(waitFor([&] {
    auto m = mark();
    return m && m->server == "a";
  }));

  svc->CloseFailed();
  ASSERT_TRUE(mark());
  auto& log = captureLog();
  restart({profile("a", "192.0.2.1")});
  auto s = waitState(ipc::state::kConnected);
  EXPECT_EQ(s.profileId, "a");
  EXPECT_EQ(s.mode, "tun");
  EXPECT_EQ(mark()->attempts, 1);
  // The restore names the server by its name in the subscription.
  EXPECT_EQ(log.Starting("подключение восстанавливается после нештатной остановки"),
            std::vector<std::string>{"подключение восстанавливается после нештатной остановки profile=a server=" +
                                     profile("a", "192.0.2.1").String() + " mode=tun attempt=1"})
      << log.Text();

  svc->Close();
  EXPECT_FALSE(mark());
  restart({profile("a", "192.0.2.1")});
  EXPECT_EQ(svc->Status().state, ipc::state::kDisconnected);
}

TEST_F(Restore, ALoggedOutOrDisconnectedUserHasNoMark) {
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  svc->sessions().Disconnect();
  EXPECT_FALSE(mark());

  ASSERT_FALSE(connect("a"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  svc->CloseFailed();
  svc = Service::New(&rec, d).value();  // not logged in
  ASSERT_TRUE(svc->Start());
  EXPECT_FALSE(mark());
  EXPECT_EQ(svc->Status().state, ipc::state::kDisconnected);
}

}  // namespace
}  // namespace app
