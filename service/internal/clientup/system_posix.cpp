// The adapter natively: the runner lock is an advisory lock on runner.lock, which the system drops when the process
// ends, as Windows closes the exclusive handle. There is no service control manager, scheduler, installer or
// terminal service here: those operations refuse, so natively no installation ever starts (the install folder is
// never in Program Files).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <thread>

#include "base/syserr.hpp"
#include "os/files/files.hpp"
#include "service/internal/clientup/system.hpp"

namespace clientup {
namespace {

base::Error unsupported() { return base::Error("нет на этой системе", base::errc::kUnsupported); }

class PosixSystem final : public System {
 public:
  explicit PosixSystem(const std::string& dir) : lockPath_(files::Join(dir, "runner.lock")) {}

  base::Result<bool> AcquireRunner() override {
    for (int i = 0; i < 20; ++i) {
      int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return base::Fail(base::SystemError("open", static_cast<uint32_t>(errno)));
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lock_ = fd;  // held until the process ends
        return true;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool RunnerAlive() override {
    if (lock_ >= 0) return true;
    int fd = ::open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  base::Status ArmGuard(base::Duration) override { return base::Fail(unsupported()); }
  void DisarmGuard() override {}
  std::pair<std::string, bool> DisplayVersion() override { return {"", false}; }
  std::pair<uint64_t, bool> FreeSpace(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return {0, false};
    return {static_cast<uint64_t>(st.f_bavail) * st.f_frsize, true};
  }
  base::Result<Hold> HoldFirewall(const std::string&) override { return base::Fail(unsupported()); }
  std::pair<base::Duration, bool> Idle() override { return {base::Duration::zero(), false}; }
  bool InstallDirOK(const std::string&) override { return false; }
  base::Status LaunchWindow(const std::string&, const Window&) override { return base::Fail(unsupported()); }
  bool OwnWindow(uint32_t, const std::string&) override { return false; }
  base::Result<ServiceAnswer> QueryService(const base::Context&) override { return base::Fail(unsupported()); }
  base::Status RegisterService(const std::string&) override { return base::Fail(unsupported()); }
  std::pair<int, base::Status> RunInstaller(const base::Context&, const std::string&, const std::string&,
                                            const std::string&) override {
    return {0, base::Fail(unsupported())};
  }
  void SetDisplayVersion(const std::string&) override {}
  base::Result<std::function<int()>> Spawn(const std::string&, const std::string&, const std::string&) override {
    return base::Fail(unsupported());
  }
  base::Status StartService(base::Duration) override { return base::Fail(unsupported()); }
  base::Status StopService(base::Duration) override { return base::Fail(unsupported()); }

 private:
  std::string lockPath_;
  int lock_ = -1;
};

}  // namespace

std::shared_ptr<System> NewSystem(const std::string& dir) { return std::make_shared<PosixSystem>(dir); }

void harden() {}

}  // namespace clientup
