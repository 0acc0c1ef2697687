// The server check of the control pipe.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/src/transport/transport.hpp"
#include "lab/testing/testing.hpp"
#include "os/security/security.hpp"

namespace transport {
namespace {

TEST(PipeServer, OnlyTheServiceInSessionZeroOwnedByTheSystem) {
  auto session = [](uint32_t s) { return Result<uint32_t>(s); };
  auto owner = [](std::string o) { return Result<std::string>(std::move(o)); };
  EXPECT_TRUE(CheckServer(session(0), owner("S-1-5-18")));
  EXPECT_TRUE(CheckServer(session(0), owner("S-1-5-32-544")));

  struct Case {
    Result<uint32_t> session;
    Result<std::string> owner;
    std::string_view text;
  } cases[] = {
      {session(1), owner("S-1-5-18"), "канал kvelo-vpn открыт не службой"},
      {session(0), owner("S-1-5-21-1-2-3-1000"), "владелец канала kvelo-vpn — не система"},
      {base::Fail("GetNamedPipeServerSessionId: 6"), owner("S-1-5-18"),
       "не удалось проверить сеанс канала kvelo-vpn: GetNamedPipeServerSessionId: 6"},
      {session(0), base::Fail("GetSecurityInfo: 5"),
       "не удалось проверить владельца канала kvelo-vpn: GetSecurityInfo: 5"},
  };
  for (const auto& c : cases) {
    auto st = CheckServer(c.session, c.owner);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
    EXPECT_TRUE(st.error().Is(base::errc::kAccessDenied));
  }
}

}  // namespace
}  // namespace transport

namespace transport {
namespace {

// A pipe served by an ordinary program of the user's own session: refused before a byte is written to it. Natively
// a socket has no session and its owner is the same administrator as the service's, so only Windows can tell.
TEST(PipeServer, AnImpostorReceivesNoByte) {
  if (!labtest::UnderWine()) GTEST_SKIP() << "natively an impostor of the same user cannot be told apart";
  std::string name = R"(\\.\pipe\orv-impostor-)" + std::to_string(security::CurrentProcessId());
  auto listener = pipes::Listen({.name = name});
  ASSERT_TRUE(listener) << listener.error().Message();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  std::string received;
  std::thread server([&] {
    auto conn = (*listener)->Accept(ctx);
    if (!conn) return;
    auto all = base::ReadAll(ctx, **conn, 1 << 16);
    if (all) received = *all;
  });
  auto opened = Open(ctx, name);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "канал kvelo-vpn открыт не службой");
  // The client is gone: an accepted connection reads to its end, a pending accept ends with the listener.
  (*listener)->Close();
  server.join();
  EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace transport
