/*
 * Checks Parse on one full URL, part by part, on a port left empty after its colon, and on four
 * texts it must refuse.
 */
#include "net/url/url.hpp"

#include <gtest/gtest.h>

namespace url {
namespace {

TEST(Url, SplitsAnAbsoluteUrlIntoItsParts) {
  auto u = Parse("HTTPS://user:pw@[2001:db8::1]:8443/a/b?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "[2001:db8::1]");
  EXPECT_EQ(u->HostName(), "2001:db8::1");
  EXPECT_EQ(u->PortNumber(), 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "top");

  // The lone colon gives a port that is present but empty, so PortNumber has no number to return.
  auto bare = Parse("http://example.com:");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "example.com");
  EXPECT_EQ(bare->port, "");
  EXPECT_FALSE(bare->PortNumber());
}

TEST(Url, RefusesWhatTheGrammarDoesNot) {
  for (const char* bad : {"http://host:port/", "http://h/%zz", "no-scheme", "http://a b/"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace url
