// Records of the account, login, web-link and support methods.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace ipc {

// Ties the fields of each request and answer to JSON keys through a static kJson table, which is
// compile-time data and adds nothing to an object's size. The records only hold data: they check
// neither ranges nor whether fields agree with each other. Each table stands after its fields
// because its member pointers need them declared, and a record held by another is defined before
// it. Keys are separate strings, so renaming a field leaves its key as it was, and a new field
// needs its own entry.
struct AccountParams {
  bool fresh = false;

  static constexpr auto kJson = json::Record(json::Optional("fresh", &AccountParams::fresh));
};

// Only active is a json::Member entry. The numbers start at zero, so a zero alone does not tell a
// real value from one that was not set.
struct MobileInfo {
  bool active = false;
  int64_t expiresAt = 0;
  // Fractional gigabytes, whereas GraceTraffic counts whole bytes; convert before comparing the
  // two.
  double gbLeft = 0;
  double gbTotal = 0;

  static constexpr auto kJson =
      json::Record(json::Member("active", &MobileInfo::active), json::Optional("expiresAt", &MobileInfo::expiresAt),
                   json::Optional("gbLeft", &MobileInfo::gbLeft), json::Optional("gbTotal", &MobileInfo::gbTotal));
};

// The flags are independent: nothing here prevents emailVerified without hasEmail, so code that
// relies on both must test both.
struct WebCabinetInfo {
  bool linked = false;
  bool emailVerified = false;
  bool hasEmail = false;

  static constexpr auto kJson = json::Record(json::Member("linked", &WebCabinetInfo::linked),
                                             json::Member("emailVerified", &WebCabinetInfo::emailVerified),
                                             json::Member("hasEmail", &WebCabinetInfo::hasEmail));
};

// totalBytes starts at zero, so test it before dividing to get a share.
struct GraceTraffic {
  int64_t usedBytes = 0;
  int64_t totalBytes = 0;

  static constexpr auto kJson = json::Record(json::Member("usedBytes", &GraceTraffic::usedBytes),
                                             json::Member("totalBytes", &GraceTraffic::totalBytes));
};

// A default record says unavailable, inactive and devices not known, so one that was not filled in
// claims nothing about the account.
struct AccountInfo {
  bool available = false;
  int64_t expiresAt = 0;
  int64_t daysLeft = 0;
  // Zero is also the starting value of both counts, so read devicesKnown and devicesUnlimited
  // before drawing conclusions from them.
  int64_t devicesUsed = 0;
  int64_t devicesLimit = 0;
  // The optional tells a missing block from one full of zeros, which the plain numbers around it
  // cannot do.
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

  // Keys and fields are paired by hand. Swapping two of the same type, such as "expiresAt" and
  // "endedAt", still compiles, so check both halves of a pair when editing.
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

// botUrl is the one json::Optional entry here, so be ready for an empty string.
struct LoginStartResult {
  std::string code;
  std::string qrUrl;
  int64_t expiresIn = 0;
  std::string botUrl;

  static constexpr auto kJson = json::Record(
      json::Member("code", &LoginStartResult::code), json::Member("qrUrl", &LoginStartResult::qrUrl),
      json::Member("expiresIn", &LoginStartResult::expiresIn), json::Optional("botUrl", &LoginStartResult::botUrl));
};

// state is a plain string with no fixed set of values, so code that compares it needs a branch for
// an unknown one.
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
  // Three states: yes, no and not given. Testing the optional itself only asks whether a value is
  // present; the answer is in *same.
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

// The answer's name is json::Optional while the request's is json::Member, so deviceName may be
// empty after a rename.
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
  // Held by value, so copying a ticket copies its messages. Nothing here sorts them by at.
  std::vector<SupportMessage> messages;

  static constexpr auto kJson =
      json::Record(json::Member("id", &SupportTicket::id), json::Member("status", &SupportTicket::status),
                   json::Member("messages", &SupportTicket::messages));
};

// An empty optional means no ticket. The entry is still json::Member, unlike mobile or
// graceTraffic in AccountInfo, so keep that difference when editing.
struct SupportGetResult {
  std::optional<SupportTicket> ticket;

  static constexpr auto kJson = json::Record(json::Member("ticket", &SupportGetResult::ticket));
};

// Carries no ticket id, so the sender cannot choose a ticket through this record.
struct SupportSendParams {
  std::string text;

  static constexpr auto kJson = json::Record(json::Member("text", &SupportSendParams::text));
};

}  // namespace ipc
