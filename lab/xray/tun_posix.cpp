// The TUN adapter on the native target: /dev/net/tun, the alias in sysfs, the MTU and the up flag by ioctl.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/syserr.hpp"
#include "lab/xray/tun.hpp"
#include "os/files/files.hpp"

namespace xray {
namespace {

class PosixTun final : public TunAdapter {
 public:
  explicit PosixTun(int fd) : fd_(fd) {}
  ~PosixTun() override { ::close(fd_); }  // the device goes with its last descriptor
  PosixTun(const PosixTun&) = delete;
  PosixTun& operator=(const PosixTun&) = delete;

 private:
  int fd_;
};

base::Error sysError(const char* call) { return base::LastSystemError(call); }

}  // namespace

base::Result<std::unique_ptr<TunAdapter>> TunAdapter::Open(const std::string& name, int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open /dev/net/tun"));
  auto adapter = std::make_unique<PosixTun>(fd);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "orvtun%d", IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return base::Fail(sysError("TUNSETIFF"));
  std::string kernelName = ifr.ifr_name;
  if (!name.empty()) {
    if (auto w = files::WriteFile("/sys/class/net/" + kernelName + "/ifalias", name); !w) return base::Fail(w.error());
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(sysError("socket"));
  base::Status st = base::Ok();
  if (mtu > 0) {
    ifr.ifr_mtu = mtu;
    if (::ioctl(s, SIOCSIFMTU, &ifr) != 0) st = base::Fail(sysError("SIOCSIFMTU"));
  }
  if (st && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) st = base::Fail(sysError("SIOCSIFFLAGS"));
  }
  ::close(s);
  if (!st) return base::Fail(st.error());
  return std::unique_ptr<TunAdapter>(std::move(adapter));
}

}  // namespace xray
