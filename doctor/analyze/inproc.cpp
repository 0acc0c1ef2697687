// The server rows of a host that checks servers inside its own process: one row per profile that weighs the check
// through the server against the direct probe of the same endpoint, rows for endpoints no profile covers, the
// finding of servers whose data stops after the first kilobytes, and the summary that names the working servers.
// Only snapshots recorded as "android" with a per-server check take this road.
#include <fmt/format.h>

#include <set>

#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/names.hpp"

namespace doctor::analyze {
namespace {

using collect::EndpointProbe;
using collect::ServerProbe;

// inprocRows also searches for this group to see whether server rows exist already, so rows added
// elsewhere under it suppress its own.
constexpr std::string_view kServersGroup = "servers";
// Cut from the start of an error, because the row that shows it already carries the same words as
// its title.
constexpr std::string_view kCheckErrPrefix = "проверка через серверы ";
constexpr std::string_view kNoInternet = "не проверить: нет интернета";
// A stalled transfer stopped somewhere within its first 16 KiB, rarely at the mark itself.
constexpr std::string_view kFrozenTail = ", но данные обрываются на первых килобайтах";

// The two probes record hosts separately; trimming and lower case let their spellings meet.
std::string hostKey(std::string_view host) { return text::ToLower(text::TrimSpace(host)); }

std::string endpointKey(std::string_view host, int port) { return hostKey(host) + ":" + std::to_string(port); }

bool tcpOrTLS(std::string_view verdict) { return verdict == "tcp" || verdict == "tls"; }

// The time is the sum of both steps: 30 ms for TCP and 45 ms for TLS read as 75 ms. A sum of zero
// or less means nothing was measured, so no number is printed.
std::string directText(const EndpointProbe& ep) {
  if (goodVerdict(ep.Verdict)) {
    int64_t ms = ep.TCPms + ep.TLSms;
    return ms <= 0 ? "напрямую отвечает" : fmt::format("напрямую отвечает, {} мс", ms);
  }
  return "напрямую: " + serverVerdictText(ep.Verdict, false);
}

// The check through the server, with the handshake time of its direct probe when that worked.
std::string serverText(const EndpointProbe* ep, const ServerProbe& srv) {
  // Stays empty when there is no direct probe, when it failed, or when its times add up to
  // nothing. The branches below rely on that to know whether a handshake was seen.
  std::string handshake;
  if (ep != nullptr && goodVerdict(ep->Verdict) && ep->TCPms + ep->TLSms > 0)
    handshake = fmt::format("рукопожатие {} мс", ep->TCPms + ep->TLSms);
  const std::string& v = srv.Verdict;
  if (v == "ok" || v == "slow") {
    std::vector<std::string> notes;
    if (!handshake.empty()) notes.push_back(handshake);
    if (srv.HTTPms > 0) notes.push_back(fmt::format("ответ через сервер {} мс", srv.HTTPms));
    // The site count is mentioned only when some did not open, say 3 of 4; a full score adds
    // nothing to the row.
    if (srv.Sites > 0 && srv.SitesOK < srv.Sites)
      notes.push_back(fmt::format("сайты открылись: {} из {}", srv.SitesOK, srv.Sites));
    if (!srv.Detail.empty()) notes.push_back(srv.Detail);
    std::string word = v == "ok" ? "работает" : "медленно";
    return notes.empty() ? word : word + ": " + text::Join(notes, ", ");
  }
  if (v == "tcp") return "нет связи";
  if (v == "tls") return "рукопожатие рвётся";
  // The wording goes only as far as the evidence. A frozen server passed some data, so the cut-off
  // is described. With a measured handshake the text contrasts it with the missing data, and
  // without one it states just that no data passes.
  if (v == "zombie") {
    std::string base = "отвечает";
    if (!handshake.empty()) base += " (" + handshake + ")";
    if (srv.Frozen) return base + std::string(kFrozenTail);
    if (!handshake.empty()) return base + ", но данные через него не идут";
    return "данные через сервер не идут";
  }
  return serverVerdictText(v, false);
}

struct profileRow {
  profileRes res;
  std::string detail;
  std::optional<bool> ok;
};

// A one-server profile is judged by its server and that server's direct probe together; the others as the
// per-server check judges them.
profileRow inprocProfileRow(const collect::ProfileProbe& p, const std::vector<ServerProbe>& servers,
                            const std::vector<EndpointProbe>& direct) {
  profileRow row{.res = profileResult(p.ID, p.Name, p.CDN, p.Balancer, p.Servers, servers)};
  row.detail = row.res.text;
  row.ok = row.res.verdict;
  // A balancer with several servers and a profile with none keep what profileResult said, since no
  // single server speaks for them. Any other profile is judged by its first server.
  if ((p.Balancer && p.Servers.size() > 1) || p.Servers.empty()) return row;
  int first = p.Servers.front();
  // Server numbers come from the recording, so one outside the list falls back to the profile's
  // own result.
  if (first < 0 || static_cast<size_t>(first) >= servers.size()) return row;
  const ServerProbe& srv = servers[static_cast<size_t>(first)];
  const EndpointProbe* ep = inprocDirectFor(direct, srv);
  // The check reached a verdict: only the text is replaced, and the ok value of profileResult
  // stands.
  if (srv.Verdict != "error" && !srv.Verdict.empty()) {
    row.detail = serverText(ep, srv);
    return row;
  }
  // From here the check itself failed, so the direct probe decides. A good one makes the row good
  // and a TCP or TLS failure makes it bad; any other verdict leaves the value from profileResult.
  std::string through = srv.Detail.empty() ? "проверить не удалось" : srv.Detail;
  if (ep != nullptr && !ep->Verdict.empty() && ep->Verdict != "error") {
    row.detail = directText(*ep) + "; через сервер: " + through;
    if (goodVerdict(ep->Verdict)) {
      row.ok = true;
    } else if (tcpOrTLS(ep->Verdict)) {
      row.ok = false;
    }
    return row;
  }
  row.detail = "через сервер: " + through;
  // Neither probe says anything, so the row must not be shown as good or bad.
  row.ok = std::nullopt;
  return row;
}

}  // namespace

bool analysis::inprocDeep() const { return s.OS == "android" && s.Net.Deep.has_value(); }

// One address and port can be probed under several server names. An exact SNI match wins at once,
// otherwise the first probe of that address is used, and null means there is none. The pointer
// refers into probes and lives as long as that vector.
const EndpointProbe* inprocDirectFor(const std::vector<EndpointProbe>& probes, const ServerProbe& srv) {
  const EndpointProbe* first = nullptr;
  const std::string host = hostKey(srv.Host);
  for (const EndpointProbe& p : probes) {
    if (hostKey(p.Host) != host || p.Port != srv.Port) continue;
    if (!srv.SNI.empty() && text::EqualFold(p.SNI, srv.SNI)) return &p;
    if (first == nullptr) first = &p;
  }
  return first;
}

// Rewrites the snapshot itself, so whatever reads the server verdicts afterwards sees the direct
// failure. With a "zombie" server and a direct verdict of "tcp", the row reads as no connection
// instead of an answering server without data.
void mergeInprocDirect(Snapshot& s) {
  if (s.OS != "android" || !s.Net.Deep || !s.Net.Endpoints) return;
  for (ServerProbe& srv : s.Net.Deep->Servers) {
    // A frozen server did pass its first kilobytes, so a failed direct probe cannot explain it and
    // its verdict stays.
    if (srv.Verdict != "zombie" || srv.Frozen) continue;
    // A server that seems to answer and pass nothing, while its endpoint fails TCP or TLS directly, is that failure.
    const EndpointProbe* ep = inprocDirectFor(*s.Net.Endpoints, srv);
    if (ep != nullptr && tcpOrTLS(ep->Verdict)) srv.Verdict = ep->Verdict;
  }
}

// The number becomes part of the row's id, so callers have to count without repeats.
void analysis::serverRow(int n, std::string title, std::optional<bool> ok, std::string detail) {
  checks.push_back({.id = "server." + std::to_string(n),
                    .group = std::string(kServersGroup),
                    .groupTitle = "Серверы",
                    .title = std::move(title),
                    .ok = ok,
                    .detail = std::move(detail)});
}

void analysis::serverRows(const std::vector<srvStatus>& statuses, const std::vector<std::string>& lines) {
  if (f.bypassBlocked) return;
  // An unknown internet is not treated as a missing one.
  bool noNet = f.internet && !*f.internet;
  for (size_t i = 0; i < statuses.size() && i < lines.size(); ++i) {
    const srvStatus& st = statuses[i];
    std::string detail = lines[i];
    // The line repeats the name that is already the row's title, so it is removed from the detail.
    if (std::string lead = st.name + ": "; detail.starts_with(lead)) detail.erase(0, lead.size());
    std::optional<bool> ok;
    // A status that is neither good nor bad leaves the row without a verdict.
    if (!noNet && (st.good || st.bad)) ok = st.good;
    serverRow(static_cast<int>(i) + 1, st.name, ok, noNet ? std::string(kNoInternet) : detail);
  }
}

// The result tells whether this road applies to the snapshot, not whether rows were added: it is
// also true when they existed before or the bypass is blocked.
bool analysis::inprocRows() {
  if (!inprocDeep()) return false;
  if (std::any_of(checks.begin(), checks.end(), [](const ipc::Check& c) { return c.group == kServersGroup; }))
    return true;
  if (f.bypassBlocked) return true;
  const collect::DeepProbe& deep = *s.Net.Deep;
  const std::vector<EndpointProbe> none;
  const std::vector<EndpointProbe>& direct = s.Net.Endpoints ? *s.Net.Endpoints : none;
  // Without a usable check the direct probes supply the rows. The failure, if there is one, takes
  // the next number: after three endpoints it becomes server.4.
  if (!deep.Err.empty() || deep.Profiles.empty()) {
    auto [statuses, lines] = endpointStatuses(direct);
    serverRows(statuses, lines);
    if (!deep.Err.empty()) {
      std::string err = deep.Err;
      if (err.starts_with(kCheckErrPrefix)) err.erase(0, kCheckErrPrefix.size());
      // The check's own failure is shown even without internet: it is what went wrong.
      serverRow(static_cast<int>(statuses.size()) + 1, "Проверка через серверы", std::nullopt, err);
    }
    return true;
  }

  const bool noNet = f.internet && !*f.internet;
  int n = 0;
  // Holds profile names, "host:port" keys and server display names together, all in lower case, so
  // an endpoint can be recognised by its address or by its name.
  std::set<std::string> covered;
  for (const collect::ProfileProbe& p : deep.Profiles) {
    profileRow row = inprocProfileRow(p, deep.Servers, direct);
    ++n;
    if (noNet) {
      serverRow(n, row.res.name, std::nullopt, std::string(kNoInternet));
    } else {
      serverRow(n, row.res.name, row.ok, row.detail);
    }
    covered.insert(text::ToLower(row.res.name));
    for (int at : p.Servers) {
      if (at < 0 || static_cast<size_t>(at) >= deep.Servers.size()) continue;
      const ServerProbe& srv = deep.Servers[static_cast<size_t>(at)];
      covered.insert(endpointKey(srv.Host, srv.Port));
      covered.insert(text::ToLower(collect::displayName(srv.Name)));
    }
  }

  std::vector<EndpointProbe> rest;
  for (const EndpointProbe& ep : direct)
    if (!covered.contains(endpointKey(ep.Host, ep.Port))) rest.push_back(ep);
  auto [statuses, lines] = endpointStatuses(rest);
  for (size_t i = 0; i < statuses.size() && i < lines.size(); ++i) {
    const srvStatus& st = statuses[i];
    if (covered.contains(text::ToLower(st.name))) continue;
    std::string detail = lines[i];
    if (std::string lead = st.name + ": "; detail.starts_with(lead)) detail.erase(0, lead.size());
    std::optional<bool> ok;
    if (st.good || st.bad) ok = st.good;
    // Counted after the skip above, so ids go on from the profile rows without gaps.
    ++n;
    if (noNet) {
      serverRow(n, st.name, std::nullopt, std::string(kNoInternet));
    } else {
      serverRow(n, st.name, ok, detail);
    }
  }
  return true;
}

void analysis::inprocChecks() {
  if (!inprocDeep()) return;
  // This adds nothing if server rows exist already; the finding is evaluated either way.
  inprocRows();
  freezeFinding();
}

void analysis::freezeFinding() {
  const auto& deep = s.Net.Deep;
  // With no internet, a blocked bypass or mangled traffic, stalled transfers would not point at
  // the servers, so nothing is claimed.
  if (!deep || !deep->Err.empty() || (f.internet && !*f.internet) || f.bypassBlocked || f.mangled) return;
  std::vector<std::string> frozen;
  for (const collect::ProfileProbe& p : deep->Profiles) {
    profileRes r = profileResult(p.ID, p.Name, p.CDN, p.Balancer, p.Servers, deep->Servers);
    // A profile without servers has to be dropped here, because all_of is true for an empty list
    // and would report it as frozen.
    if (r.works || p.Servers.empty()) continue;
    bool allFrozen = std::all_of(p.Servers.begin(), p.Servers.end(), [&](int at) {
      // A server number outside the list counts as not frozen, so the finding needs a real record
      // for every server of the profile.
      return at >= 0 && static_cast<size_t>(at) < deep->Servers.size() && deep->Servers[static_cast<size_t>(at)].Frozen;
    });
    if (allFrozen) frozen.push_back(r.name);
  }
  if (frozen.empty()) return;
  serverGroups g = splitStatuses(serverStatuses());
  std::string title = frozen.size() == 1 ? "Сервер " + frozen.front() + " " + "отвечает" + std::string(kFrozenTail)
                                         : "Серверы " + nameList(frozen) + " " + "отвечают" + std::string(kFrozenTail);
  std::string detail =
      "Соединение с сервером есть, а загрузка встаёт на первых килобайтах — так данные режет провайдер или оператор "
      "связи. ";
  std::string summaryLine;
  // Servers that work directly are suggested first and the CDN ones only when there are none; if
  // neither exists, the advice is another network.
  if (!g.directOK.empty()) {
    detail += "Выберите другой сервер — работают: " + nameList(g.directOK) + ".";
    summaryLine = title + " — выберите другой (работают: " + nameList(g.directOK) + ").";
  } else if (!g.cdnOK.empty()) {
    detail += "Включите «Мобильный интернет» — он работает (" + nameList(g.cdnOK) + ").";
    summaryLine = title + " — включите «Мобильный интернет».";
  } else {
    detail += "Попробуйте другую сеть или «Мобильный интернет».";
    summaryLine = title + " — попробуйте другую сеть.";
  }
  // While a tunnel works this is only a note: the summary is left empty so that it does not become
  // the headline.
  if (tunnelWorks()) {
    add("net.srvfreeze", "info", title, detail, 61, "");
  } else {
    add("net.srvfreeze", "warn", title, detail, 61, summaryLine);
  }
}

// An empty result means there is nothing to say here: the snapshot is of another kind, the check
// did not run, or no server works. Directly working servers are named before the CDN ones.
std::string analysis::inprocSummary() const {
  if (!inprocDeep()) return {};
  deepOutcomeRes o = deepOutcome();
  if (!o.ran || !o.anyWorks) return {};
  serverGroups g = splitStatuses(serverStatuses());
  std::vector<std::string> working = g.directOK;
  working.insert(working.end(), g.cdnOK.begin(), g.cdnOK.end());
  if (working.empty()) return {};
  return "Серьёзных проблем не нашли: работают " + nameList(working) + ".";
}

}  // namespace doctor::analyze
