// Accepting, admitting, reading, scheduling and answering control-channel connections.
#include "service/internal/ipcsrv/server.hpp"

#include <algorithm>
#include <exception>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/stack.hpp"
#include "base/text/unicode.hpp"
#include "core/ipc/conn.hpp"
#include "core/ipc/records.hpp"

namespace ipcsrv {
namespace {

using namespace std::chrono_literals;

constexpr auto kBackoffFirst = 100ms;
constexpr auto kBackoffMax = 2000ms;
constexpr auto kWarnEvery = 10s;
// What a connection's budget must have free before its reader takes the next line.
constexpr size_t kLineRoom = 64 << 10;
// Request lines this long or longer go back to the system as soon as they are answered, so that the budgets bound
// the service's resident memory too, not only what it holds.
constexpr size_t kLargeLine = 256 << 10;
// What one value of a parsed line weighs: a member's name and value, twice over for the room a growing array or
// object leaves spare.
constexpr size_t kNodeCost = 2 * sizeof(json::Entry);

constexpr std::string_view kTooLarge = "Слишком большой запрос.";
constexpr std::string_view kInternal = "Внутренняя ошибка службы.";
constexpr std::string_view kHandlerFailed = "Внутренняя ошибка службы. Попробуйте ещё раз.";
constexpr std::string_view kBusy =
    "Служба занята: слишком много запросов сразу. Попробуйте ещё раз через несколько секунд.";

bool isQuick(std::string_view m) { return m == "hello" || m == "status" || m == "settings.get"; }
bool isSerial(std::string_view m) { return m == "connect" || m == "disconnect"; }

ipc::ErrorInfo errorInfo(std::string_view code, std::string_view message) {
  return ipc::ErrorInfo{std::string(code), std::string(message), "", ""};
}

std::string exceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "неизвестное исключение";
  }
}

// A failure caught in a connection task, an event writer or an answer ends that connection, not the service.
template <typename F>
void guarded(std::string_view where, base::Stream& conn, F&& fn) {
  try {
    fn();
  } catch (...) {
    base::LogError("ipc: сбой", {{"where", where}, {"panic", exceptionText()}, {"stack", base::CurrentStack()}});
    conn.Close();
  }
}

}  // namespace

size_t Price(std::string_view line) {
  // Every value but the first follows a comma or opens a container, so counting those outside strings counts the
  // values (an empty container counts one too many, which errs on the safe side).
  size_t nodes = 1;
  bool inString = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (inString) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == ',' || ch == '[' || ch == '{') {
      ++nodes;
    }
  }
  // The line while it is parsed, the parameters the request keeps, and the nodes of the tree.
  return 2 * line.size() + nodes * kNodeCost;
}

std::string ShortName(std::string_view name) {
  std::string_view cut = text::CutRunes(name, 32);
  if (cut.size() == name.size()) return std::string(name);
  return std::string(cut) + "…";
}

// Everything of one connection, owned by its task.
struct Server::Connection {
  Connection(base::StreamPtr s, peer::Info who, std::shared_ptr<Budget> callerBudget, const base::Context& parent)
      : stream(std::move(s)),
        info(std::move(who)),
        caller(std::move(callerBudget)),
        ctx(parent.WithCancel()),
        framed(*stream),
        sub(std::make_shared<Subscriber>()),
        serial(kSerialQueue),
        quick(kQuickSlots),
        quickQueue(kQuickSlots),
        admitted(kPooledAdmitted),
        running(kPooledRunning),
        budget(kRequestCost) {}

  base::StreamPtr stream;
  peer::Info info;
  std::shared_ptr<Budget> caller;  // of the requests of every connection of this caller
  base::Context ctx;               // the request context: ends with the connection
  ipc::Conn framed;
  std::shared_ptr<Subscriber> sub;
  // Each queued request with its price, given back once it is answered.
  base::Queue<std::pair<ipc::Request, size_t>> serial;
  Slots quick;
  // Quick requests go to workers that stay for the connection's life, started on demand up to one per slot: a
  // thread for each status request would cost more than the request itself.
  base::Queue<std::pair<ipc::Request, size_t>> quickQueue;
  std::mutex quickMu;
  size_t quickWorkers = 0;  // under quickMu
  size_t quickIdle = 0;     // workers waiting for a request; under quickMu
  size_t quickQueued = 0;   // requests not yet taken; under quickMu
  Slots admitted;
  Slots running;
  Budget budget;             // of the requests read and not yet answered
  base::TaskGroup requests;  // the serial worker and every request task
  base::TaskGroup writer;
};

Server::Server(Handler& handler, Bus& bus, Options options)
    : handler_(handler),
      bus_(bus),
      options_(std::move(options)),
      stop_(base::Context::Background().WithCancel()),
      slots_(options_.connections),
      total_(kRequestCostTotal) {
  base::ReturnLargeBlocks(kLargeLine);
  if (options_.handshakeTimeout <= 0ms) options_.handshakeTimeout = 30s;
  if (options_.acceptGiveUp <= 0ms) options_.acceptGiveUp = 60s;
  if (options_.writeLimit <= 0ms) options_.writeLimit = kWriteLimit;
}

Server::~Server() { Close(); }

base::Error Server::Serve(const std::shared_ptr<Listener>& listener) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      listener->Close();
      return base::Error("ipc: сервер остановлен", kStopped);
    }
    listeners_.push_back(listener);
  }
  base::Clock& clock = stop_.clock();
  int failures = 0;
  base::TimePoint firstFailure{}, lastWarn{};
  base::Duration delay = kBackoffFirst;
  while (true) {
    auto conn = listener->Accept(stop_);
    if (conn) {
      if (failures > 0) {
        base::LogInfo("ipc: соединения снова принимаются", {{"failures", failures}});
        failures = 0;
      }
      if (!slots_.TryAcquire()) {
        base::LogWarn("ipc: слишком много соединений, отказ");
        (*conn)->Close();
        continue;
      }
      auto shared = std::make_shared<base::StreamPtr>(std::move(*conn));
      tasks_.Go("conn", [this, shared] {
        // ServeConn owns the stream from its first step and closes it on every path, a throw included.
        try {
          ServeConn(std::move(*shared));
        } catch (...) {
          base::LogError("ipc: сбой",
                         {{"where", "соединение"}, {"panic", exceptionText()}, {"stack", base::CurrentStack()}});
        }
        slots_.Release();
      });
      continue;
    }
    const base::Error& err = conn.error();
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Error("ipc: сервер остановлен", kStopped);
    }
    if (err.Is(base::errc::kClosed)) return err.Wrap("ipc: приём соединения");
    if (err.Is(base::errc::kTimeout)) continue;

    ++failures;
    base::TimePoint now = clock.Now();
    if (failures == 1) {
      firstFailure = now;
      delay = kBackoffFirst;
    }
    if (now - firstFailure >= options_.acceptGiveUp) {
      base::LogError("ipc: соединения не принимаются — служба перезапустится", {{"err", err}, {"failures", failures}});
      return err.Wrap("ipc: приём соединения");
    }
    if (failures == 1 || now - lastWarn >= kWarnEvery) {
      base::LogWarn("ipc: сбой приёма соединения — пробуем снова", {{"err", err}, {"failures", failures}});
      lastWarn = now;
    }
    if (!stop_.Sleep(delay)) return base::Error("ipc: сервер остановлен", kStopped);
    delay = std::min<base::Duration>(delay * 2, kBackoffMax);
  }
}

void Server::ServeConn(base::StreamPtr stream) {
  peer::Info info = options_.peerOf ? options_.peerOf(*stream) : peer::Info{};
  // Callers that the system could not name by their user (an anonymous impersonation level, a token that could not
  // be read) are counted together, with a smaller share: under keys of their own, or beside their user's, one
  // program could hold every share again.
  const bool named = info.Local || (info.Known && !info.User.empty());
  std::string key = named ? info.Key() : std::string(kUnnamedCaller);
  std::shared_ptr<Budget> callerBudget;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      stream->Close();
      return;
    }
    if (perPeer_[key] >= kConnectionsPerPeer) {
      base::LogWarn("ipc: слишком много соединений от одного пользователя, отказ", {{"session", info.Session}});
      stream->Close();
      return;
    }
    ++perPeer_[key];
    auto& shared = peerCost_[key];
    if (!shared) shared = std::make_shared<Budget>(named ? kRequestCostPeer : kRequestCostUnnamed);
    callerBudget = shared;
  }
  // The caller's count is given back however the connection ends.
  struct Admission {
    Server& server;
    const std::string& key;
    ~Admission() {
      std::lock_guard lock(server.mu_);
      if (--server.perPeer_[key] == 0) {
        server.perPeer_.erase(key);
        server.peerCost_.erase(key);
      }
    }
  } admission{*this, key};

  Connection c(std::move(stream), info, std::move(callerBudget), stop_);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      c.stream->Close();
      return;
    }
    conns_.emplace(c.stream.get(), info);
  }
  // Clean-up on every path, a throw included: end the requests' context, leave the bus, close, let the serial worker
  // finish what was queued, wait for every task of the connection, and forget it before its stream goes.
  struct Winding {
    Server& server;
    Connection& c;
    ~Winding() {
      c.ctx.Cancel();
      server.bus_.Remove(c.sub);
      c.stream->Close();
      c.serial.Close();
      c.quickQueue.Close();
      c.requests.Wait();
      c.writer.Wait();
      std::lock_guard lock(server.mu_);
      server.conns_.erase(c.stream.get());
    }
  } winding{*this, c};
  bus_.Add(c.sub);
  c.requests.Go("serial", [this, &c] {
    while (auto req = c.serial.Pop(base::Context::Background())) {
      guarded("ответ", *c.stream, [&] { answer(c, req->first); });
      giveBack(c, req->second);
    }
  });
  c.writer.Go("events", [this, &c] { guarded("отправка событий", *c.stream, [&] { writeEvents(c); }); });

  readLoop(c);
}

void Server::readLoop(Connection& c) {
  base::Context first = c.ctx.WithTimeout(options_.handshakeTimeout);
  bool timed = true;
  while (true) {
    // The next line is read only once the requests held leave room for one, so that a connection holds at most one
    // line beyond its budget, and none while a line of the largest size fills it.
    if (!c.budget.Acquire(c.ctx, kLineRoom)) return;
    c.budget.Release(kLineRoom);
    auto frame = c.framed.ReadFrame(timed ? first : c.ctx);
    if (!frame) {
      if (frame.error().Is(ipc::kMaxFrameKind)) {
        static_cast<void>(sendJSON(c, ipc::Response{0, {}, errorInfo("bad_params", kTooLarge)}));
      }
      return;
    }
    timed = false;  // only the first line is timed
    if (frame->empty()) continue;

    // A line whose tree would cost more than any request may is refused before it is parsed; it was read whole, so
    // the connection goes on.
    const size_t cost = Price(*frame);
    if (cost > kMaxRequestCost) {
      base::LogWarn("ipc: слишком большой запрос, отказ", {{"bytes", frame->size()}, {"cost", cost}});
      frame->clear();
      frame->shrink_to_fit();
      if (!sendJSON(c, ipc::Response{0, {}, errorInfo("bad_params", kTooLarge)})) return;
      continue;
    }
    // The price is taken before the line is parsed, from the connection's budget, its caller's and the shared one,
    // waiting while earlier requests hold too much, so that the tree being built is counted too; what is not kept for
    // later gives it back at once.
    if (!take(c, cost)) return;
    auto req = json::Decode<ipc::Request>(*frame);
    frame->clear();
    frame->shrink_to_fit();
    if (!req) {
      giveBack(c, cost);
      if (!sendJSON(c, ipc::Response{0, {}, errorInfo("bad_params", "Не удалось разобрать запрос.")})) return;
      continue;
    }
    if (req->method.empty()) {
      giveBack(c, cost);
      if (!sendJSON(c, ipc::Response{req->id, {}, errorInfo("bad_params", "Не указан метод.")})) return;
      continue;
    }
    const std::string& method = req->method;
    if (method == "subscribe") {
      giveBack(c, cost);
      subscribe(c, *req);
    } else if (isSerial(method)) {
      if (!c.serial.TryPush({*req, cost})) {
        giveBack(c, cost);
        busy(c, *req);
      }
    } else if (isQuick(method)) {
      if (!c.quick.Acquire(c.ctx)) {
        giveBack(c, cost);
        return;
      }
      dispatchQuick(c, std::move(*req), cost);
    } else {
      if (!c.admitted.TryAcquire()) {
        giveBack(c, cost);
        busy(c, *req);
        continue;
      }
      c.requests.Go("pooled", [this, &c, cost, r = std::move(*req)] {
        if (c.running.Acquire(c.ctx)) {
          guarded("ответ", *c.stream, [&] { answer(c, r); });
          c.running.Release();
        }
        giveBack(c, cost);
        c.admitted.Release();
      });
    }
  }
}

bool Server::take(Connection& c, size_t cost) {
  if (!c.budget.Acquire(c.ctx, cost)) return false;
  if (c.caller->Acquire(c.ctx, cost)) {
    if (total_.Acquire(c.ctx, cost)) return true;
    c.caller->Release(cost);
  }
  c.budget.Release(cost);
  return false;
}

void Server::giveBack(Connection& c, size_t cost) {
  total_.Release(cost);
  c.caller->Release(cost);
  c.budget.Release(cost);
}

bool Server::send(Connection& c, std::string_view line) {
  auto written = c.framed.WriteFrame(c.ctx.WithTimeout(options_.writeLimit), line);
  if (written) return true;
  // A caller that went away is no news; one that stays and does not read is.
  if (!c.ctx.Ended() && written.error().Is(base::errc::kDeadline)) {
    base::LogWarn("ipc: клиент не принимает ответы — соединение закрыто", {{"session", c.info.Session}});
  }
  c.ctx.Cancel();
  c.stream->Close();
  return false;
}

void Server::dispatchQuick(Connection& c, ipc::Request req, size_t cost) {
  bool start = false;
  {
    std::lock_guard lock(c.quickMu);
    ++c.quickQueued;
    if (c.quickQueued > c.quickIdle && c.quickWorkers < kQuickSlots) {
      ++c.quickWorkers;
      start = true;
    }
  }
  c.quickQueue.TryPush({std::move(req), cost});  // never full: a slot is held for every queued request
  if (!start) return;
  c.requests.Go("quick", [this, &c] {
    for (;;) {
      {
        std::lock_guard lock(c.quickMu);
        ++c.quickIdle;
      }
      auto r = c.quickQueue.Pop(base::Context::Background());
      {
        std::lock_guard lock(c.quickMu);
        --c.quickIdle;
        if (r) --c.quickQueued;
      }
      if (!r) return;
      guarded("ответ", *c.stream, [&] { answer(c, r->first); });
      giveBack(c, r->second);
      c.quick.Release();
    }
  });
}

void Server::answer(Connection& c, const ipc::Request& req) {
  Reply reply;
  try {
    reply = handler_.Handle(c.ctx, &c.info, req.method, req.params);
  } catch (...) {
    base::LogError("ipc: сбой обработчика",
                   {{"method", ShortName(req.method)}, {"panic", exceptionText()}, {"stack", base::CurrentStack()}});
    reply = Reply{{}, errorInfo("internal", kHandlerFailed)};
  }
  ipc::Response resp{req.id, {}, reply.error};
  if (!reply.error) resp.result = reply.result.empty() ? json::Raw::From("{}").value() : reply.result;
  std::string line = json::Encode(resp);
  // An answer too large for one frame could never be sent, and the client would wait for it in vain.
  if (line.size() > ipc::kMaxFrame) line = json::Encode(ipc::Response{req.id, {}, errorInfo("internal", kInternal)});
  static_cast<void>(send(c, line));
}

void Server::busy(Connection& c, const ipc::Request& req) {
  base::LogWarn("ipc: слишком много запросов на одном соединении, отказ", {{"method", ShortName(req.method)}});
  static_cast<void>(sendJSON(c, ipc::Response{req.id, {}, errorInfo("internal", kBusy)}));
}

void Server::subscribe(Connection& c, const ipc::Request& req) {
  std::vector<std::string> names;
  std::string_view params = text::TrimSpace(req.params.text());
  if (!params.empty() && params != "null") {
    auto p = json::Decode<ipc::SubscribeParams>(params);
    if (!p) {
      static_cast<void>(sendJSON(c, ipc::Response{req.id, {}, errorInfo("bad_params", "Неверный список событий.")}));
      return;
    }
    names = std::move(p->events);
  }
  for (const auto& name : names) {
    if (std::find(kEventNames.begin(), kEventNames.end(), name) == kEventNames.end()) {
      std::string message = "Неизвестное событие: " + ShortName(name) + ".";
      static_cast<void>(sendJSON(c, ipc::Response{req.id, {}, errorInfo("bad_params", message)}));
      return;
    }
  }
  std::vector<std::string> kept = handler_.Events(c.ctx, &c.info, std::move(names));
  c.sub->Set(kept);
  if (!sendJSON(c, ipc::Response{req.id, json::Raw::From("{}").value(), std::nullopt})) return;
  handler_.Snapshot(kept, [&c](const ipc::Event& e) {
    c.sub->queue.TryPush(std::make_shared<const std::string>(EncodeEvent(e.event, e.data)));
  });
}

void Server::writeEvents(Connection& c) {
  while (true) {
    std::optional<Frame> frame = base::Select(base::On(c.sub->queue, [](std::optional<Frame> f) { return f; }),
                                              base::On(c.ctx.Done(), [] { return std::optional<Frame>(); }));
    if (!frame) return;
    if (!send(c, **frame)) return;
  }
}

void Server::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      stop_.Cancel();
      for (auto& l : listeners_) l->Close();
      for (auto& [stream, info] : conns_) stream->Close();
    }
  }
  tasks_.Wait();
}

std::vector<peer::Info> Server::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<peer::Info> out;
  out.reserve(conns_.size());
  for (const auto& [stream, info] : conns_) out.push_back(info);
  return out;
}

}  // namespace ipcsrv
