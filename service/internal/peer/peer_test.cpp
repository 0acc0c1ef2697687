// The rules of a caller's identity, and the identity a connection gives: its own, however its process id is reused.
#include "service/internal/peer/peer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"
#include "os/pipes/pipes.hpp"
#include "os/proc/proc.hpp"
#include "os/security/security.hpp"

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

constexpr const char* kOpenToUsers = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";

// A client of this process is known by its own token, with the session that token belongs to.
TEST(PeerOf, OwnClientIsKnownByItsToken) {
  std::string name = R"(\\.\pipe\orv-test-peer-)" + std::to_string(security::CurrentProcessId());
  auto listener = pipes::Listen({.name = name, .sddl = kOpenToUsers});
  ASSERT_TRUE(listener) << listener.error().Message();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  base::Result<pipes::ConnPtr> client = base::Fail("не начато");
  std::thread dialer([&] { client = pipes::Dial(ctx, name); });
  auto conn = (*listener)->Accept(ctx);
  dialer.join();
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(client) << client.error().Message();

  Info info = Of(**conn);
  auto own = security::CurrentToken();
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_TRUE(info.Known);
  EXPECT_EQ(info.PID, security::CurrentProcessId());
  EXPECT_EQ(info.Session, *security::SessionOf(security::CurrentProcessId()));
  EXPECT_EQ(info.User, own->user);
  EXPECT_EQ(info.Elevated, own->elevated);
  EXPECT_EQ(info.Admin, own->admin || own->elevated);
}

// A plain user connects, hands the connection to a child, and its own process becomes root before the server
// looks (the lab's impostor, natively as root): the connection stays that user's, every time.
TEST(PeerOf, ProcessThatBecomesRootAfterConnectingIsNotTakenForIt) {
  constexpr uint32_t kNobody = 65534;
  constexpr int kTries = 1000;
  std::string impostor = files::Join(files::ModuleDir().value(), "impostor");
  if (!files::Exists(impostor) || !security::RunsAsSystem()) GTEST_SKIP() << "natively and as root only";
  labtest::Scratch dir("orv-peer-");
  std::string path = dir / "control.sock";
  auto listener = pipes::Listen({.name = path, .sddl = kOpenToUsers});
  ASSERT_TRUE(listener) << listener.error().Message();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
  auto rounds = proc::Process::Start({.program = impostor,
                                      .args = {path, std::to_string(kNobody), std::to_string(kTries)},
                                      .in = proc::Stdio::kPipe,
                                      .out = proc::Stdio::kPipe,
                                      .err = proc::Stdio::kInherit});
  ASSERT_TRUE(rounds) << rounds.error().Message();
  std::string lines;
  int takenForRoot = 0;
  for (int i = 0; i < kTries; ++i) {
    // The round's process id comes once that process is root and the connection waits in the backlog.
    while (lines.find('\n') == std::string::npos) {
      char buf[64];
      auto n = rounds->Stdout()->Read(ctx, buf);
      ASSERT_TRUE(n) << "round " << i << ": " << n.error().Message();
      lines.append(buf, *n);
    }
    uint32_t pid = static_cast<uint32_t>(std::stoul(lines.substr(0, lines.find('\n'))));
    lines.erase(0, lines.find('\n') + 1);
    auto conn = (*listener)->Accept(ctx);
    ASSERT_TRUE(conn) << conn.error().Message();
    Info info = Of(**conn);
    EXPECT_EQ(info.PID, pid);
    if (info.User != security::NativeUserSid(kNobody) || info.IsAdmin()) ++takenForRoot;
    ASSERT_TRUE(rounds->Stdin()->Write(ctx, "\n"));
  }
  EXPECT_EQ(takenForRoot, 0) << "of " << kTries;
  EXPECT_EQ(rounds->Wait(ctx).value_or(99), 0u);
}

}  // namespace
}  // namespace peer
