// The poller on Windows: WSAPoll over the sockets and a loopback UDP socket that a wake-up sends a byte to.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <vector>

#include "base/syserr.hpp"
#include "net/poller.hpp"

namespace net {
namespace {

// Waits with WSAPoll on the caller's sockets plus a loopback UDP socket to which Wake sends a
// byte. That socket takes slot 0 and items[i] slot i + 1; after a wait the results become ready
// bits and pending wake-ups are drained. The object owns the wake-up socket.
class WinPoller final : public Poller {
 public:
  // at_ is read from wake_, so wake_ must stay declared first.
  explicit WinPoller(std::unique_ptr<UdpSocket> wake) : wake_(std::move(wake)), at_(wake_->LocalEndpoint()) {}

  void Wake() override { (void)wake_->TrySendTo(at_, std::string_view("w", 1)); }

 protected:
  base::Result<bool> poll(std::span<const PollItem> items, std::span<uint8_t> ready, int ms) override {
    fds_.resize(items.size() + 1);
    fds_[0] = {static_cast<SOCKET>(wake_->pollHandle()), POLLRDNORM, 0};
    for (size_t i = 0; i < items.size(); ++i) {
      short events = static_cast<short>((items[i].read ? POLLRDNORM : 0) | (items[i].write ? POLLWRNORM : 0));
      fds_[i + 1] = {static_cast<SOCKET>(items[i].handle), events, 0};
    }
    int n = WSAPoll(fds_.data(), static_cast<ULONG>(fds_.size()), ms);
    if (n == SOCKET_ERROR) return base::Fail(base::SystemError("WSAPoll", WSAGetLastError()));
    for (size_t i = 0; i < items.size(); ++i) {
      const int got = n > 0 ? fds_[i + 1].revents : 0;
      ready[i] = static_cast<uint8_t>(((got & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0 ? kReadable : 0) |
                                      ((got & POLLWRNORM) != 0 ? kWritable : 0));
    }
    if (n > 0 && fds_[0].revents != 0) drain();
    return n > 0;
  }

 private:
  // Each Wake is a datagram of its own, so three calls leave three to read. Any left behind would
  // end the next wait at once. An error also stops the loop.
  void drain() {
    char byte[16];
    for (;;) {
      auto got = wake_->TryReceiveFrom(byte);
      if (!got || !*got) return;
    }
  }

  std::unique_ptr<UdpSocket> wake_;
  Endpoint at_;
  std::vector<WSAPOLLFD> fds_;  // reused by every wait
};

}  // namespace

base::Result<std::unique_ptr<Poller>> Poller::Create() {
  // Port 0 lets the system pick a free port, which LocalEndpoint then reports to Wake.
  auto wake = ListenUdp(Endpoint{IpAddress::Loopback(Family::kV4), 0});
  if (!wake) return base::Fail(wake.error());
  return std::unique_ptr<Poller>(new WinPoller(std::move(*wake)));
}

}  // namespace net
