// The three frames of the control channel, its one error shape, and the text values of its enumerations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace ipc {

// The one error shape of every method and of the desktop program's commands. `code` is a stable lower-case word,
// `message` the Russian text for the user, `title` an optional heading, `action` an optional word for the client.
struct ErrorInfo {
  std::string code;
  std::string message;
  std::string title;
  std::string action;

  // As an error value: the code, ": " and the message.
  std::string Error() const { return code + ": " + message; }
  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;

  static constexpr auto kJson =
      json::Record(json::Member("code", &ErrorInfo::code), json::Member("message", &ErrorInfo::message),
                   json::Optional("title", &ErrorInfo::title), json::Optional("action", &ErrorInfo::action));
};

// A client's request; the id comes back in its response.
struct Request {
  int64_t id = 0;
  std::string method;
  json::Raw params;

  static constexpr auto kJson = json::Record(json::Member("id", &Request::id), json::Member("method", &Request::method),
                                             json::Optional("params", &Request::params));
};

// The answer to one request: a result or an error. Id 0 answers a request that could not be read.
struct Response {
  int64_t id = 0;
  json::Raw result;
  std::optional<ErrorInfo> error;

  static constexpr auto kJson =
      json::Record(json::Member("id", &Response::id), json::Optional("result", &Response::result),
                   json::Optional("error", &Response::error));
};

// A pushed event; it has no id, which is how a client tells it from a response.
struct Event {
  std::string event;
  json::Raw data;

  static constexpr auto kJson = json::Record(json::Member("event", &Event::event), json::Member("data", &Event::data));
};

// Text values of the channel's enumerations. They travel as text, so a value that a newer peer adds is carried, not
// refused.
namespace state {
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kReconnecting = "reconnecting";
inline constexpr std::string_view kDisconnecting = "disconnecting";
inline constexpr std::string_view kError = "error";
}  // namespace state

namespace mode {
inline constexpr std::string_view kTun = "tun";
inline constexpr std::string_view kProxy = "proxy";
}  // namespace mode

namespace mobile {
inline constexpr std::string_view kAuto = "auto";
inline constexpr std::string_view kOn = "on";
inline constexpr std::string_view kOff = "off";
}  // namespace mobile

namespace gameroute {
inline constexpr std::string_view kDirect = "direct";
inline constexpr std::string_view kVpn = "vpn";
}  // namespace gameroute

namespace login {
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kGone = "gone";
}  // namespace login

namespace severity {
inline constexpr std::string_view kCritical = "critical";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kInfo = "info";
}  // namespace severity

}  // namespace ipc
