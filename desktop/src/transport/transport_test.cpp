// The server check of the control pipe.
#include <gtest/gtest.h>

#include "desktop/src/transport/transport.hpp"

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
