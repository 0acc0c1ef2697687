// The service under the service control manager: registered, started, answering on its pipe, stopped and removed.
#include "service/cmd/kvelo-svc/winsvc.hpp"

#include <gtest/gtest.h>

#include "lab/testing/testing.hpp"
#include "service/cmd/kvelo-svc/child_test.hpp"

namespace svc {
namespace {

using namespace std::chrono_literals;

TEST(ServiceCommandLine, QuotesThePathWhenItMustOrAlways) {
  const struct {
    const char* path;
    bool always;
    const char* want;
  } cases[] = {
      {R"(C:\Orvanta\kvelo-svc.exe)", false, R"(C:\Orvanta\kvelo-svc.exe run)"},
      {R"(C:\Program Files\Orvanta VPN\kvelo-svc.exe)", false, R"("C:\Program Files\Orvanta VPN\kvelo-svc.exe" run)"},
      {"C:\\a\tb\\kvelo-svc.exe", false, "\"C:\\a\tb\\kvelo-svc.exe\" run"},
      {R"(C:\Orvanta\kvelo-svc.exe)", true, R"("C:\Orvanta\kvelo-svc.exe" run)"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceCommandLine(c.path, c.always), c.want) << c.path;
}

// One command of the program, its exit code and its output.
struct Ran {
  uint32_t code = 0;
  std::string out;
};
Ran command(std::vector<std::string> args) {
  auto r = proc::Run(base::Context::Background().WithTimeout(90s),
                     {.program = besideTests("kvelo-svc"), .args = std::move(args)});
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {};
  return {r->exitCode, r->out + r->err};
}

// Connects to the service's own pipe, waiting while it comes up.
std::string ask(std::string_view line) {
  auto ctx = base::Context::Background().WithTimeout(30s);
  base::Result<pipes::ConnPtr> conn = base::Fail("не начато");
  while (!ctx.Ended()) {
    conn = pipes::Dial(ctx, R"(\\.\pipe\kvelo-vpn)");
    if (conn) break;
    static_cast<void>(ctx.WithTimeout(50ms).Sleep(50ms));
  }
  if (!conn) return conn.error().Message();
  ipc::Conn framed(**conn);
  if (!framed.WriteFrame(ctx, line)) return "не отправлено";
  return framed.ReadFrame(ctx).value_or("нет ответа");
}

TEST(WindowsService, InstallStartAnswerKeepSettingsAndUninstall) {
  if (!labtest::UnderWine()) GTEST_SKIP() << "the service control manager is Windows' own";
  static_cast<void>(command({"uninstall", "-purge"}));  // what an interrupted earlier run may have left

  Ran installed = command({"install"});
  ASSERT_EQ(installed.code, 0u) << installed.out;
  EXPECT_NE(installed.out.find("служба установлена: OrvantaVPN"), std::string::npos);
  EXPECT_EQ(command({"install"}).code, 0u);  // over an existing registration: repaired, not refused

  ASSERT_EQ(command({"start"}).code, 0u);
  EXPECT_EQ(command({"start"}).code, 0u);  // already running is success
  EXPECT_NE(ask(R"({"id":1,"method":"hello","params":{"client":"test"}})").find(R"("proto":1)"), std::string::npos);
  EXPECT_NE(ask(R"({"id":2,"method":"settings.set","params":{"killSwitch":true}})").find(R"("killSwitch":true)"),
            std::string::npos);

  ASSERT_EQ(command({"stop"}).code, 0u);
  ASSERT_EQ(command({"start"}).code, 0u);
  EXPECT_NE(ask(R"({"id":3,"method":"settings.get"})").find(R"("killSwitch":true)"), std::string::npos);

  Ran removed = command({"uninstall", "-purge"});
  EXPECT_EQ(removed.code, 0u) << removed.out;
  EXPECT_NE(removed.out.find("служба удалена"), std::string::npos);
  EXPECT_EQ(command({"stop"}).code, 0u);  // an absent service is stopped
  Ran absent = command({"start"});
  EXPECT_EQ(absent.code, 1u);
  EXPECT_NE(absent.out.find("kvelo-svc: служба не установлена"), std::string::npos) << absent.out;
}

TEST(WindowsService, RunFromAConsoleIsRefused) {
  Ran ran = command({"run"});
  EXPECT_EQ(ran.code, 1u);
  EXPECT_NE(ran.out.find("эту команду запускает Windows; для отладки — kvelo-svc debug"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace svc
