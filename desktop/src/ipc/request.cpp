// Filing requests, waiting for replies and the settings' post-processing.
#include "desktop/src/ipc/request.hpp"

#include <array>

#include "base/json/record.hpp"

namespace svclink {

namespace {

// The page's allow list, matched by exact name in IpcCall. "renew.link" and "cabinet.link" have a
// time-out below but are not here, so IpcCall refuses them while SvcCall does not. Keep the size
// equal to the number of names: a larger one leaves empty entries that an empty method name would
// match.
constexpr std::array<std::string_view, 40> kPageMethods = {
    "status",        "login.start",      "login.poll",    "login.link.preview", "login.link.redeem", "logout",
    "profiles",      "profiles.refresh", "connect",       "disconnect",         "settings.get",      "settings.set",
    "doctor.run",    "doctor.report",    "doctor.fix",    "doctor.undo",        "doctor.cancel",     "doctor.current",
    "logs.tail",     "account",          "profiles.ping", "support.get",        "support.send",      "doctor.send",
    "mobile.set",    "device.rename",    "update.status", "update.check",       "update.apply",      "update.setAuto",
    "connlog.start", "connlog.stop",     "portal.open",   "portal.close",       "reconnect",         "games.servers",
    "proxy.get",     "proxy.set",        "proxy.delete",  "proxy.test"};

struct TimeoutRow {
  int seconds;
  std::initializer_list<std::string_view> methods;
};
const TimeoutRow kTimeouts[] = {
    {660, {"doctor.report"}},
    {180, {"doctor.fix", "doctor.undo"}},
    {90, {"doctor.send"}},
    {50, {"login.link.preview", "login.link.redeem"}},
    {45, {"connect", "logout", "login.start", "profiles.ping", "profiles.refresh"}},
    {30,
     {"account", "disconnect", "renew.link", "cabinet.link", "doctor.run", "proxy.test", "proxy.delete", "mobile.set",
      "portal.open", "support.get", "support.send", "device.rename"}},
    {20, {"games.servers"}},
};
// For methods in no row above: "connect" gets 45 seconds, "status" these 15.
constexpr int kDefaultTimeout = 15;

// Empty means that no autostart was asked for: another method, or no boolean in the parameters.
// SettingsPostProcess passes this on, so the effect can tell a request from a value merely read.
std::optional<bool> requestedAutostart(std::string_view method, const json::Value& params) {
  if (method != "settings.set") return std::nullopt;
  const json::Value* v = params.Find("autostart");
  if (v == nullptr || !v->IsBool()) return std::nullopt;
  return *v->AsBool();
}

}  // namespace

ErrorInfo Unavailable() { return {"svc_unavailable", "Служба Orvanta VPN не отвечает", "", ""}; }
ErrorInfo TimedOut() { return {"timeout", "Служба долго не отвечает", "", ""}; }
ErrorInfo Garbled() { return {"internal", "Служба ответила непонятно", "", ""}; }
ErrorInfo UnknownCommand() { return {"bad_params", "Неизвестная команда", "", ""}; }

json::Value ConnState(AppCore& core) {
  std::lock_guard lock(core.mu);
  json::Object o{{"connected", core.link.connected}};
  if (core.link.connected && core.link.hello) o.Append("hello", *core.link.hello);
  if (core.link.mismatch) o.Append("mismatch", true);
  return o;
}

int MethodTimeoutSecs(std::string_view method) {
  for (const auto& row : kTimeouts) {
    for (auto m : row.methods) {
      if (m == method) return row.seconds;
    }
  }
  return kDefaultTimeout;
}

std::string RequestLine(uint64_t id, std::string_view method, const json::Value& params) {
  json::Object o{{"id", id}, {"method", method}};
  // Null parameters leave the member out: id 7 and "status" give {"id":7,"method":"status"}.
  if (!params.IsNull()) o.Append("params", params);
  return json::Encode(json::Value(std::move(o)));
}

Outcome SvcRequest(AppCore& core, const std::string& method, const json::Value& params, base::Duration timeout,
                   const base::Context& ctx) {
  uint64_t id = core.nextId.fetch_add(1);
  auto pending = std::make_shared<Pending>();
  pending->method = method;
  {
    // Filing and queuing under one lock keeps the lines in id order.
    std::lock_guard lock(core.mu);
    if (!core.link.writer) return Outcome::Fail(Unavailable());
    // handleReply looks the id up under the same lock, so even an instant reply finds its entry.
    core.link.pending[id] = pending;
    if (!core.link.writer->TryPush(RequestLine(id, method, params))) {
      // No line went out, so no reply would ever remove the entry.
      core.link.pending.erase(id);
      return Outcome::Fail(Unavailable());
    }
  }
  // The wait ends at the time-out or with the caller's context, whichever comes first. Either way
  // the result is TimedOut(), unless the slot was closed or a reply slips in.
  auto waiting = ctx.WithTimeout(timeout);
  auto outcome = pending->slot.Pop(waiting);
  if (outcome) return std::move(*outcome);
  if (pending->slot.Closed()) return Outcome::Fail(Unavailable());
  {
    std::lock_guard lock(core.mu);
    auto it = core.link.pending.find(id);
    // The reader may have taken the entry already. The pointer comparison makes sure that only
    // this request's own entry is erased; after that handleReply drops the reply.
    if (it != core.link.pending.end() && it->second == pending) core.link.pending.erase(it);
  }
  // The reply may have come in the moment the wait ended.
  if (auto late = pending->slot.TryPop()) return std::move(*late);
  return Outcome::Fail(TimedOut());
}

json::Value SettingsPostProcess(AppCore& core, json::Value result, std::optional<bool> requested) {
  const json::Value* last = result.Find("lastProfileId");
  {
    std::lock_guard lock(core.mu);
    if (last != nullptr && last->IsString() && !last->AsString()->empty()) {
      core.link.lastProfileId = *last->AsString();
    } else {
      // A missing, empty or non-string id clears the remembered one instead of keeping an old
      // value.
      core.link.lastProfileId.reset();
    }
  }
  json::Object* o = result.AsObject();
  json::Value* autostart = o != nullptr ? o->FindExact("autostart") : nullptr;
  if (autostart == nullptr || !autostart->IsBool() || !core.effects.autostart) return result;
  // The effect gets the service's value and the requested one, with core.mu released. If the
  // service says true and the effect returns false, the caller gets false; without an answer the
  // service's value stays.
  if (auto effective = core.effects.autostart(*autostart->AsBool(), requested)) *autostart = *effective;
  return result;
}

Outcome SvcCall(AppCore& core, const std::string& method, const json::Value& params, const base::Context& ctx) {
  {
    std::lock_guard lock(core.mu);
    // Only a first test: the connection may go once the lock is released, so SvcRequest checks the
    // writer under its own lock. Holding the lock over the request would keep handleReply from
    // delivering the reply.
    if (!core.link.connected) return Outcome::Fail(Unavailable());
  }
  auto requested = requestedAutostart(method, params);
  auto outcome = SvcRequest(core, method, params, std::chrono::seconds(MethodTimeoutSecs(method)), ctx);
  if (outcome.ok() && (method == "settings.get" || method == "settings.set")) {
    outcome.result = SettingsPostProcess(core, std::move(*outcome.result), requested);
  }
  return outcome;
}

Outcome IpcCall(AppCore& core, const std::string& method, const json::Value& params, const base::Context& ctx) {
  bool allowed = false;
  for (auto m : kPageMethods) allowed = allowed || m == method;
  // The refusal comes before any look at the connection, so an unknown name gives bad_params even
  // while disconnected.
  if (!allowed) return Outcome::Fail(UnknownCommand());
  return SvcCall(core, method, params, ctx);
}

}  // namespace svclink
