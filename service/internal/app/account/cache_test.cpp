// The subscription cache at start: which profiles.bin is taken, ignored or deleted, and the link beside it.
#include "service/internal/app/account/cache.hpp"

#include <gtest/gtest.h>

#include "os/files/files.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/fixtures_test.hpp"
#include "service/internal/app/service.hpp"

namespace app {
namespace {

base::Result<std::string> plain(std::string_view s) { return std::string(s); }

class CacheLoad : public ::testing::Test {
 protected:
  std::unique_ptr<Service> start() {
    Deps d;
    d.DataDir = dir_.path();
    d.Protect = plain;
    d.Unprotect = plain;
    auto s = Service::New(nullptr, std::move(d)).value();
    EXPECT_TRUE(s->Start());
    return s;
  }
  size_t cached(Service& s) {
    return s.WithLock([&](const StateLock& lock) {
      auto c = s.cache().Current(lock);
      return c ? c->Profiles.size() : 0;
    });
  }
  Scratch dir_;
};

TEST_F(CacheLoad, WhichFileIsTaken) {
  ASSERT_TRUE(LoginFiles(dir_.path(), plain, plain).Save(kSubFile, "https://panel.orvanta.test/s/x"));
  const std::string profile =
      R"({"id":"aaaaaaaaaaaa","name":"A","kind":"ws","cdn":false,"balancer":false,"config":{}})";
  struct Case {
    std::string file;
    size_t profiles;
    bool kept;
  } cases[] = {
      {R"({"v":1,"fetchedAt":5,"profiles":[)" + profile + "]}", 1, true},  // no "source": listed as main
      {R"({"v":1,"fetchedAt":5,"profiles":[]})", 0, true},                 // no main profile: ignored
      {"not json", 0, false},                                              // deleted
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::WriteFile(dir_ / "profiles.bin", c.file));
    auto s = start();
    EXPECT_TRUE(s->Status().loggedIn);
    EXPECT_EQ(cached(*s), c.profiles) << c.file;
    EXPECT_EQ(files::Exists(dir_ / "profiles.bin"), c.kept) << c.file;
    if (c.profiles > 0) {
      auto listed = s->cache().Profiles(base::Context::Background());
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->profiles[0].source, "main");
    }
  }
}

TEST_F(CacheLoad, AnUnusableLinkIsNotTaken) {
  ASSERT_TRUE(LoginFiles(dir_.path(), plain, plain).Save(kSubFile, "http://panel.orvanta.test/s/x"));
  auto s = start();
  EXPECT_FALSE(s->Status().loggedIn);
  EXPECT_TRUE(files::Exists(dir_ / "sub.bin"));  // kept: the next login writes a good one
  EXPECT_EQ(s->cache().Profiles(base::Context::Background()).error().code, "no_subscription");
}

}  // namespace
}  // namespace app
