// The connection task: one connection at a time, its handshake beside its reader, and the teardown after it.
#include "desktop/src/ipc/connect.hpp"

#include <thread>

#include "desktop/src/ipc/reader.hpp"
#include "desktop/src/ipc/request.hpp"
#include "desktop/src/ipc/status.hpp"
#include "desktop/src/shell/complain.hpp"

namespace svclink {

namespace {

enum class Ending { kReaderFirst, kServedThenEnded, kHandshakeFailed, kMismatch, kStopped };

// The proto member as the log line prints it: Some(n) or None.
std::string protoText(const json::Value& hello) {
  const json::Value* p = hello.Find("proto");
  const json::Number* n = p != nullptr ? p->AsNumber() : nullptr;
  if (n == nullptr || !n->IsInteger()) return "None";
  auto v = n->Int64();
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

bool protoMatches(const json::Value& hello) {
  const json::Value* p = hello.Find("proto");
  const json::Number* n = p != nullptr && hello.IsObject() ? p->AsNumber() : nullptr;
  if (n == nullptr || !n->IsInteger()) return false;
  auto v = n->Int64();
  return v && *v == kProto;
}

void onMismatch(AppCore& core, const json::Value& hello) {
  bool first;
  {
    std::lock_guard lock(core.mu);
    first = !core.link.mismatch;
    core.link.mismatch = true;
  }
  if (!first) return;
  shell::Complain("служба говорит на другой версии протокола: " + protoText(hello) + ", окно — " +
                  std::to_string(kProto));
  if (core.effects.emit) core.effects.emit("svc-conn", ConnState(core));
}

// hello, subscribe, then the first calls. The ending when the handshake fails; none when it completed.
std::optional<Ending> handshake(AppCore& core, const base::Context& ctx) {
  auto fail = [&](const Outcome& o) {
    // A handshake cut short by the end of its connection has nothing to say.
    if (!ctx.Ended()) shell::Complain("рукопожатие со службой: " + o.error->code);
    return Ending::kHandshakeFailed;
  };
  auto hello = SvcRequest(core, "hello", json::Object{{"client", "app/" + core.version}}, kHandshakeTimeout, ctx);
  if (!hello.ok()) return fail(hello);
  if (!protoMatches(*hello.result)) {
    onMismatch(core, *hello.result);
    return Ending::kMismatch;
  }
  json::Array events{"status", "doctor", "account", "doctorUpdate", "update"};
  auto subscribed = SvcRequest(core, "subscribe", json::Object{{"events", std::move(events)}}, kHandshakeTimeout, ctx);
  if (!subscribed.ok()) return fail(subscribed);
  {
    std::lock_guard lock(core.mu);
    core.link.connected = true;
    core.link.mismatch = false;
    core.link.hello = *hello.result;
  }
  if (core.effects.emit) core.effects.emit("svc-conn", ConnState(core));
  // The reader applies the status and update replies; failures of these three leave the connection up.
  (void)SvcRequest(core, "status", json::Value(), kHandshakeTimeout, ctx);
  if (auto settings = SvcRequest(core, "settings.get", json::Value(), kHandshakeTimeout, ctx); settings.ok()) {
    (void)SettingsPostProcess(core, std::move(*settings.result), std::nullopt);
  }
  (void)SvcRequest(core, "update.status", json::Value(), kHandshakeTimeout, ctx);
  return std::nullopt;
}

// Serves one open connection until it ends.
Ending serve(const base::Context& ctx, AppCore& core, base::Stream& conn) {
  base::Queue<std::string> queue(SIZE_MAX);
  {
    std::lock_guard lock(core.mu);
    core.link.writer = queue;
  }
  auto connCtx = ctx.WithCancel();
  base::Signal readerDone, handshakeDone;
  std::thread writer([&] { WriterTask(connCtx, conn, queue); });
  std::thread reader([&] {
    ReaderTask(connCtx, core, conn);
    readerDone.Fire();
  });
  std::optional<Ending> failed;
  std::thread greeter([&] {
    failed = handshake(core, connCtx);
    handshakeDone.Fire();
  });

  Ending ending = base::Select(On(readerDone, [] { return Ending::kReaderFirst; }),
                               On(handshakeDone, [&] { return failed.value_or(Ending::kServedThenEnded); }),
                               On(ctx.Done(), [] { return Ending::kStopped; }));
  if (ending == Ending::kServedThenEnded) {
    ending = base::Select(On(readerDone, [] { return Ending::kServedThenEnded; }),
                          On(ctx.Done(), [] { return Ending::kStopped; }));
  }
  // Stop both tasks: the writer's queue closes, the stream's end wakes the reader. A handshake still waiting gets
  // its answer from the teardown's failing of every pending request, or from the context.
  queue.Close();
  conn.Close();
  connCtx.Cancel();
  reader.join();
  writer.join();
  greeter.join();
  return ending;
}

// Forgets the connection and fails what waited for it. True when the program is to end for an update.
bool teardown(AppCore& core) {
  bool wasConnected;
  std::map<uint64_t, std::shared_ptr<Pending>> taken;
  {
    std::lock_guard lock(core.mu);
    wasConnected = core.link.connected;
    core.link.writer.reset();
    core.link.connected = false;
    core.link.hello.reset();
    core.link.status.reset();
    taken.swap(core.link.pending);
  }
  for (auto& [id, pending] : taken) pending->slot.TryPush(Outcome::Fail(Unavailable()));
  const Effects& fx = core.effects;
  if (wasConnected) {
    if (fx.emit) fx.emit("svc-conn", ConnState(core));
    if (fx.updateTray) fx.updateTray(std::nullopt);
    if (fx.proxyOff) fx.proxyOff(false);
  }
  std::lock_guard lock(core.mu);
  return std::exchange(core.link.installing, false);
}

}  // namespace

void ConnectTask(const base::Context& ctx, const std::shared_ptr<AppCore>& core, const Opener& open) {
  base::Duration pause = kFirstPause;
  bool unavailableLogged = false;
  while (!ctx.Ended()) {
    auto conn = open(ctx);
    if (!conn) {
      if (ctx.Ended()) return;
      if (!unavailableLogged) shell::Complain("служба недоступна: " + conn.error().Message());
      unavailableLogged = true;
    } else {
      unavailableLogged = false;
      Ending ending = serve(ctx, *core, **conn);
      if (ending == Ending::kStopped) return (void)teardown(*core);
      if (ending == Ending::kServedThenEnded) pause = kFirstPause;
      if (ending == Ending::kMismatch) pause = kMismatchPause;
    }
    if (teardown(*core)) {
      if (core->effects.exitForUpdate) core->effects.exitForUpdate();
      return;
    }
    if (!ctx.Sleep(pause)) return;
    pause = std::min<base::Duration>(2 * pause, kLongestPause);
  }
}

}  // namespace svclink
