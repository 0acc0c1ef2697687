// The control channel's server: accepts connections, identifies and limits callers, reads requests, runs each in
// its scheduling class, writes the answers as they finish, and carries events to the connections that subscribed.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/json/record.hpp"
#include "base/stream.hpp"
#include "base/task.hpp"
#include "core/ipc/conn.hpp"
#include "core/ipc/frame.hpp"
#include "service/internal/ipcsrv/bus.hpp"
#include "service/internal/ipcsrv/slots.hpp"
#include "service/internal/peer/peer.hpp"

namespace ipcsrv {

inline constexpr std::string_view kPipeName = R"(\\.\pipe\kvelo-vpn)";
// Full access for the local system account and the Administrators group; interactive users may read and write but
// not create instances of the pipe.
inline constexpr std::string_view kPipeSecurity = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";

// The names subscribe accepts, in this order.
inline constexpr std::array<std::string_view, 6> kEventNames = {"status",  "log",          "doctor",
                                                                "account", "doctorUpdate", "update"};

inline constexpr size_t kConnections = 64;
inline constexpr size_t kConnectionsPerPeer = 8;
inline constexpr size_t kSerialQueue = 32;
inline constexpr size_t kQuickSlots = 16;
inline constexpr size_t kPooledAdmitted = 64;
inline constexpr size_t kPooledRunning = 16;
// What a request costs the service from the moment its line is read until it is answered: the line, the copy of its
// parameters the request keeps, and the tree each is parsed into, whose nodes weigh far more than the few bytes a
// small number takes in the text. Price gives it from a scan of the line, before anything is parsed.
size_t Price(std::string_view line);
// A line priced over this is refused unparsed ("Слишком большой запрос."). A line of the largest frame made of long
// strings stays well under it; one made of hundreds of thousands of small values does not.
inline constexpr size_t kMaxRequestCost = 4 * ipc::kMaxFrame;
// What one connection's requests may cost together: a reader over it waits, so that a caller flooding the service is
// slowed down rather than served with the service's memory. One request of the largest price always fits.
inline constexpr size_t kRequestCost = kMaxRequestCost;
// What the requests of every connection may cost together: a caller's connections (and the callers) share it, so
// that many connections do not multiply what one may take.
inline constexpr size_t kRequestCostTotal = 4 * kMaxRequestCost;
// What the requests of one caller (one peer key, over all its connections) may cost together: half the shared
// budget, so that a caller who fills its share leaves the other half to everybody else. Two requests of the largest
// price still fit.
inline constexpr size_t kRequestCostPeer = kRequestCostTotal / 2;
// What the callers that the system could not name by their user may cost together, under one key: a quarter, so that
// a program that is one named caller and also opens connections it leaves unnamed still leaves a quarter to the
// others. The largest request still fits.
inline constexpr std::string_view kUnnamedCaller = "?";
inline constexpr size_t kRequestCostUnnamed = kRequestCostTotal / 4;
// How long an answer or an event may take to go out, the wait for the frame before it included. A caller that stops
// reading fills the pipe, and a request whose answer cannot be written keeps its price: past this the connection
// is ended, and what its requests held goes back.
inline constexpr std::chrono::milliseconds kWriteLimit{15000};

inline constexpr base::ErrorKind kStopped{"server stopped"};

// What a method gives: a result (empty means {}) or an error.
struct Reply {
  json::Raw result;
  std::optional<ipc::ErrorInfo> error;

  static Reply Fail(std::string code, std::string message) {
    return Reply{{}, ipc::ErrorInfo{std::move(code), std::move(message), "", ""}};
  }
  template <typename T>
  static Reply Of(const T& value) {
    return Reply{json::Raw::From(json::Encode(value)).value(), std::nullopt};
  }
};

// What the server needs of the service core. `caller` is the connection's identity; null means a call from inside
// the service.
class Handler {
 public:
  virtual ~Handler() = default;
  // Of the asked event names, those the caller may receive.
  virtual std::vector<std::string> Events(const base::Context& ctx, const peer::Info* caller,
                                          std::vector<std::string> names) = 0;
  virtual Reply Handle(const base::Context& ctx, const peer::Info* caller, std::string_view method,
                       const json::Raw& params) = 0;
  // Sends the current state for the subscribed names. `send` never blocks.
  virtual void Snapshot(const std::vector<std::string>& names, const std::function<void(const ipc::Event&)>& send) = 0;
};

// Where connections come from: the named pipe on Windows, a Unix socket natively, memory in tests.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. kClosed: the listener was closed; kTimeout: nothing came, try again.
  virtual base::Result<base::StreamPtr> Accept(const base::Context& ctx) = 0;
  virtual void Close() = 0;
};

using PeerOf = std::function<peer::Info(base::Stream&)>;

struct Options {
  std::chrono::milliseconds handshakeTimeout{30000};   // the first line must come within this
  std::chrono::milliseconds acceptGiveUp{60000};       // how long accepting may keep failing
  std::chrono::milliseconds writeLimit = kWriteLimit;  // for one answer or event to go out
  size_t connections = kConnections;
  PeerOf peerOf;  // the identity of a connection; unidentified when not set
};

class Server {
 public:
  Server(Handler& handler, Bus& bus, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the accept loop until it ends; always an error: kStopped after Close, or "ipc: приём соединения: ..." when
  // the listener was closed under it or accepting failed for too long.
  base::Error Serve(const std::shared_ptr<Listener>& listener);
  // Serves one connection until it ends.
  void ServeConn(base::StreamPtr conn);
  // Stops the server; returns once every connection task has ended.
  void Close();
  // The identity of every open connection.
  std::vector<peer::Info> Peers() const;
  // The price of the requests read and not yet answered, on every connection.
  size_t Held() const { return total_.Held(); }

 private:
  struct Connection;
  void readLoop(Connection& c);
  void subscribe(Connection& c, const ipc::Request& req);
  void dispatchQuick(Connection& c, ipc::Request req, size_t cost);
  // Takes a request's price from the connection's budget, its caller's and the shared one, waiting for each in
  // turn; false when the connection ended first.
  bool take(Connection& c, size_t cost);
  void giveBack(Connection& c, size_t cost);
  void answer(Connection& c, const ipc::Request& req);
  void busy(Connection& c, const ipc::Request& req);
  void writeEvents(Connection& c);
  // Writes one frame within the write limit; a frame that did not go out ends the connection, since part of it may
  // have.
  bool send(Connection& c, std::string_view line);
  template <typename T>
  bool sendJSON(Connection& c, const T& value) {
    return send(c, json::Encode(value));
  }

  Handler& handler_;
  Bus& bus_;
  Options options_;
  base::Context stop_;  // ends when Close is called

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::map<base::Stream*, peer::Info> conns_;
  std::map<std::string, size_t> perPeer_;
  // The budget of each caller with an open connection, shared by its connections.
  std::map<std::string, std::shared_ptr<Budget>> peerCost_;
  bool closed_ = false;

  Slots slots_;
  Budget total_;  // of the requests of every connection
  base::TaskGroup tasks_;
};

// The name as logs and messages show it: at most 32 characters, then "…".
std::string ShortName(std::string_view name);

}  // namespace ipcsrv
