// The client of the backend's account API: HTTPS with JSON bodies, a bearer client token, the device key, and one
// answer envelope whose refusals become typed errors.
//
// A call is sent once, never follows a redirect and never logs: the service decides about routes, retries and what
// the user sees. Records that carry links or tokens print without them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/text/time.hpp"
#include "net/http/client.hpp"

namespace clientapi {

using base::Result;
using base::Status;
using text::WallTime;

// The backend's typed refusal, carried as the detail of a base::Error of kind kRefused (see AsError).
struct Error {
  std::string Code;
  int Status = 0;  // 0 for refusals raised before any request
  std::chrono::milliseconds RetryAfter{0};
  std::string Reason;
  int Used = 0;
  int Limit = 0;

  // "clientapi: unauthorized (HTTP 401)".
  std::string Text() const;
};

inline constexpr base::ErrorKind kRefused{"clientapi: отказ бота"};
// The refusal inside an error, through any wrapping; null when it is none.
const Error* AsError(const base::Error& e);
// Whether the error is a refusal with this code.
bool IsCode(const base::Error& e, std::string_view code);

// The sentinel failures, matched with Is() through wrapping; each kind's name is its text.
inline constexpr base::ErrorKind ErrUnreachable{"clientapi: сервер недоступен"};
inline constexpr base::ErrorKind ErrBadResponse{"clientapi: непонятный ответ сервера"};
inline constexpr base::ErrorKind ErrNoToken{"clientapi: нет токена клиента"};
inline constexpr base::ErrorKind ErrTooLarge{"clientapi: слишком большой запрос"};
inline constexpr base::ErrorKind ErrNoConsent{"clientapi: нет согласия на отправку отчёта"};
inline constexpr base::ErrorKind ErrAWGOff{"clientapi: AmneziaWG у бота выключен"};

// The traffic allowance of the grace days.
struct GraceTraffic {
  int64_t UsedBytes = 0;
  int64_t TotalBytes = 0;
  bool Out() const { return TotalBytes > 0 && UsedBytes >= TotalBytes; }
};

struct Mobile {
  bool Active = false;
  WallTime ExpiresAt{};
  double GBLeft = 0;
  double GBTotal = 0;
  std::string SubURL;  // only for an active package with a link
  std::string SubKey;
};

struct WebCabinet {
  bool Linked = false;
  bool EmailVerified = false;
  bool HasEmail = false;
};

struct Account {
  WallTime ExpiresAt{};
  int DaysLeft = 0;
  bool Active = false;
  bool Trial = false;
  bool DevicesKnown = false;
  int DevicesUsed = 0;
  int DevicesLimit = 0;
  bool DevicesUnlimited = false;
  std::optional<clientapi::Mobile> Mobile;
  std::optional<clientapi::WebCabinet> WebCabinet;
  std::string DeviceName;
  std::string SubURL;  // https (or loopback http) only; empty otherwise
  std::string SubKey;
  std::string State;  // "active", "grace", "ended" or empty
  WallTime EndedAt{};
  WallTime GraceUntil{};
  std::optional<clientapi::GraceTraffic> GraceTraffic;

  // A summary without the links.
  std::string Text() const;
};

// A one-time link into the web cabinet.
struct RenewLink {
  std::string URL;
  int ExpiresIn = 0;
  std::string Text() const;  // without the link
};

struct Message {
  int64_t ID = 0;
  std::string From;  // "support" or "user"
  std::string Text;
  WallTime At{};
};

struct Ticket {
  int64_t ID = 0;
  std::string Status;
  std::vector<Message> Messages;
};

struct RevSub {
  std::string Key;
  bool KeyKnown = false;
  std::string MobileKey;
  bool MobileKeyKnown = false;
};

struct Rev {
  int64_t Rev = 0;
  bool Urgent = false;
  WallTime At{};
  std::optional<RevSub> Sub;
  bool SignedOut = false;
};

struct ServerClock {
  WallTime Server{};
  std::chrono::milliseconds Offset{0};  // positive: the local clock is ahead
};

// A request body: none, JSON text sent as it is, or a value to encode.
struct Body {
  enum class Kind { kNone, kRaw, kValue } kind = Kind::kNone;
  std::string raw;
  json::Value value;
  static Body None() { return {}; }
  static Body Raw(std::string text) { return {Kind::kRaw, std::move(text), {}}; }
  static Body Value(json::Value v) { return {Kind::kValue, {}, std::move(v)}; }
};

struct AWGConfig;        // awg.hpp
struct AWGKey;           // awg.hpp
struct AWGRevoke;        // awg.hpp
struct LinkPreview;      // loginlink.hpp
struct LoginLinkResult;  // loginlink.hpp

class Client {
 public:
  std::string Base;                          // empty: the built-in base
  std::shared_ptr<const http::Client> HTTP;  // shared, not owned; none: the package's fallback client
  std::string UserAgent;
  std::chrono::milliseconds Timeout{0};  // one call; 15 s when 0 or less
  std::string DeviceKey;                 // 12 lower-case hex digits

  Result<clientapi::Account> Account(const base::Context& ctx, std::string_view token) const;
  Result<std::string> RenameDevice(const base::Context& ctx, std::string_view token, std::string_view name) const;
  Result<clientapi::RenewLink> CabinetLink(const base::Context& ctx, std::string_view token,
                                           std::string_view open) const;
  Result<clientapi::RenewLink> RenewLink(const base::Context& ctx, std::string_view token) const;
  // Nothing when the user has no ticket.
  Result<std::optional<Ticket>> Support(const base::Context& ctx, std::string_view token) const;
  Result<Ticket> SupportSend(const base::Context& ctx, std::string_view token, std::string_view text) const;
  // The report's id at the backend.
  Result<std::string> Report(const base::Context& ctx, std::string_view token, std::string_view report, bool consent,
                             std::string_view comment) const;
  Result<clientapi::Rev> Rev(const base::Context& ctx, std::string_view token) const;
  // The backend's clock against ours, from the Date of a token-less "/rev".
  Result<ServerClock> ServerTime(const base::Context& ctx) const;

  // The games channel's configuration (awg.hpp): nothing when the backend holds no key for the device.
  Result<std::optional<AWGConfig>> AWG(const base::Context& ctx, std::string_view token) const;
  Result<AWGConfig> AWGIssue(const base::Context& ctx, std::string_view token, const AWGKey& publicKey) const;
  Result<clientapi::AWGRevoke> AWGRevoke(const base::Context& ctx, std::string_view token) const;

  // Login by a cabinet link (loginlink.hpp): which account a code belongs to, and its exchange for a login.
  Result<LinkPreview> LoginLinkPreview(const base::Context& ctx, std::string_view code, std::string_view token) const;
  Result<LoginLinkResult> LoginLinkRedeem(const base::Context& ctx, std::string_view code,
                                          std::string_view retryKey) const;

  // The request frame every endpoint shares: the whole answer body as JSON on success. The server-side logout is
  // called through it directly.
  Result<json::Value> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                         std::string_view token, const Body& body, size_t cap) const;

  // The base address with the endpoint path appended; an error for a base that is not https (or loopback http).
  Result<std::string> Endpoint(std::string_view path) const;

 private:
  const http::Client& http() const;
};

// The 12-hex-digit fingerprint of a subscription link; empty for an empty link.
std::string SubKey(std::string_view link);
// A link the client may use: at most 4096 bytes, a host, no user part, https or loopback http.
bool HttpsURL(std::string_view link);
// Whether a host (no port) is a loopback one, as the base and links allow for plain http.
bool LoopbackHost(std::string_view host);

// The wait the backend asks for: the Retry-After header (seconds or an HTTP date), else the envelope's retry_after;
// at most 1 h, never negative.
std::chrono::milliseconds RetryAfter(std::string_view header, std::string_view envelope, WallTime now);

// Numbers as the answers write them (a JSON number's text, or a string holding one; empty for absent).
int Num(std::string_view text);
int64_t Num64(std::string_view text);
double FNum(std::string_view text);

// A timestamp as the backend writes it: RFC 3339, three zone-less forms read as UTC, or Unix seconds or
// milliseconds; the zero time when absent or unreadable. A malformed member is an error.
Result<WallTime> FlexTime(const json::Value* v);

// The device-name rule: no invalid UTF-8 or controls, trimmed, at most 64 characters.
std::string CleanDeviceName(std::string_view name);

}  // namespace clientapi
