// Where a core run's API listens: a Unix socket in the service's run folder (live control and statistics), or a
// loopback TCP port (statistics only).
#pragma once

#include <string>

namespace xray {

struct APIEndpoint {
  std::string Listen;  // as the core reads it: "/ProgramData/OrvantaVPN/run/api-….sock" or "127.0.0.1:PORT"
  std::string Path;    // the socket file's full system path; empty for the loopback form
  bool Live = false;   // live commands may be sent here (sockets only)

  // The address of the statistics query: "unix:" and the socket file, else the loopback address.
  std::string StatsAddr() const { return Path.empty() ? Listen : "unix:" + Path; }
};

}  // namespace xray
