// Weak Wi-Fi through the program itself, under Wine with the lab's WLAN service and network shell: the finding
// comes, and the network's name and the access point's address never reach the report. The native stand-in has no
// service manager, so the section is empty there and only the parsing tests speak for it.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/ipc/report.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"

namespace doctor {
namespace {

using namespace std::chrono_literals;

constexpr char kScExe[] = "C:\\windows\\system32\\sc.exe";

proc::Output sc(std::vector<std::string> args) {
  auto run = proc::Run(base::Context::Background().WithTimeout(30s), {.program = kScExe, .args = std::move(args)}, {});
  return run ? *run : proc::Output{};
}

// The WLAN service, registered for one test and removed after it whatever the test's outcome.
class WlanService {
 public:
  explicit WlanService(const std::string& binary) {
    remove();
    sc({"create", "WlanSvc", "binPath=", binary});
    sc({"start", "WlanSvc"});
  }
  ~WlanService() { remove(); }
  bool running() const {
    auto deadline = base::Context::Background().WithTimeout(20s);
    while (!deadline.Ended()) {
      if (sc({"query", "WlanSvc"}).out.find("RUNNING") != std::string::npos) return true;
      (void)deadline.Sleep(100ms);
    }
    return false;
  }

 private:
  static void remove() {
    sc({"stop", "WlanSvc"});
    sc({"delete", "WlanSvc"});
  }
};

constexpr std::string_view kWeakWiFi =
    "\r\nThere is 1 interface on the system:\r\n\r\n"
    "    Name                   : Wi-Fi\r\n"
    "    Description            : Intel(R) Wi-Fi 6 AX201 160MHz\r\n"
    "    Physical address       : 8c:c6:81:2a:3b:4c\r\n"
    "    State                  : connected\r\n"
    "    SSID                   : Квартира-Зелёная\r\n"
    "    BSSID                  : 3a:1f:09:c4:d2:77\r\n"
    "    Radio type             : 802.11ac\r\n"
    "    Band                   : 5 GHz\r\n"
    "    Channel                : 44\r\n"
    "    Receive rate (Mbps)    : 6\r\n"
    "    Transmit rate (Mbps)   : 6\r\n"
    "    Signal                 : 23%\r\n"
    "    Profile                : Квартира-Зелёная\r\n";

TEST(ProgramWiFi, WeakSignalIsFoundAndTheNetworkNameNeverShown) {
  const std::string self = *files::ModulePath();
  if (!self.ends_with(".exe")) GTEST_SKIP() << "the native stand-in has no service manager";
  const std::string bin = files::DirName(self);
  WlanService service(files::Join(bin, "lab-wlansvc.exe"));
  ASSERT_TRUE(service.running());

  labtest::Scratch dir{"orv-wifi-"};
  ASSERT_TRUE(files::WriteFile(dir / "netsh.txt", kWeakWiFi));
  std::vector<std::string> env = proc::Environment();
  env.push_back("LAB_NETSH=" + (dir / "netsh.txt"));
  auto run = proc::Run(base::Context::Background().WithTimeout(3min),
                       {.program = files::Join(bin, "kvelo-doctor.exe"), .args = {"--json"}, .env = env}, {});
  ASSERT_TRUE(run) << run.error().Message();
  auto report = json::Decode<ipc::Report>(run->out);
  ASSERT_TRUE(report) << run->err;
  const ipc::Finding* weak = nullptr;
  for (const ipc::Finding& f : report->findings)
    if (f.id == "wifi.weak") weak = &f;
  // Without the finding, say which condition of the section failed: a service the doctor did not see running leaves
  // the section empty, a network shell that stayed silent for its 10 s fails it.
  ASSERT_NE(weak, nullptr) << "the WLAN service runs after the run: " << service.running() << "\n" << run->out;
  EXPECT_EQ(weak->title, "Слабый сигнал Wi-Fi (23%)");
  EXPECT_EQ(weak->severity, "warn");
  const ipc::Check* row = nullptr;
  for (const ipc::Check& c : report->checks)
    if (c.id == "adapter.wifi") row = &c;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->ok, false);
  EXPECT_EQ(row->detail, "сигнал 23%, 5 GHz, канал 44, 802.11ac, приём 6 Мбит/с");
  EXPECT_EQ(run->out.find("Квартира"), std::string::npos) << run->out;
  EXPECT_EQ(run->out.find("3a:1f:09"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace doctor
