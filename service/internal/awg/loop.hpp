// The games channel's one event loop. It owns the TCP/IP stack, every tunnel's device and every tunnel's outer
// socket, and moves their packets on its own thread: a datagram is read, opened by its device and handed to the
// stack, and the stack's answer sealed and sent, all without passing to another thread or allocating for each.
// The bridge's flows over a tunnel wait here too (sources): a game's datagram or stream bytes are read from the
// bridge's socket, handed to the stack and sealed in one run of the loop, and the answer goes back the same way.
//
// Other threads reach the loop only through Call and Post, which run their work on the loop's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/poller.hpp"
#include "service/internal/awg/bind.hpp"
#include "service/internal/awg/device/device.hpp"
#include "service/internal/awg/stack/stack.hpp"

namespace awg {

class Wire;
class Loop;

// How long the loop's wait asks without sleeping once it has moved packets. A game's next datagram or its server's
// answer often comes within a few tens of microseconds on a near network, and a thread that spins sees it at once,
// where a sleeping one would first be woken and then wait for a core. The window follows the traffic: a wait that
// an event ended within it keeps it, one that an event ended later but within the bound doubles it, and one that
// outlasted the bound halves it, so that traffic whose answers come slowly (a server across the internet) soon
// spins no more and the loop at rest never spins. A spin that the system interrupted to run other work ends the
// window: on a busy machine a spinning thread waits behind others for its core, where a sleeping one is woken on a
// free core. On Linux, between its looks the spinning thread lets any other thread that is ready on its core run
// first: the game's own thread, woken by the answer, is often placed there.
class spinWindow {
 public:
  static constexpr base::Duration kFirst = std::chrono::microseconds(10);
  static constexpr base::Duration kBound = std::chrono::microseconds(200);

  base::Duration length() const { return length_; }
  // What ended a wait that had this window: an event, or its timeout, after `waited`; whether its spin was
  // interrupted.
  void Learn(base::Duration waited, bool event, bool stalled = false);

 private:
  base::Duration length_{};
};

// A socket that the loop waits on beside the tunnels' own: a flow of the bridge. Watched, changed and forgotten on
// the loop's thread only; its owner forgets it before the socket closes.
class Source {
 public:
  virtual ~Source() = default;
  // The socket can be read (or has its end or an error to tell) or written, as the watch asked.
  virtual void OnReady(bool readable, bool writable) = 0;

 private:
  friend class Loop;
  size_t slot_ = SIZE_MAX;  // its place among the loop's sources; SIZE_MAX while not watched
};

class Loop {
 public:
  // Starts the loop's thread. A process runs one loop at a time, since it owns the one lwIP instance.
  static base::Result<std::unique_ptr<Loop>> Start(base::Clock& clock);
  // Ends the thread. Every wire must be gone by then.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs fn on the loop's thread and returns its result; on the loop's own thread it runs at once. The packets fn
  // queued leave before the caller is woken, so that waking it does not delay them.
  template <typename F>
  std::invoke_result_t<F> Call(F fn) {
    using R = std::invoke_result_t<F>;
    if (OnLoopThread()) return fn();
    std::packaged_task<R()> task([this, &fn]() -> R {
      if constexpr (std::is_void_v<R>) {
        fn();
        flush();
      } else {
        R r = fn();
        flush();
        return r;
      }
    });
    auto result = task.get_future();
    Post([&task] { task(); });
    return result.get();
  }
  // Runs fn on the loop's thread soon, never inside this call.
  void Post(std::function<void()> fn);
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Loop thread only. Watches the socket for what is asked (nothing asked keeps the source without waiting on it),
  // or changes what it waits for; Forget ends the watch and is harmless for a source not watched.
  void Watch(Source& source, net::PollHandle handle, bool read, bool write);
  void Forget(Source& source);
  // A block for one flow's bytes while they pass through the loop: the sources share it, as they run one at a time.
  std::span<uint8_t> flowBuffer() { return {flow_.data(), flow_.size()}; }
  // Loop thread only. Hands on the packets that a source's work queued, so that a datagram read from the source
  // leaves before the source reads the next; the loop does so itself after each source it serves.
  void Flush() { flush(); }

  // Loop thread only.
  stack::Stack& stack() { return *stack_; }
  base::Clock& clock() const { return clock_; }
  device::Entropy& entropy() { return entropy_; }

  // Packets moved between devices and the stack since the start; what the queue had to drop for lack of room.
  uint64_t moved() const { return moved_.load(std::memory_order_relaxed); }
  uint64_t overflowed() const { return overflowed_.load(std::memory_order_relaxed); }

 private:
  friend class Wire;
  struct Slot {
    Wire* wire = nullptr;  // null once the wire went away
    bool toStack = false;
    std::vector<uint8_t> bytes;  // keeps its capacity from packet to packet
  };

  Loop(base::Clock& clock, std::unique_ptr<net::Poller> poller);
  void run();
  void runPosted();
  void readReady();
  void serveSources();
  void compactSources();
  void runTimers();
  void wait();
  std::optional<base::Duration> untilNext() const;

  void enqueue(Wire& wire, bool toStack, crypto::ByteView packet);
  void flush();
  void attach(Wire& wire);
  void detach(Wire& wire);

  base::Clock& clock_;
  std::unique_ptr<net::Poller> poller_;
  device::SystemEntropy entropy_;
  std::unique_ptr<stack::Stack> stack_;

  std::mutex mu_;  // guards posted_ and stop_
  std::vector<std::function<void()>> posted_;
  bool stop_ = false;

  // Loop thread only.
  std::vector<Wire*> wires_;
  std::vector<Slot> slots_;  // a ring of packets between devices and the stack
  size_t head_ = 0, count_ = 0;
  std::vector<std::function<void()>> running_;
  struct Watched {
    Source* source = nullptr;  // null once forgotten; the slot is reused after the wait
    net::PollHandle handle = 0;
    bool read = false, write = false;
  };
  std::vector<Watched> sources_;
  size_t forgotten_ = 0;
  std::vector<net::PollItem> items_;
  std::vector<Wire*> polled_;          // the wires of items_' first entries
  std::vector<size_t> polledSources_;  // the sources' slots of the entries after them
  std::vector<uint8_t> ready_;
  std::vector<uint8_t> datagram_;
  std::vector<uint8_t> flow_;
  std::vector<uint8_t> scratch_;  // the packet being handed on
  bool waitFailed_ = false;
  uint64_t movedAtWait_ = 0;  // moved() when the last wait began: the wait after a turn that moved packets spins
  spinWindow spin_;

  std::atomic<uint64_t> moved_{0}, overflowed_{0};
  std::thread thread_;
};

// A device line as the log takes it: peer descriptions reduced to the word peer, masked, and cut after 300
// characters.
std::string cleanLine(std::string_view line);

// The error lines of one tunnel's device for the log: at most one each 10 s, the next written one telling how many
// were left out since the last.
class deviceLog {
 public:
  explicit deviceLog(base::Clock& clock) : clock_(clock) {}
  void Line(std::string_view text);

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::optional<base::TimePoint> wrote_;
  uint64_t skipped_ = 0;
};

// One tunnel on the loop: its device, its interface of the stack and its outer socket. Made, used and destroyed on
// the loop's thread.
class Wire final : public stack::PacketSink, public device::Link {
 public:
  struct Options {
    net::IpAddress address;  // the tunnel's own address
    int mtu = 1420;
    ListenFunc listen;
    // Told of the device's events, on the loop's thread; may stay empty: the channel reads the device's state from
    // its statistics.
    std::function<void(device::Event)> onEvent;  // empty in the service: it reads the statistics
  };

  // Opens the outer socket at any free port; the device is down until brought up.
  static base::Result<std::unique_ptr<Wire>> Open(Loop& loop, Options options);
  ~Wire() override;

  device::Device& device() { return *device_; }
  stack::Interface& iface() { return *iface_; }
  const udpBind& bind() const { return bind_; }
  uint16_t port() const { return port_; }

  // Reopens the outer socket (after the network changed), at the same port when it is free.
  base::Status Rebind();

 private:
  friend class Loop;
  Wire(Loop& loop, Options options);

  void SendPacket(crypto::ByteView packet) override;
  bool SendDatagram(const net::Endpoint& to, crypto::ByteView datagram) override;
  void DeliverPacket(crypto::ByteView packet) override;
  void OnEvent(device::Event event) override;

  Loop& loop_;
  Options options_;
  udpBind bind_;
  uint16_t port_ = 0;
  std::unique_ptr<device::Device> device_;
  std::unique_ptr<stack::Interface> iface_;
  deviceLog log_;
};

}  // namespace awg
