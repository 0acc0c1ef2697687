// This process's identity, seen both directly and through its process id.
#include <gtest/gtest.h>

#include "os/security/security.hpp"

namespace security {
namespace {

// Checks that reading the own token directly and looking it up by pid give the same user and
// rights, and that the two shortcut functions agree with them. A token may be admin without being
// elevated, but not the reverse.
TEST(Security, OwnIdentityAgreesWithItsPid) {
  auto own = CurrentToken();
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_TRUE(own->user.starts_with("S-1-")) << own->user;
  EXPECT_TRUE(!own->elevated || own->admin) << "elevated implies administrator";

  auto byPid = TokenOf(CurrentProcessId());
  ASSERT_TRUE(byPid) << byPid.error().Message();
  EXPECT_EQ(byPid->user, own->user);
  EXPECT_EQ(byPid->elevated, own->elevated);
  EXPECT_EQ(byPid->admin, own->admin);
  EXPECT_EQ(RunsElevated(), own->elevated);
  EXPECT_EQ(RunsAsSystem(), own->user == kSystemSid);

  auto session = SessionOf(CurrentProcessId());
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_NE(*session, kNoSession);
  // A pid expected to match no process must give an error, not a default value.
  EXPECT_FALSE(SessionOf(0xFFFFFFF0u).has_value());
  EXPECT_FALSE(TokenOf(0xFFFFFFF0u).has_value());
}

}  // namespace
}  // namespace security
