// The proxy issues of a snapshot and the listening state of their targets.
#include "doctor/collect/proxyissues.hpp"

#include <algorithm>

#include "base/text/unicode.hpp"
#include "doctor/collect/vpnsig.hpp"
#include "net/address.hpp"

namespace doctor::collect {
namespace {

// Turns the proxy settings of a snapshot into issues, one for each target a setting names, and
// works out whether something listens there. proxyIssues hands each server text to addTargets,
// which parses it and asks listenState about every target. A probe result in the snapshot goes
// before the listener table, so the same settings can give fuller answers once the targets from
// proxyProbeTargets have been probed.
bool loopbackOrAny(std::string_view addr) {
  auto ip = net::IpAddress::Parse(addr);
  return ip && (ip->IsLoopback() || ip->IsUnspecified());
}

std::string listenerOwner(const Snapshot& s, uint16_t port) {
  for (const Listener& l : s.Listeners)
    if (l.Port == port) return sigOrName(l.Process, s);
  return {};
}

void addTargets(const Snapshot& s, std::vector<ProxyIssue>& out, std::string_view setting, const ProxyIssue& base) {
  for (ProxyTarget& t : parseProxyServer(setting)) {
    ProxyIssue i = base;
    i.Server = std::string(setting);
    i.Loopback = isLoopbackHost(t.Host);
    // Must come before the move below, which empties t.
    std::tie(i.Listening, i.Owner) = listenState(s, t);
    i.Target = std::move(t);
    out.push_back(std::move(i));
  }
}

}  // namespace

// Without a running process of that name the path stays empty and the signature is looked up by
// name alone.
std::string sigOrName(std::string_view name, const Snapshot& s) {
  if (name.empty()) return {};
  std::string path;
  for (const Process& p : s.Processes) {
    if (text::EqualFold(p.Name, name)) {
      path = p.Path;
      break;
    }
  }
  const vpnSig* sig = sigForProcess(name, path);
  return sig != nullptr ? std::string(sig->Name) : std::string(name);
}

std::pair<std::optional<bool>, std::string> listenState(const Snapshot& s, const ProxyTarget& t) {
  std::string addr = t.addr();
  for (const ProxyProbe& p : s.Net.Proxies) {
    if (p.Addr != addr) continue;
    // A probe's answer is final unless it found a listener but no name; then the port's owner is
    // looked up.
    if (!p.Process.empty() || !p.Listening) return {p.Listening, p.Process};
    return {true, listenerOwner(s, t.Port)};
  }
  // An empty table counts as no data, not as proof that nothing listens.
  if (isLoopbackHost(t.Host) && !s.failed("listeners") && !s.Listeners.empty()) {
    for (const Listener& l : s.Listeners)
      if (l.Port == t.Port && loopbackOrAny(l.Addr)) return {true, sigOrName(l.Process, s)};
    return {false, {}};
  }
  // Unknown is not dead: dead() needs a definite false.
  return {std::nullopt, {}};
}

std::vector<ProxyIssue> proxyIssues(const Snapshot& s) {
  std::vector<ProxyIssue> out;
  for (const UserProxy& u : s.UserProxies) {
    ProxyIssue base{.Kind = "wininet", .SID = u.SID, .User = u.User, .Current = u.Current};
    if (auto server = u.effective()) addTargets(s, out, *server, base);
    if (auto pac = u.pac()) {
      // A PAC address without a host to check, such as a file, makes no issue.
      if (auto t = pacTarget(*pac)) {
        ProxyIssue i = base;
        i.Kind = "pac";
        i.Server = *pac;
        i.Loopback = isLoopbackHost(t->Host);
        std::tie(i.Listening, i.Owner) = listenState(s, *t);
        i.Target = std::move(*t);
        out.push_back(std::move(i));
      }
    }
  }
  for (const WinHTTPProxy& w : s.WinHTTP) {
    // Without the proxy bit (2) a stored server is not in use.
    if (!w.Present || (w.Flags & 2) == 0 || w.Server.empty()) continue;
    // A WinHTTP setting belongs to no user account; its owner phrase is the one of a setting without a user.
    addTargets(s, out, w.Server, {.Kind = "winhttp", .View = w.View});
  }
  for (const EnvProxy& e : s.EnvProxies)
    addTargets(s, out, e.Value, {.Kind = "env", .SID = e.Scope, .EnvName = e.Name});
  return out;
}

std::vector<ProxyTarget> proxyProbeTargets(const Snapshot& s) {
  std::vector<ProxyTarget> out;
  for (ProxyIssue& i : proxyIssues(s)) {
    std::string addr = i.Target.addr();
    if (std::none_of(out.begin(), out.end(), [&](const ProxyTarget& t) { return t.addr() == addr; }))
      out.push_back(std::move(i.Target));
  }
  return out;
}

}  // namespace doctor::collect
