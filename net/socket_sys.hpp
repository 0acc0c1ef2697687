// The operating system's socket behind one small interface; socket.cpp builds streams, datagrams and listeners on it.
//
// Internal to this package. Each call that may block takes a Context and is woken by its end or by Close().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/address.hpp"

namespace net::sys {

class Socket {
 public:
  virtual ~Socket() = default;

  virtual Family family() const = 0;
  virtual bool datagram() const = 0;

  virtual base::Status BindToInterface(uint32_t index) = 0;
  // TCP keep-alive probes after `idle` without traffic, then every `idle` again.
  virtual base::Status SetKeepAlive(std::chrono::seconds idle) = 0;
  virtual base::Status Bind(const Endpoint& local) = 0;
  virtual base::Status Listen(int backlog) = 0;
  // TCP waits for the handshake; UDP only fixes the peer.
  virtual base::Status Connect(const base::Context& ctx, const Endpoint& remote) = 0;
  virtual base::Result<std::unique_ptr<Socket>> Accept(const base::Context& ctx) = 0;

  // At least one byte; 0 means the peer closed its side (TCP).
  virtual base::Result<size_t> Recv(const base::Context& ctx, std::span<char> buffer) = 0;
  // Some of data: how much was taken.
  virtual base::Result<size_t> Send(const base::Context& ctx, std::string_view data) = 0;

  struct Message {
    size_t size = 0;
    bool truncated = false;
    Endpoint from;
  };
  virtual base::Result<Message> RecvFrom(const base::Context& ctx, std::span<char> buffer) = 0;
  // To the connected peer when `to` is null.
  virtual base::Status SendTo(const base::Context& ctx, const Endpoint* to, std::string_view message) = 0;

  // For an event loop, which waits for readiness itself: one attempt that never blocks. Nothing (or false) when the
  // socket has nothing to give (or no room). The socket must not be used by blocking calls meanwhile.
  virtual base::Result<std::optional<Message>> TryRecvFrom(std::span<char> buffer) = 0;
  virtual base::Result<bool> TrySendTo(const Endpoint& to, std::string_view message) = 0;
  // The stream's twins: nothing when no byte waits, 0 at the end of the stream; how much the system took (0: no
  // room now).
  virtual base::Result<std::optional<size_t>> TryRecv(std::span<char> buffer) = 0;
  virtual base::Result<size_t> TrySend(std::string_view data) = 0;
  // What has arrived, never waiting, on a socket that the blocking calls go on using: nothing when no byte waits, 0
  // at the end of the stream.
  virtual base::Result<std::optional<size_t>> RecvNow(std::span<char> buffer) = 0;
  // The system's buffers for the socket, both ways, in bytes (the system may round or cap them).
  virtual base::Status SetBuffers(int bytes) = 0;
  // The system's handle, for the poller.
  virtual uintptr_t handle() const = 0;

  virtual base::Status ShutdownWrite() = 0;
  // Wakes pending calls with kClosed and releases the socket once none is left.
  virtual void Close() = 0;

  virtual base::Result<Endpoint> LocalEndpoint() const = 0;
  virtual base::Result<Endpoint> RemoteEndpoint() const = 0;
};

base::Result<std::unique_ptr<Socket>> Open(Family family, bool datagram);

// Keeps a system socket open for the calls that use it while another thread may close it: Close() marks it closed
// at once, and the socket is released when no call holds it any more.
class Lifetime {
 public:
  explicit Lifetime(std::function<void()> release) : release_(std::move(release)) {}

  // Holds the socket open for one call; false when it was closed already.
  class Use {
   public:
    explicit Use(Lifetime& life) : life_(life) {
      std::lock_guard lock(life_.mu_);
      ok_ = !life_.closed_;
      if (ok_) ++life_.users_;
    }
    ~Use() {
      if (!ok_) return;
      std::lock_guard lock(life_.mu_);
      if (--life_.users_ == 0 && life_.closed_) life_.release_();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    Lifetime& life_;
    bool ok_ = false;
  };

  // True for the first call only.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    if (users_ == 0) release_();
    return true;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::function<void()> release_;
  mutable std::mutex mu_;
  int users_ = 0;
  bool closed_ = false;
};

// The error of a call on a closed socket.
base::Error ClosedError();

}  // namespace net::sys
