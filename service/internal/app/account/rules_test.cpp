// The account side's pure rules: waits named to the user, backend failures as the user sees them, the visible
// profile list, and the match of a server that the panel renamed.
#include <gtest/gtest.h>

#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/cache.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Table-driven checks of pure functions: each test builds its input in memory, calls the function
// and compares the answer, with no service, file or network involved. The list, comparison and
// rename tests share the helper profile(), which builds one cached profile from an id, a name and
// a JSON text. The tests share no state, so they can run in any order.
TEST(HumanWait, RoundsUp) {
  struct Case {
    std::chrono::milliseconds wait;
    std::string text;
  } cases[] = {{0ms, "1 с"}, {1200ms, "2 с"}, {59s, "59 с"}, {60s, "1 мин"}, {61s, "2 мин"}, {3600s, "60 мин"}};
  // A started unit counts as a whole one: 1200ms gives "2 с" and 61s gives "2 мин". Zero still
  // gives "1 с", 60s is where minutes take over, and hours are not used, so 3600s stays "60 мин".
  for (const auto& c : cases) EXPECT_EQ(HumanWait(c.wait), c.text) << c.wait.count();
}

TEST(SubError, ByIdentityThroughWrapping) {
  struct Case {
    const base::ErrorKind* kind;
    std::string code;
    // Expected second half of SubError's pair: true for the four failures that concern the
    // account, false for the two that are blamed on the panel and share one code.
    bool account;
  } cases[] = {{&sub::ErrExpired, "expired", true},
               {&sub::ErrNoDeviceSlot, "no_device_slot", true},
               {&sub::ErrTrafficLimit, "traffic_limit", true},
               {&sub::ErrLinkGone, "no_subscription", true},
               {&sub::ErrNotXrayJSON, "panel_unavailable", false},
               {&sub::ErrPanelUnavailable, "panel_unavailable", false}};
  for (const auto& c : cases) {
    // The kind sits in the middle of the chain, under one more plain layer, so a lookup that saw
    // just the outermost error would fail here.
    auto e = base::Error("причина").Wrap("загрузка", *c.kind).Wrap("ещё слой");
    auto [info, account] = SubError(e);
    EXPECT_EQ(info.code, c.code) << c.kind->name();
    EXPECT_EQ(account, c.account) << c.kind->name();
  }
  auto [gone, _] = SubError(base::Error("x", sub::ErrLinkGone));
  EXPECT_EQ(gone.action, "login");
  EXPECT_EQ(gone.title, "Нужно войти заново");
}

// The config must be valid JSON, because the parse result is unwrapped with value(). Pass an empty
// source to imitate an entry that was stored without one.
CachedProfile profile(std::string id, std::string name, const std::string& config, std::string source = "main") {
  CachedProfile p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Source = std::move(source);
  p.Config = json::Raw::From(config).value();
  return p;
}

TEST(ProfileList, MobileTwinsAndSources) {
  SubCache c;
  c.FetchedAt = 100;
  c.ExpiresAt = 200;
  c.Profiles = {profile("aaaaaaaaaaaa", "A", "{}", ""), profile("bbbbbbbbbbbb", "B", "{}")};
  // The twin is found by id: this entry carries the id derived from A's, so A gets a twin, while B
  // has no such entry and its field stays empty.
  c.Mobile = {profile(MobileProfileID("aaaaaaaaaaaa"), "A моб", "{}", "mobile")};
  c.Mobile[0].CDN = true;

  auto r = ResultOf(c);
  // Main profiles come first and mobile ones after them, 2 + 1 = 3. ASSERT stops the test here,
  // since the indexes below need all three.
  ASSERT_EQ(r.profiles.size(), 3u);
  EXPECT_EQ(r.profiles[0].source, "main");  // an older file without sources
  EXPECT_EQ(r.profiles[0].mobileTwin, MobileProfileID("aaaaaaaaaaaa"));
  EXPECT_EQ(r.profiles[1].mobileTwin, "");
  EXPECT_EQ(r.profiles[2].mobileTwin, "");  // mobile profiles never carry one
  EXPECT_EQ(r.fetchedAt, 100);
  ASSERT_TRUE(r.account);
  EXPECT_EQ(r.account->expiresAt, 200);
  EXPECT_EQ(MobileProfileID("aaaaaaaaaaaa").size(), 12u);
  EXPECT_NE(MobileProfileID("aaaaaaaaaaaa"), MobileProfileID("bbbbbbbbbbbb"));
}

TEST(ProfileList, SameListComparesIdsAndNamesOnly) {
  SubCache a;
  a.Profiles = {profile("1", "A", R"({"x":1})"), profile("2", "B", "{}")};
  // Each variant is a copy of a with one aspect changed, except this one, which changes both a
  // configuration and Total and must still count as the same list.
  SubCache configs = a;
  configs.Profiles[0].Config = json::Raw::From(R"({"x":2})").value();
  configs.Total = 5;
  SubCache renamed = a;
  renamed.Profiles[1].Name = "C";
  SubCache reordered = a;
  std::swap(reordered.Profiles[0], reordered.Profiles[1]);
  SubCache mobile = a;
  mobile.Mobile = {profile("m", "M", "{}", "mobile")};

  EXPECT_TRUE(ProfilesSame(&a, &configs));
  EXPECT_FALSE(ProfilesSame(&a, &renamed));
  EXPECT_FALSE(ProfilesSame(&a, &reordered));
  EXPECT_FALSE(ProfilesSame(&a, &mobile));
  EXPECT_FALSE(ProfilesSame(&a, nullptr));
  // Two null caches are equal, but a null one never equals a filled one.
  EXPECT_TRUE(ProfilesSame(nullptr, nullptr));
}

TEST(RenamedProfile, SameServerUnderAnotherId) {
  // The cases vary this text. Only the top-level remarks and the order of top-level members may
  // differ for a match; the order inside settings may not.
  const std::string config = R"({"remarks":"DE","outbounds":[{"tag":"proxy","settings":{"b":1,"a":2}}]})";
  struct Case {
    std::string name;
    std::vector<CachedProfile> main;
    std::vector<CachedProfile> mobile;
    CachedProfile wanted;
    std::string found;  // empty: none
  } cases[] = {
      {"remarks, member order and white space aside",
       {profile("new", "DE", R"({ "outbounds" : [{"tag":"proxy","settings":{"b":1,"a":2}}], "remarks":"Германия"})")},
       {},
       profile("old", "DE", config),
       "new"},
      {"nested member order counts",
       {profile("new", "DE", R"({"outbounds":[{"tag":"proxy","settings":{"a":2,"b":1}}]})")},
       {},
       profile("old", "DE", config),
       ""},
      {"two candidates find nothing",
       {profile("n1", "DE", config), profile("n2", "DE 2", config)},
       {},
       profile("old", "DE", config),
       ""},
      {"a mobile profile never matches a main one",
       {},
       {profile("m1", "DE", config, "mobile")},
       profile("old", "DE", config),
       ""},
      {"the same id is no rename", {profile("old", "DE", config)}, {}, profile("old", "DE", config), ""},
      {"an empty configuration matches nothing", {profile("new", "DE", config)}, {}, CachedProfile{}, ""},
  };
  for (const auto& c : cases) {
    SubCache cache;
    cache.Profiles = c.main;
    cache.Mobile = c.mobile;
    // No match is turned into an empty id, so that a case can state it as an empty found.
    auto got = RenamedProfile(&cache, c.wanted);
    EXPECT_EQ(got ? got->ID : "", c.found) << c.name;
  }
  EXPECT_FALSE(RenamedProfile(nullptr, profile("old", "DE", config)));
  // Two null documents are equal as JSON and still do not count as the same server, so profiles
  // without a configuration are not paired up.
  EXPECT_FALSE(SameWithoutRemarks(json::Raw::From("null").value(), json::Raw::From("null").value()));
}

}  // namespace
}  // namespace app
