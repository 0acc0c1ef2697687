// Parameters, results and event payloads of the control channel's core methods, and the parts of the status record.
// The account, diagnostics and update methods have headers of their own beside this one.
//
// Members are declared in their order on the wire. A Member is always written; an Optional is left out when empty
// (false, 0, empty text or list, no record). Readers match names without regard to case, ignore members they do not
// know and take null as empty. Times are Unix seconds unless a name says milliseconds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "core/ipc/frame.hpp"

namespace ipc {

// The protocol number that hello answers with.
inline constexpr int64_t kProto = 1;

// Two separate flags, so enabled without active can be expressed. Both are written even when
// false, which lets a reader rely on finding them.
struct KillSwitchState {
  bool enabled = false;
  bool active = false;

  static constexpr auto kJson = json::Record(json::Member("enabled", &KillSwitchState::enabled),
                                             json::Member("active", &KillSwitchState::active));
};

// Carries the same two times as ConnLogStartResult but no restart flag, and writes both even when
// 0.
struct ConnLogState {
  int64_t startedAt = 0;
  int64_t endsAt = 0;

  static constexpr auto kJson =
      json::Record(json::Member("startedAt", &ConnLogState::startedAt), json::Member("endsAt", &ConnLogState::endsAt));
};

// All three times are written, zeros included. ConnLogStopResult embeds this record too, so a new
// member shows up in that answer as well.
struct ConnLogKept {
  int64_t startedAt = 0;
  int64_t stoppedAt = 0;
  int64_t until = 0;

  static constexpr auto kJson =
      json::Record(json::Member("startedAt", &ConnLogKept::startedAt),
                   json::Member("stoppedAt", &ConnLogKept::stoppedAt), json::Member("until", &ConnLogKept::until));
};

// An until of 0 means that there is no such time and is left out; a reader must not show it as a
// date in 1970.
struct PortalState {
  std::string state;
  int64_t until = 0;

  static constexpr auto kJson =
      json::Record(json::Member("state", &PortalState::state), json::Optional("until", &PortalState::until));
};

// The name travels with the id, so a reader can show it without looking the profile up in a list.
struct SwitchInfo {
  std::string profileId;
  std::string profileName;

  static constexpr auto kJson = json::Record(json::Member("profileId", &SwitchInfo::profileId),
                                             json::Member("profileName", &SwitchInfo::profileName));
};

// The error has the same shape as the one in a Response, but here it is part of a successful
// answer or event, so a client must look for it separately.
struct GamesOnlyInfo {
  std::string state;
  std::optional<ErrorInfo> error;

  static constexpr auto kJson =
      json::Record(json::Member("state", &GamesOnlyInfo::state), json::Optional("error", &GamesOnlyInfo::error));
};

struct SignedOutInfo {
  std::string reason;
  std::string message;

  static constexpr auto kJson =
      json::Record(json::Member("reason", &SignedOutInfo::reason), json::Member("message", &SignedOutInfo::message));
};

// Only the state is certain to be on the wire. With endedAt 1767225600 and the rest empty, the
// record holds just state and endedAt, and a reader takes the missing times as 0 and the missing
// flags as false.
struct ExpiryInfo {
  std::string state;
  int64_t endedAt = 0;
  int64_t graceUntil = 0;
  bool trafficOut = false;
  bool graceWait = false;

  static constexpr auto kJson = json::Record(
      json::Member("state", &ExpiryInfo::state), json::Optional("endedAt", &ExpiryInfo::endedAt),
      json::Optional("graceUntil", &ExpiryInfo::graceUntil), json::Optional("trafficOut", &ExpiryInfo::trafficOut),
      json::Optional("graceWait", &ExpiryInfo::graceWait));
};

struct HelloParams {
  std::string client;

  static constexpr auto kJson = json::Record(json::Member("client", &HelloParams::client));
};

// proto starts at 0, not at kProto, so whoever fills this record has to set it; otherwise the
// client is told protocol 0.
struct HelloResult {
  std::string service;
  std::string os;
  int64_t proto = 0;
  std::string device;

  static constexpr auto kJson =
      json::Record(json::Member("service", &HelloResult::service), json::Member("os", &HelloResult::os),
                   json::Member("proto", &HelloResult::proto), json::Optional("device", &HelloResult::device));
};

struct SubscribeParams {
  std::vector<std::string> events;

  static constexpr auto kJson = json::Record(json::Member("events", &SubscribeParams::events));
};

// Here "lines" is a number, while in LogsTailResult the same name is a list. A 0 is left out, so a
// request for 0 lines looks like one that gives no count.
struct LogsTailParams {
  int64_t lines = 0;

  static constexpr auto kJson = json::Record(json::Optional("lines", &LogsTailParams::lines));
};

struct LogsTailResult {
  std::vector<std::string> lines;

  static constexpr auto kJson = json::Record(json::Member("lines", &LogsTailResult::lines));
};

// Carries a single line, where LogsTailResult carries a list.
struct LogEvent {
  std::string line;

  static constexpr auto kJson = json::Record(json::Member("line", &LogEvent::line));
};

// An empty mode is left out, so a handler sees empty text both for a missing mode and for an empty
// one. The mode is plain text, and decoding does not limit it to known words.
struct ConnectParams {
  std::string profileId;
  std::string mode;

  static constexpr auto kJson =
      json::Record(json::Member("profileId", &ConnectParams::profileId), json::Optional("mode", &ConnectParams::mode));
};

// Unlike the mode of ConnectParams, this one is always written, even when empty.
struct MobileSetParams {
  std::string mode;

  static constexpr auto kJson = json::Record(json::Member("mode", &MobileSetParams::mode));
};

// The two flags are written even when false, but the last three texts vanish when empty, so a
// reader must not expect them on every profile.
struct Profile {
  std::string id;
  std::string name;
  std::string kind;
  bool cdn = false;
  bool balancer = false;
  std::string country;
  std::string source;
  std::string mobileTwin;

  static constexpr auto kJson =
      json::Record(json::Member("id", &Profile::id), json::Member("name", &Profile::name),
                   json::Member("kind", &Profile::kind), json::Member("cdn", &Profile::cdn),
                   json::Member("balancer", &Profile::balancer), json::Optional("country", &Profile::country),
                   json::Optional("source", &Profile::source), json::Optional("mobileTwin", &Profile::mobileTwin));
};

// Zeros disappear: with 0 devices used of 3 and no expiry time, only {"devicesLimit":3} is
// written. A reader has to take a missing count as 0.
struct Account {
  int64_t expiresAt = 0;
  int64_t devicesUsed = 0;
  int64_t devicesLimit = 0;

  static constexpr auto kJson = json::Record(json::Optional("expiresAt", &Account::expiresAt),
                                             json::Optional("devicesUsed", &Account::devicesUsed),
                                             json::Optional("devicesLimit", &Account::devicesLimit));
};

// The short form of ProxyConfig: host, port, user and password are absent, so a profile list does
// not carry them.
struct OwnProxyBrief {
  std::string type;
  std::string routes;
  std::string routesProfileId;

  static constexpr auto kJson =
      json::Record(json::Member("type", &OwnProxyBrief::type), json::Member("routes", &OwnProxyBrief::routes),
                   json::Optional("routesProfileId", &OwnProxyBrief::routesProfileId));
};

// The list and its time are written even when empty or 0; a missing account means no record, which
// differs from a present account whose numbers are all 0.
struct ProfilesResult {
  std::vector<Profile> profiles;
  int64_t fetchedAt = 0;
  std::optional<Account> account;
  std::optional<OwnProxyBrief> ownProxy;

  static constexpr auto kJson = json::Record(
      json::Member("profiles", &ProfilesResult::profiles), json::Member("fetchedAt", &ProfilesResult::fetchedAt),
      json::Optional("account", &ProfilesResult::account), json::Optional("ownProxy", &ProfilesResult::ownProxy));
};

// An empty list is left out, so "no ids" and "ids not given" are the same request to the handler.
struct ProfilesPingParams {
  std::vector<std::string> ids;

  static constexpr auto kJson = json::Record(json::Optional("ids", &ProfilesPingParams::ids));
};

// ms is written even at 0, which is also its default, so a reader should look at the verdict and
// not take 0 alone for a fast answer.
struct PingResult {
  std::string id;
  int64_t ms = 0;
  std::string verdict;

  static constexpr auto kJson = json::Record(json::Member("id", &PingResult::id), json::Member("ms", &PingResult::ms),
                                             json::Member("verdict", &PingResult::verdict));
};

// Each result names its id, so a reader can match results to profiles without relying on their
// order.
struct ProfilesPingResult {
  std::vector<PingResult> results;

  static constexpr auto kJson = json::Record(json::Member("results", &ProfilesPingResult::results));
};

struct PortalOpenResult {
  int64_t until = 0;

  static constexpr auto kJson = json::Record(json::Member("until", &PortalOpenResult::until));
};

// Carries the password itself as plain text in the JSON, so an encoded copy of this record has to
// be handled as a secret. ProxyInfo is the form without it.
struct ProxyConfig {
  std::string type;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string routes;
  std::string routesProfileId;

  static constexpr auto kJson =
      json::Record(json::Member("type", &ProxyConfig::type), json::Member("host", &ProxyConfig::host),
                   json::Member("port", &ProxyConfig::port), json::Optional("user", &ProxyConfig::user),
                   json::Optional("password", &ProxyConfig::password), json::Optional("routes", &ProxyConfig::routes),
                   json::Optional("routesProfileId", &ProxyConfig::routesProfileId));
};

// Reports whether a password is set, never the password, and this must stay so when members are
// added. With nothing configured the record is {"configured":false,"routeChoices":[]}: the choices
// are written even then.
struct ProxyInfo {
  bool configured = false;
  std::string type;
  std::string host;
  int64_t port = 0;
  std::string user;
  bool hasPassword = false;
  std::string routes;
  std::string routesProfileId;
  std::vector<std::string> routeChoices;

  static constexpr auto kJson = json::Record(
      json::Member("configured", &ProxyInfo::configured), json::Optional("type", &ProxyInfo::type),
      json::Optional("host", &ProxyInfo::host), json::Optional("port", &ProxyInfo::port),
      json::Optional("user", &ProxyInfo::user), json::Optional("hasPassword", &ProxyInfo::hasPassword),
      json::Optional("routes", &ProxyInfo::routes), json::Optional("routesProfileId", &ProxyInfo::routesProfileId),
      json::Member("routeChoices", &ProxyInfo::routeChoices));
};

// An absent draft is distinct from a draft with empty members: the first is nullopt, the second a
// record that the handler receives.
struct ProxyTestParams {
  std::optional<ProxyConfig> draft;

  static constexpr auto kJson = json::Record(json::Optional("draft", &ProxyTestParams::draft));
};

// Only ok is certain to be written. An ms of 0 is left out, so a reader must not take a missing
// time for a failed test; ok decides that.
struct ProxyTestResult {
  bool ok = false;
  int64_t ms = 0;
  std::string ip;
  std::string country;
  std::string reason;
  std::string title;
  std::string message;

  static constexpr auto kJson =
      json::Record(json::Member("ok", &ProxyTestResult::ok), json::Optional("ms", &ProxyTestResult::ms),
                   json::Optional("ip", &ProxyTestResult::ip), json::Optional("country", &ProxyTestResult::country),
                   json::Optional("reason", &ProxyTestResult::reason), json::Optional("title", &ProxyTestResult::title),
                   json::Optional("message", &ProxyTestResult::message));
};

}  // namespace ipc
