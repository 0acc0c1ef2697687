// The program's --restore-proxy start, run as the logon's RunOnce value runs it: it finds the marker in the user's
// local data folder and gives the user's proxy back. The folder is under a Cyrillic name, as a Russian user's is.
#include <gtest/gtest.h>

#include "base/text/strings.hpp"
#include "config/product.hpp"
#include "desktop/src/sysproxy/proxy.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"
#include "os/registry/registry.hpp"

namespace desktop {
namespace {

std::string programPath() {
  auto self = *files::ModulePath();
  return files::Join(files::DirName(self), self.ends_with(".exe") ? "OrvantaVPN.exe" : "OrvantaVPN");
}

bool restoreAtLogonSet() {
  auto key = registry::Key::Open(registry::Root::kCurrentUser, sysproxy::kRunOnceKey);
  return key && key->GetString(sysproxy::kRunOnceValue).has_value();
}

TEST(RestoreProxyStart, GivesTheUsersProxyBackFromAMarkerUnderACyrillicProfile) {
  sysproxy::System& system = sysproxy::UserSystem();
  auto found = system.ReadValues();
  ASSERT_TRUE(found) << found.error().Message();

  labtest::Scratch scratch;
  const std::string local = files::Join(files::Join(files::Join(scratch.path(), "Иван"), "AppData"), "Local");
  const std::string marker = files::Join(files::Join(local, product::Get().appId), std::string(sysproxy::kMarkerName));
  const sysproxy::Snapshot users{sysproxy::kDirect | sysproxy::kUseProxy, "Пётр-нетбук:3128", "<local>", ""};
  const sysproxy::Snapshot ours = sysproxy::Ours("127.0.0.1:10809");
  ASSERT_TRUE(sysproxy::WriteMarker(marker, {1, ours, users}));
  ASSERT_TRUE(system.WriteValues(ours));
  ASSERT_TRUE(system.SetRestoreAtLogon());

  std::vector<std::string> env;
  for (const std::string& e : proc::Environment())
    if (!text::EqualAsciiFold(std::string_view(e).substr(0, 13), "LOCALAPPDATA=")) env.push_back(e);
  env.push_back("LOCALAPPDATA=" + local);
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(1));
  auto run = proc::Run(ctx, {.program = programPath(), .args = {"--restore-proxy"}, .env = env}, {});
  ASSERT_TRUE(run) << run.error().Message();

  auto now = system.ReadValues();
  bool logon = restoreAtLogonSet();
  (void)system.WriteValues(*found);
  (void)system.ClearRestoreAtLogon();
  EXPECT_EQ(run->exitCode, 0u) << run->err;
  EXPECT_TRUE(run->err.empty()) << run->err;
  ASSERT_TRUE(now) << now.error().Message();
  // Wine's WinINet keeps the proxy bit of the flags alone.
  EXPECT_NE(now->flags & sysproxy::kUseProxy, 0u);
  EXPECT_EQ(now->server, users.server);
  EXPECT_EQ(now->bypass, users.bypass);
  EXPECT_FALSE(files::Exists(marker));
  EXPECT_FALSE(logon);
}

}  // namespace
}  // namespace desktop
