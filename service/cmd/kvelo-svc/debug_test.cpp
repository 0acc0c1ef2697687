// The service program itself, run as a child in the foreground debug mode, answering on its control channel.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/ipc/conn.hpp"
#include "core/ipc/frame.hpp"
#include "os/files/files.hpp"
#include "os/pipes/pipes.hpp"
#include "os/proc/proc.hpp"
#include "os/security/security.hpp"

namespace svc {
namespace {

using namespace std::chrono_literals;

std::string program() {
  std::string dir = files::ModuleDir().value();
  for (const char* name : {"kvelo-svc.exe", "kvelo-svc"}) {
    std::string p = files::Join(dir, name);
    if (files::Exists(p)) return p;
  }
  return "";
}

TEST(DebugRun, AnswersHelloAndSendsTheStatusToASubscriber) {
  std::string data = files::Join(files::TempDir(), "kvelo-debug-" + std::to_string(security::CurrentProcessId()));
  ASSERT_TRUE(files::RemoveAll(data));
  std::string pipe = files::Separator() == '\\'
                         ? R"(\\.\pipe\kvelo-test-)" + std::to_string(security::CurrentProcessId())
                         : files::Join(data + "-sock", "kv.sock");
  if (files::Separator() != '\\') {
    ASSERT_TRUE(files::CreateDirs(data + "-sock"));
  }

  auto child = proc::Process::Start({.program = program(), .args = {"debug", "-data", data, "-socket", pipe}});
  ASSERT_TRUE(child) << child.error().Message();
  auto ctx = base::Context::Background().WithTimeout(20s);
  base::Result<pipes::ConnPtr> conn = base::Fail("не начато");
  while (!ctx.Ended()) {
    conn = pipes::Dial(ctx, pipe);
    if (conn) break;
    static_cast<void>(ctx.WithTimeout(20ms).Sleep(20ms));
  }
  ASSERT_TRUE(conn) << conn.error().Message();

  ipc::Conn framed(**conn);
  ASSERT_TRUE(framed.WriteFrame(ctx, R"({"id":1,"method":"hello","params":{"client":"test"}})"));
  EXPECT_EQ(framed.ReadFrame(ctx).value(), R"({"id":1,"result":{"service":"0.4.8","os":"windows","proto":1}})");
  ASSERT_TRUE(framed.WriteFrame(ctx, R"({"id":2,"method":"subscribe","params":{"events":["status"]}})"));
  EXPECT_EQ(framed.ReadFrame(ctx).value(), R"({"id":2,"result":{}})");
  auto event = json::Decode<ipc::Event>(framed.ReadFrame(ctx).value());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "status");

  ASSERT_TRUE(child->Kill());
  static_cast<void>(child->Wait(ctx));
  EXPECT_TRUE(files::Exists(files::Join(files::Join(data, "logs"), "service.log")));
  static_cast<void>(files::RemoveAll(data));
  static_cast<void>(files::RemoveAll(data + "-sock"));
}

}  // namespace
}  // namespace svc
