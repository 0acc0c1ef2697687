// The session mark: the file session-mark.json that lets the next start reconnect a connection that an abnormal
// stop interrupted.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace app {

struct SessionMark {
  std::string profileId;
  std::string server;  // the server last connected; empty when none
  std::string mode;
  int64_t aliveAt = 0;   // Unix seconds of the last write
  int64_t attempts = 0;  // restores begun since the connection was last healthy for 120 s

  static constexpr auto kJson =
      json::Record(json::Member("profileId", &SessionMark::profileId), json::Optional("server", &SessionMark::server),
                   json::Member("mode", &SessionMark::mode), json::Member("aliveAt", &SessionMark::aliveAt),
                   json::Member("attempts", &SessionMark::attempts));
};

// The mark in the file; none when there is no file.
base::Result<std::optional<SessionMark>> loadSessionMark(const std::string& path);
// Why the mark may not be restored now; empty when it may.
std::string markRefusal(const SessionMark& mark, bool loggedIn, int64_t now);

}  // namespace app
