// The mobile route's link and profiles: what an account answer does to the link, mobile.bin and the cached mobile
// profiles, and what the download's failures keep or drop.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/clientapi/testlab.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/secrets.hpp"
#include "service/internal/app/account/unixtime.hpp"
#include "service/internal/app/diag/longrunner_test.hpp"
#include "service/internal/app/session/fakes_test.hpp"

namespace app {
namespace {

// Tests of SetMobileURL, FetchMobile, ClearMobile and RefreshMobile on a started service with a
// fake panel. kToken has to be the token stored in the login, because SetMobileURL ignores an
// answer carrying another one; kLink is the one link that FakeSub counts, holds or fails.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kLink = "https://panel.example/m/1";

// The mobile subscription's panel: answers with one CDN server, or for the mobile link with the error it is given,
// and may hold that answer until released.
class FakeSub final : public SubFetcher {
 public:
  // Copies hold and err under mu but waits with mu released, so calls() still works while a
  // download is held. Both have to be set before the download starts: a later change does not
  // reach a call already past the copy.
  base::Result<sub::Subscription> Fetch(const base::Context&, std::string_view link) override {
    std::shared_ptr<base::Signal> gate;
    std::optional<base::Error> fail;
    {
      std::lock_guard lock(mu);
      links.emplace_back(link);
      if (link == kLink) {
        gate = hold;
        fail = err;
      }
    }
    // Fires after the link is recorded and before the wait, so a test that waited for it knows the
    // download is in flight.
    if (link == kLink) entered.Fire();
    // The wait ignores the context, so a test that sets hold has to fire it or the download never
    // ends.
    if (gate) gate->Wait();
    if (fail) return base::Fail(*fail);
    sub::Subscription s;
    sub::Profile p;
    p.ID = "aaaaaaaaaaaa";
    p.Name = "CDN 1";
    p.Kind = "ws";
    p.Config = R"({"outbounds":[]})";
    s.Profiles.push_back(p);
    return s;
  }
  // Downloads of the mobile link: the main subscription's refresh may use this panel too.
  size_t calls() {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(links.begin(), links.end(), kLink));
  }

  std::mutex mu;
  std::vector<std::string> links;
  std::optional<base::Error> err;
  std::shared_ptr<base::Signal> hold;
  base::Signal entered;
};

// Each check looks at the three places where the link leaves traces: the login's memory,
// mobile.bin and the cached mobile profiles.
class MobileLinkTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    // d.Sub holds its own reference, so a test that replaces fake has to assign d.Sub again before
    // it starts the service.
    d.Sub = fake;
  }
  // Logged in with a token; the cache holds one main profile and, when given, mobile profiles fetched that long ago.
  void loggedIn(std::optional<base::Duration> mobileAge = std::nullopt) {
    start();
    login({profile("a", "192.0.2.10")});
    svc->login().SetToken(std::string(kToken));
    if (!mobileAge) return;
    svc->WithLock([&](const StateLock& lock) {
      // The cache is replaced by a changed copy, as the session code does, so a CacheRef taken
      // earlier keeps its old contents.
      auto next = std::make_shared<SubCache>(*svc->cache().Current(lock));
      auto old = profile("m-old", "192.0.2.20");
      old.CDN = true;
      old.Source = "mobile";
      next->Mobile = {old};
      next->MobileFetchedAt =
          UnixSeconds(std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::seconds>(*mobileAge));
      svc->cache().Replace(lock, next);
      // With the link already in memory, SetMobileURL(kLink) finds nothing new, and only the age
      // of the profiles decides whether to download.
      svc->login().SetMobileURLLocked(lock, std::string(kLink));
    });
    ASSERT_TRUE(svc->login().Files().Save(kMobileFile, kLink));
  }
  // Returns the cache of this moment; call it again to see a later change. It is null without a
  // cache, which the helpers below do not check, so log in first.
  CacheRef cache() {
    return svc->WithLock([&](const StateLock& lock) { return svc->cache().Current(lock); });
  }
  std::string mobileURL() {
    return svc->WithLock([&](const StateLock& lock) { return svc->login().MobileURL(lock); });
  }
  bool mobileFile() { return files::Exists(files::Join(scratch.path(), std::string(kMobileFile))); }
  std::vector<std::string> mobileIDs() {
    std::vector<std::string> out;
    for (const auto& p : cache()->Mobile) out.push_back(p.ID);
    return out;
  }
  // Ends the service, and with it every background download, so that counting the downloads is final.
  size_t downloadsAfterStop() {
    svc->Close();
    return fake->calls();
  }

  std::shared_ptr<FakeSub> fake = std::make_shared<FakeSub>();
};

TEST_F(MobileLinkTest, ANewLinkIsStoredAndItsProfilesFetched) {
  loggedIn();
  int64_t rev = svc->Status().profilesRev;
  svc->sessions().SetMobileURL(std::string(kToken), "  " + std::string(kLink) + "\n");

  // The download runs in the background. Profiles, fetch time and revision change under one state
  // lock, so once the profiles are visible the checks below need no further wait.
  ASSERT_TRUE(waitFor([&] { return !cache()->Mobile.empty(); }));
  EXPECT_EQ(mobileURL(), kLink);
  EXPECT_EQ(*files::ReadFile(files::Join(scratch.path(), std::string(kMobileFile)), 1 << 12), kLink)
      << "the protection of the fixture is the identity, so the file holds the trimmed link";
  const CachedProfile& p = cache()->Mobile.front();
  EXPECT_EQ(p.ID, MobileProfileID("aaaaaaaaaaaa"));
  EXPECT_TRUE(p.CDN);
  EXPECT_EQ(p.Source, "mobile");
  EXPECT_GT(cache()->MobileFetchedAt, 0);
  EXPECT_EQ(cache()->Profiles.size(), 1u) << "the main profiles stay";
  // Storing the link leaves the revision alone; only the changed profile list raises it, once.
  EXPECT_EQ(svc->Status().profilesRev, rev + 1);
  EXPECT_EQ(downloadsAfterStop(), 1u);
}

TEST_F(MobileLinkTest, TheSameLinkIsFetchedAgainOnlyWhenItsProfilesAreOld) {
  // The download starts when the age reaches RefreshEvery, so these rows need that setting to be
  // above one hour and at most six.
  struct {
    const char* name;
    std::optional<base::Duration> age;  // none: no mobile profiles cached
    size_t downloads;
  } cases[] = {
      {"fetched 1 h ago", std::chrono::hours(1), 0},
      {"fetched 6 h ago", std::chrono::hours(6), 1},
  };
  for (const auto& c : cases) {
    fake = std::make_shared<FakeSub>();
    d.Sub = fake;
    loggedIn(c.age);
    svc->sessions().SetMobileURL(std::string(kToken), std::string(kLink));
    EXPECT_EQ(downloadsAfterStop(), c.downloads) << c.name;
  }
  // The link is known but no mobile profile was ever fetched.
  fake = std::make_shared<FakeSub>();
  d.Sub = fake;
  loggedIn();
  // Only the link is put in memory. With no mobile profiles there is no age to compare, so they
  // count as stale and even an unchanged link is downloaded.
  svc->WithLock([&](const StateLock& lock) { svc->login().SetMobileURLLocked(lock, std::string(kLink)); });
  svc->sessions().SetMobileURL(std::string(kToken), std::string(kLink));
  EXPECT_EQ(downloadsAfterStop(), 1u) << "no mobile profiles cached";
}

TEST_F(MobileLinkTest, AnAnswerForAnotherLoginChangesNothing) {
  loggedIn();
  // As long as kToken but different, so the comparison refuses it; the empty token on the next
  // line is refused before any comparison.
  svc->sessions().SetMobileURL(std::string(64, 'f'), std::string(kLink));
  svc->sessions().SetMobileURL("", std::string(kLink));
  // The token passed next is the right one, so the refusal has to come from the login no longer
  // counting as logged in.
  svc->WithLock([&](const StateLock& lock) { svc->login().SetSubURLLocked(lock, ""); });
  svc->sessions().SetMobileURL(std::string(kToken), std::string(kLink));
  EXPECT_EQ(mobileURL(), "");
  EXPECT_FALSE(mobileFile());
  EXPECT_EQ(downloadsAfterStop(), 0u);
}

TEST_F(MobileLinkTest, AnEndedPackageOrAnHttpLinkDropsTheLinkAndItsProfiles) {
  // The two refused addresses are turned into an empty link first, so all three cases take the
  // path of an ended package: the old link is known, and ClearMobile drops everything.
  for (const char* link : {"", "http://panel.example/m/1", "https://user@panel.example/m/1"}) {
    loggedIn(std::chrono::minutes(1));
    int64_t rev = svc->Status().profilesRev;
    svc->sessions().SetMobileURL(std::string(kToken), link);
    EXPECT_EQ(mobileURL(), "") << link;
    EXPECT_FALSE(mobileFile()) << link;
    EXPECT_TRUE(cache()->Mobile.empty()) << link;
    EXPECT_EQ(cache()->MobileFetchedAt, 0) << link;
    EXPECT_EQ(svc->Status().profilesRev, rev + 1) << link;
    EXPECT_EQ(downloadsAfterStop(), 0u) << link;
  }
}

TEST_F(MobileLinkTest, AFailedDownloadKeepsOrDropsTheProfilesByItsCause) {
  struct {
    const char* name;
    const base::ErrorKind* kind;  // matched by identity
    bool dropped;
  } cases[] = {
      {"panel down", &sub::ErrPanelUnavailable, false},
      {"not the core's format", &sub::ErrNotXrayJSON, false},
      {"expired", &sub::ErrExpired, true},
      // Without a backend client no one can say the link was re-created: it is dead.
      {"link gone", &sub::ErrLinkGone, true},
  };
  for (const auto& c : cases) {
    fake = std::make_shared<FakeSub>();
    fake->err = base::Error("панель", *c.kind);
    d.Sub = fake;
    loggedIn(std::chrono::minutes(1));
    // Called directly, the download runs on this thread, so its effects can be checked without
    // waiting.
    svc->sessions().FetchMobile();
    EXPECT_EQ(fake->calls(), 1u) << c.name;
    EXPECT_EQ(cache()->Mobile.empty(), c.dropped) << c.name;
    EXPECT_EQ(mobileURL().empty(), c.dropped) << c.name;
    EXPECT_EQ(mobileFile(), !c.dropped) << c.name;
    svc->Close();
  }
}

TEST_F(MobileLinkTest, ALinkThePanelCallsUnknownStaysWhileTheBackendCannotBeAsked) {
  // With a backend client present, a link the panel calls unknown is no longer dropped outright:
  // FetchMobile asks CheckLink first.
  d.API = std::make_shared<const clientapi::Client>(
      clientapi::Client{.HTTP = clientapi::testlab::LabHTTP(), .DeviceKey = "0123456789ab"});
  auto doctor = std::make_shared<longRunner>();
  d.Dadude = doctor;
  fake->err = base::Error("панель", sub::ErrLinkGone);
  loggedIn(std::chrono::minutes(1));
  // A long network check holds every backend call.
  auto started = svc->Handle(base::Context::Background(), nullptr, "doctor.run",
                             json::Raw::From(R"({"long":true,"vpnOff":true})").value());
  ASSERT_FALSE(started.error) << started.error->Error();
  ASSERT_TRUE(svc->backend().LongNow());
  svc->sessions().FetchMobile();
  EXPECT_EQ(fake->calls(), 1u);
  EXPECT_EQ(mobileURL(), kLink) << "only the backend may call the link dead";
  EXPECT_TRUE(mobileFile());
  EXPECT_EQ(mobileIDs(), std::vector<std::string>{"m-old"});
  // Comes after the checks, since the link is kept only because the long check was still holding
  // the backend calls.
  doctor->go.Notify();
}

TEST_F(MobileLinkTest, ADownloadWhoseLinkWentMeanwhileStoresNothing) {
  fake->hold = std::make_shared<base::Signal>();
  // Seven hours makes the profiles stale, so the unchanged link still starts a download.
  loggedIn(std::chrono::hours(7));
  svc->sessions().SetMobileURL(std::string(kToken), std::string(kLink));
  // FetchMobile has read the link by now. Clearing it earlier could end the download before it
  // reached the panel, and the count of one below would fail.
  fake->entered.Wait();
  // ClearMobile does not take the download's mutex, so it finishes while the download is held. The
  // released download then finds that its link is no longer the current one and discards its
  // profiles.
  svc->sessions().ClearMobile("пакета «Мобильного интернета» нет");
  fake->hold->Fire();
  EXPECT_EQ(downloadsAfterStop(), 1u);
  EXPECT_TRUE(cache()->Mobile.empty());
  EXPECT_EQ(mobileURL(), "");
  EXPECT_FALSE(mobileFile());
}

TEST_F(MobileLinkTest, RefreshFetchesOnlyWithALink) {
  loggedIn();
  // RefreshMobile downloads on the calling thread, so the count is final when it returns.
  svc->sessions().RefreshMobile();
  EXPECT_EQ(fake->calls(), 0u);
  svc->WithLock([&](const StateLock& lock) { svc->login().SetMobileURLLocked(lock, std::string(kLink)); });
  svc->sessions().RefreshMobile();
  EXPECT_EQ(fake->calls(), 1u);
  EXPECT_EQ(mobileIDs(), std::vector<std::string>{MobileProfileID("aaaaaaaaaaaa")});
}

}  // namespace
}  // namespace app
