// The TUN adapter on the native target: /dev/net/tun under the configuration's name, the MTU and the up flag by ioctl.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/syserr.hpp"
#include "lab/xray/tun.hpp"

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
  // The kernel names the device as the configuration does, and refuses what an interface name cannot hold: a space,
  // a slash, a colon, more than 15 bytes. A name cut short here would make another device than the one asked for.
  if (name.size() >= IFNAMSIZ) {
    errno = EINVAL;
    return base::Fail(sysError("TUNSETIFF"));
  }
  std::strncpy(ifr.ifr_name, name.empty() ? "orvtun%d" : name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return base::Fail(sysError("TUNSETIFF"));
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
