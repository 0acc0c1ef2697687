// What one caller of the control channel may cost the others, with the service program itself and a plain user's
// program beside it.
#include <gtest/gtest.h>

#include "service/cmd/kvelo-svc/child_test.hpp"

namespace svc {
namespace {

using namespace std::chrono_literals;

// The answer to one request on its own connection, or empty when none comes within the wait.
std::string callWithin(DebugRun::Other& conn, std::string_view line, std::chrono::seconds wait) {
  if (!conn.framed) return "";
  auto ctx = base::Context::Background().WithTimeout(wait);
  if (!conn.framed->WriteFrame(ctx, line)) return "";
  return conn.framed->ReadFrame(ctx).value_or("");
}

// A plain user's program opens as many connections as it may, stops reading, and makes every one of them hold its
// whole budget of requests: another caller's status, hello and settings.get are answered within seconds while it
// stays, and again once it has gone.
TEST(Channel, AProgramThatStopsReadingCostsOnlyItself) {
  constexpr uint32_t kNobody = 65534;
  std::string stall = besideTests("stall");
  if (stall.empty() || !security::RunsAsSystem()) GTEST_SKIP() << "natively and as root only";
  DebugRun run("stall");
  run.Start();
  auto ctx = base::Context::Background().WithTimeout(120s);
  auto program = proc::Process::Start({.program = stall,
                                       .args = {run.pipe(), std::to_string(kNobody), "8"},
                                       .in = proc::Stdio::kPipe,
                                       .out = proc::Stdio::kPipe,
                                       .err = proc::Stdio::kInherit});
  ASSERT_TRUE(program) << program.error().Message();
  std::string said;
  while (said.find('\n') == std::string::npos) {
    char buf[64];
    auto n = program->Stdout()->Read(ctx, buf);
    ASSERT_TRUE(n) << "the program did not fill its connections: " << n.error().Message() << "\n" << run.logText();
    said.append(buf, *n);
  }
  ASSERT_EQ(said, "ready\n");

  auto asks = [&](std::string_view when) {
    auto other = run.Connect();
    int id = 1;
    for (std::string_view method : {"status", "hello", "settings.get", "status", "hello", "settings.get"}) {
      std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"("})";
      std::string answer = callWithin(other, line, 5s);
      EXPECT_NE(answer.find(R"("id":)" + std::to_string(id) + R"(,"result":)"), std::string::npos)
          << when << ": " << method << " got " << (answer.empty() ? "no answer" : answer);
      ++id;
    }
  };
  asks("while the program stays");
  ASSERT_TRUE(program->Stdin()->Write(ctx, "\n"));
  program->Stdin()->Close();
  EXPECT_EQ(program->Wait(ctx).value_or(99), 0u);
  asks("after the program has gone");
  run.Kill();
}

}  // namespace
}  // namespace svc
