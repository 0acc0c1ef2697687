// Connection sessions: the only way a VPN session starts, is replaced or ends, and what the rest of the core asks
// of the running one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/ipc/frame.hpp"

namespace app {

class Service;
class Session;
struct SessionMark;

// What `Connect` is asked to do; each caller sets the flags that fit it.
struct ConnectRequest {
  std::string profileId;                    // "auto", "own" or a profile's id
  std::string mode;                         // "tun", "proxy", or empty for the settings' mode
  std::shared_ptr<const SessionMark> mark;  // a restore: only while this is still the current mark
  bool noLiveSwitch = false;
  std::shared_ptr<Session> onlyThis;  // only while this is still the current session
  bool onlyIfIdle = false;            // only when no session exists
};

// Where backend calls go through the tunnel: the current core's health SOCKS address (empty when none is
// connected), and whether the session runs in TUN mode.
struct APIRoute {
  std::string socks;
  bool tun = false;
};

class Sessions {
 public:
  explicit Sessions(Service& core);
  ~Sessions();

  // Starts or replaces the session; none when the request was taken or needed nothing, the outcome following as
  // status changes.
  std::optional<ipc::ErrorInfo> Connect(const ConnectRequest& request);
  // Ends the current session, if any.
  void Disconnect();
  // After a subscription refresh: the running or waiting session takes the new list; `urgent` applies a changed
  // configuration of the current server at once.
  void OnSubUpdated(bool urgent);
  APIRoute Route();

 private:
  Service& core_;
};

}  // namespace app
