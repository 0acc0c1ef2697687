// Every place where a proxy setting of the machine points, with the state of its target: whether anything listens
// there and which program holds the port. The run probes these targets, the facts and the proxy findings report
// them, and the proxy repairs act on the dead ones; all of them read this one list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doctor/collect/proxy.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

struct ProxyIssue {
  std::string Kind;  // "wininet", "pac", "winhttp" or "env"
  std::string SID;   // the user's; "machine" for machine-wide settings, the variable's scope for "env"
  std::string User;
  bool Current = false;
  std::string View;     // "64" or "32" for "winhttp"
  std::string EnvName;  // for "env"
  std::string Server;   // the setting as written
  ProxyTarget Target;   // the one place of Server this issue is about
  bool Loopback = false;
  std::optional<bool> Listening;  // absent when nobody could tell
  std::string Owner;              // the program that holds the target's port, when known

  bool dead() const { return Listening && !*Listening; }
};

// In the snapshot's order: each user's proxy servers and PAC address, the WinHTTP proxy of each view, the
// environment variables.
std::vector<ProxyIssue> proxyIssues(const Snapshot& s);
// The distinct targets of proxyIssues by host and port, the first kept whatever its scheme.
std::vector<ProxyTarget> proxyProbeTargets(const Snapshot& s);
// Whether something listens at the target, and whose it is.
std::pair<std::optional<bool>, std::string> listenState(const Snapshot& s, const ProxyTarget& t);
// The signature's name of a process name (by the path of the running process of that name), or the name itself.
std::string sigOrName(std::string_view name, const Snapshot& s);

}  // namespace doctor::collect
