// What the games bridge's files share: one accepted client connection with the path it was given and what closes
// it, the SOCKS5 reply codes, and the answer to a refusal made before anything was relayed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "service/internal/awg/bridge.hpp"

namespace awg {

// Reply codes.
inline constexpr uint8_t kRepOK = 0, kRepFailure = 1, kRepNotAllowed = 2, kRepNetUnreachable = 3,
                         kRepHostUnreachable = 4, kRepRefused = 5, kRepCmd = 7, kRepAddr = 8;

// Whether an error is the given one of the target checks, which are told apart by their text.
inline bool isText(const base::Error& e, const base::Error& like) { return e.Text() == like.Text(); }

// A refusal before anything was relayed: the reply, then a moment for the client to read it.
void refuseReply(base::Stream& c, uint8_t code);

// One accepted client connection.
struct server::sconn {
  explicit sconn(base::StreamPtr c) : c(std::move(c)) {}

  // Records the path, unless the connection was closed meanwhile: then the closers run at once.
  bool attach(pathKind kind, bool isUDP, PathPtr source, std::vector<std::function<void()>> more) {
    std::unique_lock lock(mu);
    if (closed) {
      lock.unlock();
      for (auto& f : more) f();
      return false;
    }
    path = kind;
    udp = isUDP;
    src = std::move(source);
    for (auto& f : more) closers.push_back(std::move(f));
    return true;
  }

  // What must let go of the client's connection before it closes (the loop, when it relays the stream).
  void releaseFirst(std::function<void()> fn) {
    std::lock_guard lock(mu);
    release = std::move(fn);
  }

  void close() {
    std::vector<std::function<void()>> run;
    std::function<void()> first;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      run.swap(closers);
      first.swap(release);
    }
    if (first) first();
    c->Close();
    for (auto& f : run) f();
  }

  base::StreamPtr c;
  std::mutex mu;
  std::shared_ptr<udpRelay> relay;
  pathKind path = pathKind::kNone;
  PathPtr src;
  bool udp = false;
  std::vector<std::function<void()>> closers;
  std::function<void()> release;
  bool closed = false;
};

}  // namespace awg
