// Parameters, results and event payloads of the control channel's methods, and the parts of the status record.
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

struct KillSwitchState {
  bool enabled = false;
  bool active = false;

  static constexpr auto kJson = json::Record(json::Member("enabled", &KillSwitchState::enabled),
                                             json::Member("active", &KillSwitchState::active));
};

struct ConnLogState {
  int64_t startedAt = 0;
  int64_t endsAt = 0;

  static constexpr auto kJson =
      json::Record(json::Member("startedAt", &ConnLogState::startedAt), json::Member("endsAt", &ConnLogState::endsAt));
};

struct ConnLogKept {
  int64_t startedAt = 0;
  int64_t stoppedAt = 0;
  int64_t until = 0;

  static constexpr auto kJson =
      json::Record(json::Member("startedAt", &ConnLogKept::startedAt),
                   json::Member("stoppedAt", &ConnLogKept::stoppedAt), json::Member("until", &ConnLogKept::until));
};

struct PortalState {
  std::string state;
  int64_t until = 0;

  static constexpr auto kJson =
      json::Record(json::Member("state", &PortalState::state), json::Optional("until", &PortalState::until));
};

struct SwitchInfo {
  std::string profileId;
  std::string profileName;

  static constexpr auto kJson = json::Record(json::Member("profileId", &SwitchInfo::profileId),
                                             json::Member("profileName", &SwitchInfo::profileName));
};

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

struct LogsTailParams {
  int64_t lines = 0;

  static constexpr auto kJson = json::Record(json::Optional("lines", &LogsTailParams::lines));
};

struct LogsTailResult {
  std::vector<std::string> lines;

  static constexpr auto kJson = json::Record(json::Member("lines", &LogsTailResult::lines));
};

struct LogEvent {
  std::string line;

  static constexpr auto kJson = json::Record(json::Member("line", &LogEvent::line));
};

struct ConnectParams {
  std::string profileId;
  std::string mode;

  static constexpr auto kJson =
      json::Record(json::Member("profileId", &ConnectParams::profileId), json::Optional("mode", &ConnectParams::mode));
};

struct MobileSetParams {
  std::string mode;

  static constexpr auto kJson = json::Record(json::Member("mode", &MobileSetParams::mode));
};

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

struct Account {
  int64_t expiresAt = 0;
  int64_t devicesUsed = 0;
  int64_t devicesLimit = 0;

  static constexpr auto kJson = json::Record(json::Optional("expiresAt", &Account::expiresAt),
                                             json::Optional("devicesUsed", &Account::devicesUsed),
                                             json::Optional("devicesLimit", &Account::devicesLimit));
};

struct OwnProxyBrief {
  std::string type;
  std::string routes;
  std::string routesProfileId;

  static constexpr auto kJson =
      json::Record(json::Member("type", &OwnProxyBrief::type), json::Member("routes", &OwnProxyBrief::routes),
                   json::Optional("routesProfileId", &OwnProxyBrief::routesProfileId));
};

struct ProfilesResult {
  std::vector<Profile> profiles;
  int64_t fetchedAt = 0;
  std::optional<Account> account;
  std::optional<OwnProxyBrief> ownProxy;

  static constexpr auto kJson = json::Record(
      json::Member("profiles", &ProfilesResult::profiles), json::Member("fetchedAt", &ProfilesResult::fetchedAt),
      json::Optional("account", &ProfilesResult::account), json::Optional("ownProxy", &ProfilesResult::ownProxy));
};

struct ProfilesPingParams {
  std::vector<std::string> ids;

  static constexpr auto kJson = json::Record(json::Optional("ids", &ProfilesPingParams::ids));
};

struct PingResult {
  std::string id;
  int64_t ms = 0;
  std::string verdict;

  static constexpr auto kJson = json::Record(json::Member("id", &PingResult::id), json::Member("ms", &PingResult::ms),
                                             json::Member("verdict", &PingResult::verdict));
};

struct ProfilesPingResult {
  std::vector<PingResult> results;

  static constexpr auto kJson = json::Record(json::Member("results", &ProfilesPingResult::results));
};

struct PortalOpenResult {
  int64_t until = 0;

  static constexpr auto kJson = json::Record(json::Member("until", &PortalOpenResult::until));
};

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

struct ProxyTestParams {
  std::optional<ProxyConfig> draft;

  static constexpr auto kJson = json::Record(json::Optional("draft", &ProxyTestParams::draft));
};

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

struct AccountParams {
  bool fresh = false;

  static constexpr auto kJson = json::Record(json::Optional("fresh", &AccountParams::fresh));
};

struct MobileInfo {
  bool active = false;
  int64_t expiresAt = 0;
  double gbLeft = 0;
  double gbTotal = 0;

  static constexpr auto kJson =
      json::Record(json::Member("active", &MobileInfo::active), json::Optional("expiresAt", &MobileInfo::expiresAt),
                   json::Optional("gbLeft", &MobileInfo::gbLeft), json::Optional("gbTotal", &MobileInfo::gbTotal));
};

struct WebCabinetInfo {
  bool linked = false;
  bool emailVerified = false;
  bool hasEmail = false;

  static constexpr auto kJson = json::Record(json::Member("linked", &WebCabinetInfo::linked),
                                             json::Member("emailVerified", &WebCabinetInfo::emailVerified),
                                             json::Member("hasEmail", &WebCabinetInfo::hasEmail));
};

struct GraceTraffic {
  int64_t usedBytes = 0;
  int64_t totalBytes = 0;

  static constexpr auto kJson = json::Record(json::Member("usedBytes", &GraceTraffic::usedBytes),
                                             json::Member("totalBytes", &GraceTraffic::totalBytes));
};

struct AccountInfo {
  bool available = false;
  int64_t expiresAt = 0;
  int64_t daysLeft = 0;
  int64_t devicesUsed = 0;
  int64_t devicesLimit = 0;
  std::optional<MobileInfo> mobile;
  int64_t fetchedAt = 0;
  std::optional<WebCabinetInfo> webCabinet;
  bool devicesKnown = false;
  bool devicesUnlimited = false;
  bool active = false;
  bool trial = false;
  bool blocked = false;
  std::string deviceName;
  std::string state;
  int64_t endedAt = 0;
  int64_t graceUntil = 0;
  std::optional<GraceTraffic> graceTraffic;

  static constexpr auto kJson = json::Record(
      json::Member("available", &AccountInfo::available), json::Optional("expiresAt", &AccountInfo::expiresAt),
      json::Member("daysLeft", &AccountInfo::daysLeft), json::Member("devicesUsed", &AccountInfo::devicesUsed),
      json::Member("devicesLimit", &AccountInfo::devicesLimit), json::Optional("mobile", &AccountInfo::mobile),
      json::Optional("fetchedAt", &AccountInfo::fetchedAt), json::Optional("webCabinet", &AccountInfo::webCabinet),
      json::Member("devicesKnown", &AccountInfo::devicesKnown),
      json::Optional("devicesUnlimited", &AccountInfo::devicesUnlimited), json::Member("active", &AccountInfo::active),
      json::Optional("trial", &AccountInfo::trial), json::Optional("blocked", &AccountInfo::blocked),
      json::Optional("deviceName", &AccountInfo::deviceName), json::Optional("state", &AccountInfo::state),
      json::Optional("endedAt", &AccountInfo::endedAt), json::Optional("graceUntil", &AccountInfo::graceUntil),
      json::Optional("graceTraffic", &AccountInfo::graceTraffic));
};

struct LoginStartResult {
  std::string code;
  std::string qrUrl;
  int64_t expiresIn = 0;
  std::string botUrl;

  static constexpr auto kJson = json::Record(
      json::Member("code", &LoginStartResult::code), json::Member("qrUrl", &LoginStartResult::qrUrl),
      json::Member("expiresIn", &LoginStartResult::expiresIn), json::Optional("botUrl", &LoginStartResult::botUrl));
};

struct LoginPollResult {
  std::string state;

  static constexpr auto kJson = json::Record(json::Member("state", &LoginPollResult::state));
};

struct LoginLinkParams {
  std::string code;

  static constexpr auto kJson = json::Record(json::Member("code", &LoginLinkParams::code));
};

struct LoginLinkPreviewResult {
  std::string label;
  std::optional<bool> same;
  int64_t expiresIn = 0;

  static constexpr auto kJson = json::Record(json::Member("label", &LoginLinkPreviewResult::label),
                                             json::Optional("same", &LoginLinkPreviewResult::same),
                                             json::Member("expiresIn", &LoginLinkPreviewResult::expiresIn));
};

struct LoginLinkRedeemResult {
  std::string state;

  static constexpr auto kJson = json::Record(json::Member("state", &LoginLinkRedeemResult::state));
};

struct RenewLinkResult {
  std::string url;
  int64_t expiresIn = 0;

  static constexpr auto kJson =
      json::Record(json::Member("url", &RenewLinkResult::url), json::Member("expiresIn", &RenewLinkResult::expiresIn));
};

struct CabinetLinkParams {
  std::string open;

  static constexpr auto kJson = json::Record(json::Member("open", &CabinetLinkParams::open));
};

struct DeviceRenameParams {
  std::string name;

  static constexpr auto kJson = json::Record(json::Member("name", &DeviceRenameParams::name));
};

struct DeviceRenameResult {
  std::string deviceName;

  static constexpr auto kJson = json::Record(json::Optional("deviceName", &DeviceRenameResult::deviceName));
};

struct SupportMessage {
  int64_t id = 0;
  std::string from;
  std::string text;
  int64_t at = 0;

  static constexpr auto kJson =
      json::Record(json::Member("id", &SupportMessage::id), json::Member("from", &SupportMessage::from),
                   json::Member("text", &SupportMessage::text), json::Member("at", &SupportMessage::at));
};

struct SupportTicket {
  int64_t id = 0;
  std::string status;
  std::vector<SupportMessage> messages;

  static constexpr auto kJson =
      json::Record(json::Member("id", &SupportTicket::id), json::Member("status", &SupportTicket::status),
                   json::Member("messages", &SupportTicket::messages));
};

struct SupportGetResult {
  std::optional<SupportTicket> ticket;

  static constexpr auto kJson = json::Record(json::Member("ticket", &SupportGetResult::ticket));
};

struct SupportSendParams {
  std::string text;

  static constexpr auto kJson = json::Record(json::Member("text", &SupportSendParams::text));
};

struct ConnLogStartResult {
  int64_t startedAt = 0;
  int64_t endsAt = 0;
  bool restart = false;

  static constexpr auto kJson = json::Record(json::Member("startedAt", &ConnLogStartResult::startedAt),
                                             json::Member("endsAt", &ConnLogStartResult::endsAt),
                                             json::Optional("restart", &ConnLogStartResult::restart));
};

struct ConnLogStopParams {
  bool keep = false;

  static constexpr auto kJson = json::Record(json::Optional("keep", &ConnLogStopParams::keep));
};

struct ConnLogStopResult {
  std::optional<ConnLogKept> kept;

  static constexpr auto kJson = json::Record(json::Optional("kept", &ConnLogStopResult::kept));
};

struct DoctorRunParams {
  bool deep = false;
  bool longTest = false;
  bool vpnOff = false;
  bool quick = false;
  int64_t tzMin = 0;
  bool cellularOk = false;

  static constexpr auto kJson = json::Record(
      json::Optional("deep", &DoctorRunParams::deep), json::Optional("long", &DoctorRunParams::longTest),
      json::Optional("vpnOff", &DoctorRunParams::vpnOff), json::Optional("quick", &DoctorRunParams::quick),
      json::Optional("tzMin", &DoctorRunParams::tzMin), json::Optional("cellularOk", &DoctorRunParams::cellularOk));
};

struct DoctorRunResult {
  std::string reportId;
  bool longTest = false;

  static constexpr auto kJson = json::Record(json::Member("reportId", &DoctorRunResult::reportId),
                                             json::Optional("long", &DoctorRunResult::longTest));
};

struct DoctorReportParams {
  std::string reportId;

  static constexpr auto kJson = json::Record(json::Member("reportId", &DoctorReportParams::reportId));
};

struct DoctorFixParams {
  std::string reportId;
  std::vector<std::string> actions;

  static constexpr auto kJson = json::Record(json::Member("reportId", &DoctorFixParams::reportId),
                                             json::Member("actions", &DoctorFixParams::actions));
};

struct FixResult {
  std::string action;
  bool ok = false;
  std::string message;
  std::string fixId;
  std::string reportId;

  static constexpr auto kJson =
      json::Record(json::Member("action", &FixResult::action), json::Member("ok", &FixResult::ok),
                   json::Member("message", &FixResult::message), json::Optional("fixId", &FixResult::fixId),
                   json::Optional("reportId", &FixResult::reportId));
};

struct DoctorFixResult {
  std::vector<FixResult> results;

  static constexpr auto kJson = json::Record(json::Member("results", &DoctorFixResult::results));
};

struct DoctorUndoParams {
  std::string fixId;

  static constexpr auto kJson = json::Record(json::Member("fixId", &DoctorUndoParams::fixId));
};

struct DoctorUndoResult {
  bool ok = false;

  static constexpr auto kJson = json::Record(json::Member("ok", &DoctorUndoResult::ok));
};

struct DoctorCancelParams {
  std::string reportId;

  static constexpr auto kJson = json::Record(json::Member("reportId", &DoctorCancelParams::reportId));
};

struct DoctorCancelResult {
  bool ok = false;

  static constexpr auto kJson = json::Record(json::Member("ok", &DoctorCancelResult::ok));
};

struct DoctorCurrentParams {
  std::string ack;

  static constexpr auto kJson = json::Record(json::Optional("ack", &DoctorCurrentParams::ack));
};

struct LongProgress {
  std::string current;
  int64_t elapsedSec = 0;
  int64_t leftSec = 0;

  static constexpr auto kJson = json::Record(json::Member("current", &LongProgress::current),
                                             json::Member("elapsedSec", &LongProgress::elapsedSec),
                                             json::Member("leftSec", &LongProgress::leftSec));
};

struct DoctorCurrentResult {
  std::string reportId;
  bool running = false;
  bool unseen = false;
  bool vpnOff = false;
  std::vector<std::string> steps;
  std::optional<LongProgress> longProgress;

  static constexpr auto kJson = json::Record(
      json::Optional("reportId", &DoctorCurrentResult::reportId),
      json::Optional("running", &DoctorCurrentResult::running), json::Optional("unseen", &DoctorCurrentResult::unseen),
      json::Optional("vpnOff", &DoctorCurrentResult::vpnOff), json::Optional("steps", &DoctorCurrentResult::steps),
      json::Optional("long", &DoctorCurrentResult::longProgress));
};

struct DoctorProgress {
  std::string reportId;
  std::string step;
  int64_t done = 0;
  int64_t total = 0;
  std::optional<LongProgress> longProgress;
  std::string current;

  static constexpr auto kJson = json::Record(
      json::Member("reportId", &DoctorProgress::reportId), json::Member("step", &DoctorProgress::step),
      json::Member("done", &DoctorProgress::done), json::Member("total", &DoctorProgress::total),
      json::Optional("long", &DoctorProgress::longProgress), json::Optional("current", &DoctorProgress::current));
};

struct DoctorUpdateEvent {
  std::string reportId;
  int64_t build = 0;

  static constexpr auto kJson = json::Record(json::Member("reportId", &DoctorUpdateEvent::reportId),
                                             json::Member("build", &DoctorUpdateEvent::build));
};

struct DoctorSendParams {
  std::string reportId;
  std::string comment;
  bool consent = false;
  bool connLog = false;

  static constexpr auto kJson = json::Record(
      json::Member("reportId", &DoctorSendParams::reportId), json::Optional("comment", &DoctorSendParams::comment),
      json::Optional("consent", &DoctorSendParams::consent), json::Optional("connLog", &DoctorSendParams::connLog));
};

struct DoctorSendResult {
  std::string id;
  bool connLog = false;

  static constexpr auto kJson =
      json::Record(json::Member("id", &DoctorSendResult::id), json::Optional("connLog", &DoctorSendResult::connLog));
};

struct UpdateStatusParams {
  std::string ack;
  std::optional<bool> shown;

  static constexpr auto kJson = json::Record(json::Optional("ack", &UpdateStatusParams::ack),
                                             json::Optional("shown", &UpdateStatusParams::shown));
};

struct UpdateSetAutoParams {
  bool autoUpdate = false;

  static constexpr auto kJson = json::Record(json::Member("auto", &UpdateSetAutoParams::autoUpdate));
};

struct UpdateResult {
  std::string id;
  bool ok = false;
  std::string version;
  std::string from;
  std::string notes;
  std::string message;

  static constexpr auto kJson =
      json::Record(json::Member("id", &UpdateResult::id), json::Member("ok", &UpdateResult::ok),
                   json::Member("version", &UpdateResult::version), json::Optional("from", &UpdateResult::from),
                   json::Optional("notes", &UpdateResult::notes), json::Optional("message", &UpdateResult::message));
};

struct UpdateStatus {
  bool supported = false;
  std::string current;
  std::string state;
  bool autoUpdate = false;
  std::string version;
  std::string notes;
  int64_t size = 0;
  std::string error;
  int64_t checkedAt = 0;
  int64_t attempts = 0;
  std::optional<UpdateResult> result;
  bool required = false;
  int64_t got = 0;

  static constexpr auto kJson =
      json::Record(json::Member("supported", &UpdateStatus::supported), json::Member("current", &UpdateStatus::current),
                   json::Member("state", &UpdateStatus::state), json::Member("auto", &UpdateStatus::autoUpdate),
                   json::Optional("version", &UpdateStatus::version), json::Optional("notes", &UpdateStatus::notes),
                   json::Optional("size", &UpdateStatus::size), json::Optional("error", &UpdateStatus::error),
                   json::Optional("checkedAt", &UpdateStatus::checkedAt),
                   json::Optional("attempts", &UpdateStatus::attempts), json::Optional("result", &UpdateStatus::result),
                   json::Optional("required", &UpdateStatus::required), json::Optional("got", &UpdateStatus::got));
};

struct GamesServersParams {
  bool measure = false;

  static constexpr auto kJson = json::Record(json::Optional("measure", &GamesServersParams::measure));
};

struct GameServerInfo {
  std::string key;
  std::string label;
  int64_t ms = 0;
  bool up = false;

  static constexpr auto kJson =
      json::Record(json::Member("key", &GameServerInfo::key), json::Member("label", &GameServerInfo::label),
                   json::Optional("ms", &GameServerInfo::ms), json::Optional("up", &GameServerInfo::up));
};

struct GamesServersResult {
  bool available = false;
  std::string reason;
  std::vector<GameServerInfo> servers;
  std::string selected;
  std::string current;

  static constexpr auto kJson = json::Record(
      json::Member("available", &GamesServersResult::available), json::Optional("reason", &GamesServersResult::reason),
      json::Member("servers", &GamesServersResult::servers), json::Optional("selected", &GamesServersResult::selected),
      json::Optional("current", &GamesServersResult::current));
};
}  // namespace ipc
