#include "service/internal/peer/peer.hpp"

#include <gtest/gtest.h>

namespace peer {
namespace {

class PeerTest : public testing::Test {
 protected:
  void SetUp() override {
    SetConsoleSessionFunc([this] { return console_; });
  }
  void TearDown() override { SetConsoleSessionFunc(nullptr); }
  uint32_t console_ = 1;
};

TEST_F(PeerTest, RightsFollowTheTokenAndTheConsole) {
  Info user{.Known = true, .PID = 40, .Session = 1, .User = "S-1-5-21-1-2-3-1001"};
  EXPECT_TRUE(user.AtConsole());
  EXPECT_TRUE(user.CanManage());
  EXPECT_FALSE(user.IsAdmin());

  console_ = 2;  // another user took the console: the right goes at once
  EXPECT_FALSE(user.CanManage());
  console_ = 0xFFFFFFFF;
  EXPECT_FALSE(user.AtConsole());

  Info admin = user;
  admin.Admin = true;
  EXPECT_TRUE(admin.IsAdmin());
  EXPECT_FALSE(admin.IsElevated());
  EXPECT_TRUE(admin.CanManage());

  Info unknown;
  EXPECT_FALSE(unknown.CanManage());
  EXPECT_TRUE(Info{.Local = true}.CanManage());
}

TEST_F(PeerTest, KeysShareOnlyWhatIsUnidentified) {
  EXPECT_EQ(Info{}.Key(), "?");
  EXPECT_EQ(Info{.Local = true}.Key(), "local");
  EXPECT_EQ((Info{.Known = true, .PID = 77}.Key()), "pid:77");
  EXPECT_EQ((Info{.Known = true, .PID = 77, .User = "S-1-5-18"}.Key()), "S-1-5-18");
}

}  // namespace
}  // namespace peer
