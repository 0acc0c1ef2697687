// The games bridge: the local SOCKS5 server that the proxy core sends game programs to. It takes only its run's own
// login, checks each destination, asks the tunnel manager for the path of the moment (the selected tunnel, else the
// fallback through the core) and relays the stream over it. Every refusal is counted by its reason, every failed
// dial by its class; nothing a client sends can stop the bridge.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/task.hpp"
#include "net/socket.hpp"
#include "service/internal/awg/path.hpp"

namespace awg {

// 0: no path, 1: a tunnel, 2: the fallback.
enum class pathKind : int32_t { kNone = 0, kTunnel = 1, kFallback = 2 };

// The monotonic time of the last game traffic through something; never touched is its own state.
class gameActivity {
 public:
  void touch();
  // Since the last touch; none when never touched.
  std::optional<base::Duration> ago() const;

 private:
  std::atomic<int64_t> ns_{0};  // since the process's start instant, plus 1; 0: never
};

// A path that keeps its own activity stamp (a tunnel does, the fallback does not).
class actor {
 public:
  virtual ~actor() = default;
  virtual gameActivity& gameAct() = 0;
};

struct limits {
  int maxTCP = 512, maxUDP = 512, maxPending = 64;
  base::Duration udpIdle = std::chrono::minutes(5);
  base::Duration handshake = std::chrono::seconds(10);
  base::Duration dial = std::chrono::seconds(10);
  base::Duration evictQuiet = std::chrono::seconds(30);
};

// Why a request was refused, and how a dial failed: indices of the counters below.
enum refusal : size_t {
  kRefusedIPv6,
  kRefusedAddr,
  kRefusedTCPLimit,
  kRefusedUDPLimit,
  kRefusedPending,
  kRefusedNoPath,
  kRefusedCmd,
  kRefusedConns,
  kRefusalKinds
};
enum dialClass : size_t { kDialResolve, kDialTimeout, kDialRefused, kDialOther, kDialClasses };

struct counters {
  std::atomic<uint64_t> tcpTunnel{0}, tcpFallback{0}, udpTunnel{0}, udpFallback{0}, udpSwitched{0};
  std::atomic<uint64_t> refused{0}, authFailed{0}, dropped{0}, dialFailed{0}, droppedFrag{0}, udpEvicted{0};
  std::array<std::atomic<uint64_t>, kRefusalKinds> refusedBy{};
  std::array<std::atomic<uint64_t>, kDialClasses> dialBy{};
  std::array<std::atomic<bool>, kRefusalKinds> limitSeen{};
};

// The reply code for a failed dial, and its class.
uint8_t repFor(const base::Error& error);
dialClass classify(const base::Error& error);

using PathPtr = std::shared_ptr<Fallback>;

class server {
 public:
  using PickFunc = std::function<std::pair<PathPtr, pathKind>()>;
  using KeepFunc = std::function<bool(const PathPtr&, pathKind)>;
  // Which connections an operation concerns: their path kind, whether they are UDP associations, their path.
  using Pred = std::function<bool(pathKind, bool udp, const PathPtr&)>;

  struct Options {
    std::unique_ptr<net::Listener> ln;
    std::string user, pass;
    PickFunc pick;
    KeepFunc keep;
    limits lim;
  };
  // The loop serves the flows over a tunnel, and waits on every UDP association's local socket.
  server(Loop& loop, Options options);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  void start(const base::Context& ctx);
  // Closes the listener and every connection, and waits for every task.
  void close();

  int count(const Pred& pred);
  // Every UDP association checks whether it may stay on its path, and moves to the manager's pick when not.
  void retargetUDP();
  // Every UDP association stuck on the fallback without answers for `after` moves onto a tunnel when one is picked.
  void rescueFallback(base::Duration after);
  // Closes the connections for which the predicate holds; how many.
  int closeWhere(const Pred& pred);

  const counters& stats() const { return st_; }
  const gameActivity& activity() const { return act_; }
  int tcpActive() const { return tcpN_.load(); }
  int udpActive() const { return udpN_.load(); }
  int pending() const { return pendingN_.load(); }

 private:
  struct sconn;
  class udpRelay;
  // The relays of the open associations, collected under the connection lock and used without it.
  std::vector<std::shared_ptr<udpRelay>> relays();
  void serve();
  void associate(const std::shared_ptr<sconn>& c);
  void handle(const std::shared_ptr<sconn>& c);
  // The SOCKS5 dialogue up to the request; the command and destination, or nothing when the connection is done.
  struct Request {
    uint8_t cmd = 0;
    Target to;
  };
  std::optional<Request> dialogue(const base::Context& ctx, base::Stream& c);
  // A flow's path and its slot under the limit, or nothing after the refusal was answered.
  struct Slot {
    explicit Slot(std::atomic<int>* n) : n(n) {}
    ~Slot();
    std::atomic<int>* n;
  };
  struct Admitted {
    PathPtr path;
    pathKind kind;
    std::unique_ptr<Slot> slot;  // released when the flow ends
  };
  std::optional<Admitted> admit(base::Stream& c, std::atomic<int>& n, int max, refusal atLimit);
  // Closes the UDP association quiet for longest, when one is quiet for more than evictQuiet, and reserves its slot.
  bool evictForUDP();
  static constexpr int kEvictTries = 30;
  static constexpr auto kEvictWait = std::chrono::milliseconds(10);
  void connect(const std::shared_ptr<sconn>& c, const Target& to);
  void refuse(refusal why);
  void limitLog(refusal why);

  Loop& loop_;
  Options o_;
  base::Context ctx_ = base::Context::Background();
  base::TaskGroup wg_;
  std::mutex mu_;  // guards closed_ and conns_
  bool closed_ = false;
  std::unordered_set<std::shared_ptr<sconn>> conns_;
  std::atomic<int> tcpN_{0}, udpN_{0}, pendingN_{0};
  counters st_;
  gameActivity act_;
};

}  // namespace awg
