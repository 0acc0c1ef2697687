// The desktop core's one shared record: the service connection's state under one lock, and the effects that the
// connection has on the rest of the program.
//
// The lock guards LinkState alone and is held only for short reads and updates, never across a wait for the service,
// and never while the system proxy's or the notices' locks are taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/sync.hpp"
#include "core/ipc/frame.hpp"
#include "desktop/src/sysproxy/proxy.hpp"
#include "desktop/src/tray/status.hpp"

namespace svclink {

using ipc::ErrorInfo;

// The result of one request: the service's result, or an error (the service's own or one of ours).
struct Outcome {
  std::optional<json::Value> result;
  std::optional<ErrorInfo> error;

  static Outcome Ok(json::Value v) { return {std::move(v), std::nullopt}; }
  static Outcome Fail(ErrorInfo e) { return {std::nullopt, std::move(e)}; }
  bool ok() const { return !error.has_value(); }
};

// Our own errors.
ErrorInfo Unavailable();  // svc_unavailable
ErrorInfo TimedOut();     // timeout
ErrorInfo Garbled();      // internal: the reply's error could not be read
ErrorInfo UnknownCommand();

// A request waiting for its reply. The slot takes one outcome; closing it without one means the connection is gone.
struct Pending {
  std::string method;
  base::Queue<Outcome> slot{1};
};

struct LinkState {
  std::optional<tray::StatusLite> status;
  std::optional<std::string> lastProfileId;
  std::optional<json::Value> hello;
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  std::optional<base::Queue<std::string>> writer;
  bool connected = false;
  bool mismatch = false;
  bool installing = false;
  // A subscription notice was refused (the tray had no icon yet): each status, and the icon once it has come, asks
  // for it again until it is shown.
  bool noticeOwed = false;
};

// What the connection does to the rest of the program. Each may be called from the connection's threads; none may
// block for long or call back into the link.
struct Effects {
  std::function<void(const std::string& event, const json::Value& payload)> emit;
  std::function<void(const std::optional<tray::StatusLite>&)> updateTray;
  std::function<void(const sysproxy::Wish&)> wishProxy;
  std::function<void(bool sticky)> proxyOff;
  std::function<void()> showWindow;
  // Shows the notice that the status's subscription end calls for, if any; false when the tray refused it.
  std::function<bool(const tray::StatusLite&)> subscriptionNotice;
  std::function<void(const tray::StatusLite&)> serverNotice;
  // Autostart reconciliation: the service's setting and the page's request; an effective value to report, or none.
  std::function<std::optional<bool>(bool want, std::optional<bool> requested)> autostart;
  // The service is installing an update and the pipe closed: hide the tray and end with code 0.
  std::function<void()> exitForUpdate;
};

class AppCore {
 public:
  AppCore(Effects effects, std::string version) : effects(std::move(effects)), version(std::move(version)) {}

  const Effects effects;
  const std::string version;  // the program's, for "hello"

  std::mutex mu;
  LinkState link;  // under mu
  // Orders the subscription notices of statuses and of the icon's coming, taken before mu and held across the
  // notice.
  std::mutex noticeMu;
  std::atomic<uint64_t> nextId{1};
};

// {connected, hello (only while connected), mismatch (only when true)}.
json::Value ConnState(AppCore& core);

}  // namespace svclink
