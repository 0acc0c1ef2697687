// Records of the client-update and games-server methods.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace ipc {

// Request records like this one are not named in wire.cpp, which describes answers and events, so
// a change here neither alters the description nor fails its comparison with the committed file.
// In shown, false differs from not given; an empty ack is left out, so it cannot be told from
// none.
struct UpdateStatusParams {
  std::string ack;
  std::optional<bool> shown;

  static constexpr auto kJson = json::Record(json::Optional("ack", &UpdateStatusParams::ack),
                                             json::Optional("shown", &UpdateStatusParams::shown));
};

struct UpdateSetAutoParams {
  // The JSON name is "auto", a C++ keyword that cannot name a field.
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

// Answers update.status, update.check, update.apply and update.setAuto, and is the payload of the
// event update as well. The members declared Optional are left out when empty, so a size or got of
// 0 arrives as absent; check size before dividing by it.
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
  // Carries a version and notes of its own, separate from the two above; nothing here keeps the
  // pairs equal.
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

// An entry with ms 0 and up false is written with just key and label, so a receiver cannot tell an
// ms of 0 from one that was never set.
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
