// Revision polling and the link sync against the lab's backend: a grown revision downloads once, and a link
// re-created at the backend is taken over without a new login.
#include "service/internal/app/account/rev.hpp"

#include <atomic>
#include <thread>

#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/account/lab_test.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/sublink.hpp"

namespace app {
namespace {

constexpr char kLink2[] = "https://panel.orvanta.test/s/u-99bb66dd";
constexpr char kPath2[] = "/s/u-99bb66dd";

class RevLab : public AccountLab {
 protected:
  std::unique_ptr<Service> startFast() {
    Deps d = deps();
    d.Timing.RevEvery = std::chrono::hours(1);  // the test polls by itself
    d.Timing.RevDelayMax = 300ms;
    // A planned download waits this long after the one before, so that the polls a test makes meanwhile all see it
    // planned, however slowly each poll's request goes on a loaded machine.
    d.Timing.RevMinGap = 6s;
    auto s = Service::New(&rec_, std::move(d)).value();
    EXPECT_TRUE(s->Start());
    return s;
  }
  static void scriptRev(int64_t rev, const std::string& link, bool urgent = false) {
    std::string body = R"({"rev":)" + std::to_string(rev) + R"(,"urgent":)" + (urgent ? "true" : "false") +
                       R"(,"sub":{"key":")" + clientapi::SubKey(link) + R"("}})";
    ASSERT_TRUE(labctl::Script(
        json::Object{{"host", "api.orvanta.test"}, {"path", "/client/v1/rev"}, {"body", body}, {"times", 1}}));
  }
  static size_t downloads(const std::string& path) { return labctl::Requests("panel.orvanta.test", path)->size(); }
  static size_t count(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(RevLab, AGrownRevisionDownloadsOnce) {
  auto s = loggedIn([this] { return startFast(); });
  ASSERT_EQ(downloads(kPath), 1u);

  scriptRev(2, kLink);
  s->revisions().Poll();
  ASSERT_TRUE(eventually([&] { return downloads(kPath) == 2; }));
  ASSERT_TRUE(
      eventually([&] { return s->WithLock([&](const StateLock& l) { return s->cache().Current(l)->Rev; }) == 2; }));

  scriptRev(2, kLink);  // the same number: nothing
  s->revisions().Poll();
  scriptRev(3, kLink);  // two grown numbers while one download is planned: that one download
  s->revisions().Poll();
  scriptRev(4, kLink, true);
  s->revisions().Poll();
  ASSERT_TRUE(
      eventually([&] { return s->WithLock([&](const StateLock& l) { return s->cache().Current(l)->Rev; }) == 4; }));
  EXPECT_EQ(downloads(kPath), 3u);
  EXPECT_EQ(count(log_->Text(), "номер версии подписок вырос"), 2u);

  // A number lower than the cache's is taken without a download.
  scriptRev(1, kLink);
  s->revisions().Poll();
  EXPECT_EQ(s->WithLock([&](const StateLock& l) { return s->cache().Current(l)->Rev; }), 1);
  EXPECT_EQ(count(log_->Text(), "номер версии подписок вырос"), 2u);
}

// A number that grows while the download runs is newer than what that download fetched: it is downloaded too,
// without waiting for the next poll.
TEST_F(RevLab, ANumberThatGrowsDuringTheDownloadIsDownloadedToo) {
  auto s = loggedIn([this] { return startFast(); });
  ASSERT_EQ(downloads(kPath), 1u);
  ASSERT_TRUE(labctl::Script(json::Object{
      {"host", "panel.orvanta.test"}, {"path", kPath}, {"body", kServers}, {"delayMs", 3000}, {"times", 1}}));

  scriptRev(2, kLink);
  s->revisions().Poll();
  ASSERT_TRUE(eventually([&] { return downloads(kPath) == 2; }));  // under way, its answer held
  scriptRev(3, kLink);
  s->revisions().Poll();
  ASSERT_TRUE(
      eventually([&] { return s->WithLock([&](const StateLock& l) { return s->cache().Current(l)->Rev; }) == 3; }));
  EXPECT_EQ(downloads(kPath), 3u);
}

// An urgent number is urgent until a download brings it: marked again while its own download runs, it leaves no
// urgency behind for the next routine number; a download that joined one under way, which had read an older number,
// leaves the urgency to the download that brings it; and one that another download brought is urgent no more.
TEST_F(RevLab, AnUrgentNumberIsUrgentUntilADownloadBringsIt) {
  auto s = loggedIn([this] { return startFast(); });
  auto rev = [&] { return s->WithLock([&](const StateLock& l) { return s->cache().Current(l)->Rev; }); };
  auto urgent = [&] { return s->WithLock([&](const StateLock& l) { return s->revisions().UrgentLocked(l); }); };
  auto held = [](int ms, int times) {
    ASSERT_TRUE(labctl::Script(json::Object{
        {"host", "panel.orvanta.test"}, {"path", kPath}, {"body", kServers}, {"delayMs", ms}, {"times", times}}));
  };

  held(3000, 1);
  scriptRev(2, kLink, true);
  s->revisions().Poll();
  ASSERT_TRUE(eventually([&] { return downloads(kPath) == 2; }));  // under way, its answer held
  scriptRev(2, kLink, true);
  s->revisions().Poll();
  ASSERT_TRUE(eventually([&] { return rev() == 2; }));
  // Cleared once the download's task has its result, so that download has ended and the next one is a download of
  // its own, not a share of it.
  ASSERT_TRUE(eventually([&] { return urgent() == 0; }));

  // Held past the planned download's start, which waits out the gap after the last one; and the download after it too,
  // while the test looks.
  held(8000, 2);
  std::jthread other([&] { static_cast<void>(s->cache().Fetch(base::Context::Background().WithTimeout(20s))); });
  ASSERT_TRUE(eventually([&] { return downloads(kPath) == 3; }));  // a download of number 2 under way
  scriptRev(3, kLink, true);
  s->revisions().Poll();  // planned, it joins that download
  other.join();
  EXPECT_EQ(rev(), 2);
  EXPECT_EQ(urgent(), 3);
  ASSERT_TRUE(eventually([&] { return rev() == 3; }));
  EXPECT_TRUE(eventually([&] { return urgent() == 0; }));
  EXPECT_EQ(downloads(kPath), 4u);

  // The planned download fails and the page's refresh brings the number: the next, routine one is not urgent.
  ASSERT_TRUE(
      labctl::Script(json::Object{{"host", "panel.orvanta.test"}, {"path", kPath}, {"status", 503}, {"times", 1}}));
  scriptRev(4, kLink, true);
  s->revisions().Poll();
  ASSERT_TRUE(eventually([&] { return count(log_->Text(), "подписка не загружена") == 1; }));
  EXPECT_EQ(urgent(), 4);
  // A refresh asked just as the failed download ends may join it and share its error.
  ASSERT_TRUE(eventually([&] { return s->cache().Fetch(base::Context::Background().WithTimeout(20s)).has_value(); }));
  EXPECT_EQ(rev(), 4);
  // Polled again until the failed download's task has ended: the urgency is still its own while it is planned.
  EXPECT_TRUE(eventually([&] {
    scriptRev(5, kLink);
    s->revisions().Poll();
    return urgent() == 0;
  }));
}

TEST_F(RevLab, ARecreatedLinkIsTakenOverWithoutANewLogin) {
  auto s = loggedIn([this] { return startFast(); });

  // The backend re-created the link: the revision record's fingerprint differs, the account names the new one.
  ASSERT_TRUE(labctl::SeedAccount(kToken, json::Object{{"daysLeft", 30}, {"subUrl", kLink2}}));
  ASSERT_TRUE(labctl::SeedSubscription(kPath2, kServers));
  scriptRev(0, kLink2);
  s->revisions().Poll();
  ASSERT_TRUE(eventually([&] { return downloads(kPath2) >= 1; }));
  ASSERT_TRUE(eventually([&] {
    return s->WithLock([&](const StateLock& l) { return s->cache().FetchedKeyLocked(l) == clientapi::SubKey(kLink2); });
  }));
  EXPECT_TRUE(s->Status().loggedIn);
  EXPECT_EQ(s->login().Files().LoadSubURL().value_or(""), kLink2);
  EXPECT_EQ(s->login().CurrentToken(), kToken);

  // The stored link is the backend's again: the same record settles without another account ask.
  size_t asks = labctl::Requests("api.orvanta.test", "/client/v1/account")->size();
  scriptRev(0, kLink2);
  s->revisions().Poll();
  EXPECT_EQ(labctl::Requests("api.orvanta.test", "/client/v1/account")->size(), asks);
}

// The real clocks, with a wall clock that the user can set back.
class SetBackClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return base::Clock::System().Now(); }
  base::WallTime WallNow() const override { return base::Clock::System().WallNow() - back.load(); }
  TimerId Schedule(base::TimePoint at, std::function<void()> fn) override {
    return base::Clock::System().Schedule(at, std::move(fn));
  }
  bool Unschedule(TimerId id) override { return base::Clock::System().Unschedule(id); }
  std::atomic<base::Duration> back{base::Duration{0}};
};

// The wall clock set back by an hour holds off none of the planned work by an hour: the download of a grown
// revision, the account's re-ask and the link's check keep their gaps on the monotonic clock.
TEST_F(RevLab, AClockSetBackHoldsNothingBack) {
  SetBackClock clock;
  auto fast = [&] {
    Deps d = deps();
    d.Now = &clock;
    d.Timing.RevDelayMax = 300ms;
    d.Timing.RevMinGap = 2s;
    d.Timing.LinkCheckGap = 500ms;
    auto s = Service::New(&rec_, std::move(d)).value();
    EXPECT_TRUE(s->Start());
    return s;
  };
  auto s = loggedIn(fast);
  scriptRev(2, kLink);
  s->revisions().Poll();
  ASSERT_TRUE(eventually([&] { return downloads(kPath) == 2; }));
  auto asks = [] { return labctl::Requests("api.orvanta.test", "/client/v1/account")->size(); };
  auto revs = [] { return labctl::Requests("api.orvanta.test", "/client/v1/rev")->size(); };
  // Each asks again once its gap has passed; asked over and over, at the first moment it may.
  auto recheck = [&] {
    const size_t before = asks();
    return eventually([&] {
      s->expiry().Recheck();
      return asks() > before;
    });
  };
  auto checkLink = [&] {
    const size_t before = revs();
    return eventually([&] {
      static_cast<void>(s->links().CheckLink(base::Context::Background().WithTimeout(20s), "проверка", {}));
      return revs() > before;
    });
  };
  ASSERT_TRUE(recheck());
  ASSERT_TRUE(checkLink());

  clock.back = std::chrono::hours(1);
  scriptRev(3, kLink);
  s->revisions().Poll();
  EXPECT_TRUE(eventually([&] { return downloads(kPath) == 3; })) << "the download waits for the hour set back";
  EXPECT_TRUE(recheck()) << "the account's re-ask waits for the hour set back";
  EXPECT_TRUE(checkLink()) << "the link's check waits for the hour set back";
}

TEST(Jitter, SpreadsWithinThirtyPercent) {
  EXPECT_EQ(Jitter(base::Duration{0}), base::Duration{0});
  EXPECT_EQ(Jitter(-5s), base::Duration(-5s));
  for (int i = 0; i < 200; ++i) {
    auto d = Jitter(90s);
    EXPECT_GE(d, base::Duration(63s));
    EXPECT_LT(d, base::Duration(117s));
  }
}

}  // namespace
}  // namespace app
