// The poller of the native stand-in: poll() over the descriptors and an eventfd for the wake-up.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/syserr.hpp"
#include "net/poller.hpp"

namespace net {
namespace {

// Waits with poll() on the caller's descriptors plus one eventfd that Wake writes to. Each wait
// rebuilds the array with the eventfd in slot 0 and items[i] in slot i + 1, then turns the results
// into ready bits. The object owns the eventfd and closes it.
class PosixPoller final : public Poller {
 public:
  explicit PosixPoller(int wake) : wake_(wake) {}
  ~PosixPoller() override { ::close(wake_); }

  void Wake() override {
    uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full leaves the eventfd
    // readable, so the wait still ends.
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

 protected:
  base::Result<bool> poll(std::span<const PollItem> items, std::span<uint8_t> ready, int ms) override {
    fds_.resize(items.size() + 1);
    fds_[0] = {wake_, POLLIN, 0};
    for (size_t i = 0; i < items.size(); ++i) {
      short events = static_cast<short>((items[i].read ? POLLIN : 0) | (items[i].write ? POLLOUT : 0));
      fds_[i + 1] = {static_cast<int>(items[i].handle), events, 0};
    }
    int n = ::poll(fds_.data(), fds_.size(), ms);
    if (n < 0 && errno != EINTR) return base::Fail(base::SystemError("poll", base::SocketErrno(errno)));
    for (size_t i = 0; i < items.size(); ++i) {
      // After a timeout or an interrupting signal every entry is cleared, so no bits survive from
      // an earlier wait.
      const int got = n > 0 ? fds_[i + 1].revents : 0;
      ready[i] = static_cast<uint8_t>(((got & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 ? kReadable : 0) |
                                      ((got & POLLOUT) != 0 ? kWritable : 0));
    }
    if (n > 0 && fds_[0].revents != 0) {
      uint64_t count = 0;
      // One read resets the counter, so three wake-ups before a wait end just one.
      [[maybe_unused]] auto got = ::read(wake_, &count, sizeof count);
    }
    return n > 0;
  }

 private:
  int wake_;
  std::vector<pollfd> fds_;  // reused by every wait
};

}  // namespace

base::Result<std::unique_ptr<Poller>> Poller::Create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Fail(base::SystemError("eventfd", base::SocketErrno(errno)));
  return std::unique_ptr<Poller>(new PosixPoller(fd));
}

}  // namespace net
