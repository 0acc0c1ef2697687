// The network path past the VPN and the running tunnel: does the internet answer, does the router, how much is
// lost, does the network want a login, do our sites and servers open, do big packets pass; and the statuses of the
// own servers that those findings share.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/names.hpp"

namespace doctor::analyze {
namespace {

using collect::EndpointProbe;
using collect::PingStat;
using collect::TCPProbe;

// endpoints() compares this with a probe's Detail as a whole string, so it must stay identical to
// the text the probe reports; otherwise a plain answer would be taken for a cut aimed at our site
// name.
constexpr std::string_view kPlainAnswer = "сервер ответил не по TLS";

// An empty verdict reads as not checked, and a verdict unknown here is shown as it came rather
// than dropped.
std::string verdictText(std::string_view v) {
  if (v.empty()) return "не проверяли";
  if (v == "ok") return "работает";
  if (v == "tcp") return "нет связи";
  if (v == "tls") return "TLS рвётся";
  if (v == "slow") return "медленно";
  if (v == "error") return "проверить не удалось";
  if (v == "zombie") return "данные не идут";
  return std::string(v);
}

// Whole percent, rounded down: 3 replies out of 4 give 25, 5 out of 6 give 16. With nothing sent
// the loss is 0, which also avoids a division by zero, so callers that must tell "no loss" from
// "not measured" check Sent or Recv as well.
int64_t lossPct(const PingStat& p) { return p.Sent == 0 ? 0 : (p.Sent - p.Recv) * 100 / p.Sent; }

// Separates a silent host from one that was not pinged: without a sent packet, a lack of replies
// says nothing about it.
bool anySent(const std::vector<PingStat>& l) {
  return std::any_of(l.begin(), l.end(), [](const PingStat& p) { return p.Sent > 0; });
}
bool anyRecv(const std::vector<PingStat>& l) {
  return std::any_of(l.begin(), l.end(), [](const PingStat& p) { return p.Recv > 0; });
}
// The empty check is needed because all_of is true for an empty list, which would report a failed
// sending where no ping was planned.
bool pingNotSent(const std::vector<PingStat>& l) {
  return !l.empty() && std::all_of(l.begin(), l.end(), [](const PingStat& p) { return p.NotSent; });
}

std::string joinLines(const std::vector<std::string>& lines) { return joinOr(lines, ""); }

}  // namespace

std::string probeLine(const TCPProbe& p) {
  if (p.OK) return fmt::format("{} — есть ({} мс)", p.Target, p.Ms);
  if (!p.Err.empty()) return p.Target + " — нет (" + p.Err + ")";
  return p.Target + " — нет";
}

std::string pingLine(const PingStat& p) {
  std::string name = p.Label.empty() ? p.Target : p.Target.empty() ? p.Label : p.Label + " " + p.Target;
  if (!p.Err.empty() && p.Recv == 0) return name + ": " + p.Err;
  return fmt::format("{}: ответов {} из {}, потери {}%, в среднем {} мс", name, p.Recv, p.Sent, lossPct(p), p.AvgMs);
}

// Lower is better. Errors, empty and unknown verdicts share the last rank, so a probe that failed
// by itself cannot displace a verdict about the network. With frozen set, "zombie" moves from 3 to
// 2 but still ranks behind "slow".
int verdictRank(std::string_view v, bool frozen) {
  if (v == "ok") return 0;
  if (v == "slow") return 1;
  if (v == "zombie") return frozen ? 2 : 3;
  if (v == "tls") return 4;
  if (v == "tcp") return 5;
  return 6;
}

std::string serverVerdictText(std::string_view v, bool frozen) {
  if (v == "zombie" && frozen) return "данные не идут (обрыв после первых килобайт)";
  return verdictText(v);
}

// A tunnel that stalls after its first kilobytes answers small requests, but carries no real traffic.
bool analysis::tunnelWorks() const {
  // Frozen is optional: unset means the stall test gave no answer, and that does not count against
  // the tunnel. The findings below use this to turn a critical message about direct connections
  // into an "info" one while the user's VPN carries data.
  return s.Net.Tunnel && goodVerdict(s.Net.Tunnel->Verdict) && !(s.Net.Tunnel->Frozen && *s.Net.Tunnel->Frozen);
}

// Merges probes that share a display name, ignoring case, into one server, and returns the
// statuses and their text lines in the same order, that of first appearance. Probes A ok, B tls, C
// tcp, a tcp give three servers: A answers on 1 of 2, B and C are bad.
std::pair<std::vector<srvStatus>, std::vector<std::string>> endpointStatuses(const std::vector<EndpointProbe>& probes) {
  struct Group {
    srvStatus st;
    int good = 0, total = 0;
    int64_t bestMs = 0;
    std::string best;
  };
  std::vector<Group> groups;
  // Holds indexes rather than pointers, because push_back may move the groups to new memory.
  std::map<std::string, size_t> byName;
  for (const EndpointProbe& p : probes) {
    std::string name = collect::displayName(p.Name);
    // A probe without a name gets a number from the count of groups so far, so nameless probes are
    // not merged with each other under one empty key.
    if (name.empty()) name = "сервер " + std::to_string(groups.size() + 1);
    std::string key = text::ToLower(name);
    auto it = byName.find(key);
    if (it == byName.end()) {
      it = byName.emplace(key, groups.size()).first;
      // The first probe of a name fixes its spelling and its CDN flag; its verdict is the starting
      // point for the rank comparison below.
      groups.push_back({.st = {.name = name, .cdn = p.CDN}, .best = p.Verdict});
    }
    // Taken only after the possible push_back, which could leave an earlier reference dangling.
    Group& g = groups[it->second];
    ++g.total;
    if (goodVerdict(p.Verdict)) {
      ++g.good;
      g.st.good = true;
      int64_t ms = p.TCPms + p.TLSms;
      // Zero in bestMs means no time is known yet, so a probe without timings cannot win as the
      // fastest. TCP 20 and TLS 30 count as 50.
      if (ms > 0 && (g.bestMs == 0 || ms < g.bestMs)) g.bestMs = ms;
    }
    if (verdictRank(p.Verdict, false) < verdictRank(g.best, false)) g.best = p.Verdict;
    // Only a failed connection or handshake makes a server bad. One whose probes all ended in
    // "error" stays neither good nor bad, and splitStatuses() leaves it out.
    if (p.Verdict == "tls" || p.Verdict == "tcp") g.st.bad = true;
  }
  std::vector<srvStatus> statuses;
  std::vector<std::string> lines;
  for (Group& g : groups) {
    // One working address is enough to use the server, so good overrides bad. After this the two
    // flags are not both set.
    if (g.st.good) g.st.bad = false;
    // With several addresses a single verdict would hide the others, so the line gives counts; a
    // lone address shows its verdict and, if measured, its time.
    if (g.total > 1) {
      lines.push_back(fmt::format("{}: отвечают {} из {}", g.st.name, g.good, g.total));
    } else {
      std::string line = g.st.name + ": " + serverVerdictText(g.best, false);
      if (g.bestMs >= 1) line += fmt::format(", {} мс", g.bestMs);
      lines.push_back(line);
    }
    statuses.push_back(g.st);
  }
  return {statuses, lines};
}

std::vector<srvStatus> analysis::serverStatuses() const {
  // The per-server check through the proxy core decides when it decided some profile; else the direct probes do.
  auto direct = endpointStatuses(s.Net.Endpoints ? *s.Net.Endpoints : std::vector<EndpointProbe>{}).first;
  // The deep result replaces the direct list as a whole; an empty optional means it decided
  // nothing and the direct statuses stand.
  if (auto deep = deepStatuses(direct); deep) return std::move(*deep);
  return direct;
}

// Unjudged servers are left out of the counts too, so each count equals its working plus its
// failing names. That is why a count of at least one with an empty OK list means that every judged
// server of that kind fails.
serverGroups splitStatuses(const std::vector<srvStatus>& statuses) {
  serverGroups g;
  for (const srvStatus& st : statuses) {
    if (!st.good && !st.bad) continue;
    if (st.cdn) {
      (st.good ? g.cdnOK : g.cdnBad).push_back(st.name);
      ++g.cdnCount;
    } else {
      (st.good ? g.directOK : g.directBad).push_back(st.name);
      ++g.directCount;
    }
  }
  return g;
}

// Adds the row about outside sites and returns whether the network lets only Russian ones through.
// path() uses the answer to hold back the findings about servers, own sites and mangled traffic,
// which would be told as separate faults of the same network.
bool analysis::canaries(const std::string& suffix, const serverGroups& g) {
  const auto& probes = s.Net.Canaries;
  if (probes.empty()) return false;
  int ru = 0, ruOK = 0, foreign = 0, foreignOK = 0;
  for (const collect::CanaryProbe& c : probes) {
    if (c.Kind == "ru") {
      ++ru;
      ruOK += c.OK ? 1 : 0;
    } else {
      ++foreign;
      foreignOK += c.OK ? 1 : 0;
    }
  }
  std::optional<bool> ok;
  // Stays unset when a running VPN blocks traffic past itself, since the probes then say nothing
  // about the network. Otherwise one open site of each kind is enough: 2 of 3 Russian and 0 of 2
  // foreign fails the row.
  if (!f.bypassBlocked) ok = ruOK > 0 && foreignOK > 0;
  check("path.sites", "path", "Российские и зарубежные сайты" + suffix, ok,
        directDetail(fmt::format("российские: {} из {}; зарубежные: {} из {}", ruOK, ru, foreignOK, foreign)));
  // At least one foreign probe is required, because zero successes out of zero prove nothing. A
  // single server of ours that works directly also rules the restriction out, as it lies beyond
  // the permitted sites.
  bool restricted = ruOK > 0 && foreign > 0 && foreignOK == 0 && g.directOK.empty() && !f.bypassBlocked && !f.portal;
  if (!restricted) return false;
  const std::string title = "Мобильная сеть пропускает только российские сайты";
  if (tunnelWorks()) {
    add("net.restricted", "info", title,
        "Напрямую открываются только российские сайты, но VPN сейчас подключён и возит данные — так и оставьте. Если "
        "отключитесь, подключайтесь снова через «Мобильный интернет».",
        10, "");
    return true;
  }
  // The advice follows what was measured: the mobile profile works from here, none was judged, or
  // it was judged and fails too, in which case only another network is left to suggest.
  std::string tail = !g.cdnOK.empty() ? " Подключитесь через «Мобильный интернет» — отсюда он работает."
                     : g.cdnCount == 0 ? " Подключите «Мобильный интернет» в кабинете — он работает и в такой сети."
                                       : " «Мобильный интернет» тоже не отвечает — попробуйте другую сеть.";
  add("net.restricted", "critical", title, "Российские сайты открываются, а зарубежные и наши серверы — нет." + tail,
      84, "Мобильная сеть пропускает только российские сайты — подключитесь через «Мобильный интернет».");
  return true;
}

// Needs s.Net.Endpoints to be set, which path() checks before the call. The row and its lines come
// from the direct probes, while the statuses argument may come from the deeper check and serves
// only to excuse names in the finding.
void analysis::endpoints(const std::string& suffix, const std::vector<srvStatus>& statuses) {
  const std::vector<EndpointProbe>& probes = *s.Net.Endpoints;
  auto [own, lines] = endpointStatuses(probes);
  // Works on single probes, not on merged servers: one cut address fails the row even if another
  // address of the same name answers.
  bool fail = std::any_of(probes.begin(), probes.end(),
                          [](const EndpointProbe& p) { return p.Verdict == "tls" || p.Verdict == "tcp"; });
  // Probes that all ended in an error prove nothing either way, so the row is not judged.
  bool allErrors = !probes.empty() && std::all_of(probes.begin(), probes.end(),
                                                  [](const EndpointProbe& p) { return p.Verdict == "error"; });
  std::optional<bool> ok;
  // A mix of errors and a good answer is still judged: two errors and one "ok" pass the row.
  if (!f.bypassBlocked && !allErrors) ok = !fail;
  check("path.endpoints", "path", "Наши серверы напрямую" + suffix, ok, directDetail(joinOr(lines, "нет")));
  if (s.OS == "android" && !inprocRows()) serverRows(own, lines);
  // Each of these already explains a broken handshake, so the site name must not be blamed. An
  // internet state that is unset does not stop the finding; only a measured failure does.
  if ((f.internet && !*f.internet) || f.bypassBlocked || f.mangled || f.portal) return;
  std::set<std::string> good;
  for (const srvStatus& st : statuses)
    if (st.good) good.insert(text::ToLower(st.name));
  std::vector<std::string> named;
  for (const EndpointProbe& p : probes) {
    std::string name = collect::displayName(p.Name);
    // The name is to blame only if our handshake breaks while the same server answers under a
    // neutral name. Plain answers point to altered traffic instead, and a server that works by
    // some other address needs no warning.
    if (p.Verdict == "tls" && p.Detail != kPlainAnswer && goodVerdict(p.Neutral) && !good.contains(text::ToLower(name)))
      named.push_back(name);
  }
  if (named.empty()) return;
  add("net.sni", "warn", "Соединение рвётся только с нашим именем сайта",
      (named.size() == 1
           ? "Сервер " + named.front() + " отвечает под другим именем сайта, а с нашим рвёт соединение."
           : "Серверы " + nameList(named) + " отвечают под другим именем сайта, а с нашим рвут соединение.") +
          " Помогает другой сервер или «Мобильный интернет».",
      66, "Провайдер рвёт соединения с нашим именем сайта — выберите другой сервер или «Мобильный интернет».");
}

// Adds at most one finding, going from the widest cut to the narrowest; each return keeps a
// narrower message from repeating a wider one.
void analysis::serverFindings(const serverGroups& g) {
  if ((f.internet && !*f.internet) || f.bypassBlocked || f.mangled || f.portal) return;
  // Either every judged direct server fails, or there are only CDN ones and they all fail. With
  // nothing judged both parts are false, so missing data is not reported as a cut.
  bool allCut =
      (g.directCount >= 1 && g.directOK.empty()) || (g.directCount == 0 && g.cdnCount >= 1 && g.cdnOK.empty());
  const std::string support = product::Get().supportHandle;
  const std::string noneWorks =
      "Из вашей сети не работает ни один наш сервер — попробуйте другую сеть и напишите в поддержку.";
  // Must come before the critical branches: a user whose VPN carries data should not be told to
  // switch, only what to do after disconnecting.
  if (allCut && tunnelWorks()) {
    add("net.allcut", "info", "Напрямую наши серверы из вашей сети не отвечают",
        "VPN сейчас подключён и возит данные — так и оставьте. Если отключитесь и не сможете подключиться — выберите "
        "«Мобильный интернет».",
        10, "");
    return;
  }
  // The title is the same in all three branches; what differs is whether the mobile profile is
  // known to work, was not judged, or fails as well.
  if (g.directCount >= 1 && g.directOK.empty()) {
    const std::string title = "Из вашей сети режут все наши серверы";
    const std::string cutSummary = "Режут все наши серверы из вашей сети — включите «Мобильный интернет».";
    if (!g.cdnOK.empty()) {
      add("net.allcut", "critical", title,
          "Напрямую не работает ни один сервер, а «Мобильный интернет» работает (" + nameList(g.cdnOK) +
              "). Включите его.",
          70, cutSummary);
    } else if (g.cdnCount == 0) {
      add("net.allcut", "critical", title,
          "Не работают: " + nameList(g.directBad) +
              ". Включите «Мобильный интернет» в кабинете — он идёт другим путём.",
          70, cutSummary);
    } else {
      add("net.allcut", "critical", title,
          "Не работает ни один сервер, даже «Мобильный интернет». Попробуйте другую сеть (например, интернет с "
          "телефона) и напишите в поддержку " +
              support + ".",
          70, noneWorks);
    }
    return;
  }
  // Reached with no judged direct server at all, so the text speaks of servers in general and does
  // not claim that only the direct ones are cut.
  if (g.directCount == 0 && g.cdnCount >= 1 && g.cdnOK.empty()) {
    add("net.allcut", "critical", "Из вашей сети не работает ни один наш сервер",
        "Не отвечает и «Мобильный интернет». Попробуйте другую сеть (например, интернет с телефона) и напишите в "
        "поддержку " +
            support + ".",
        70, noneWorks);
    return;
  }
  // By now at least one direct server works, since the case with none has returned, so the list of
  // working names in the summary is not empty. B and C failing beside a working A gives "Не
  // работают 2 сервера из 3".
  if (!g.directBad.empty()) {
    auto n = static_cast<int64_t>(g.directBad.size());
    std::string verb(plural(n, "Не работает", "Не работают", "Не работают"));
    add("net.somecut", "warn",
        fmt::format("{} {} {} из {}", verb, n, plural(n, "сервер", "сервера", "серверов"), g.directCount),
        verb + ": " + nameList(g.directBad) + ". Выберите другой сервер или «Авто».", 60,
        "Режут часть серверов — выберите другой (работают: " + nameList(g.directOK) + ").");
  }
}

// Told only when canaries() found no restriction. It is critical unless some direct server still
// works: then the user has a way to connect, the names are listed and the severity drops to
// "warn".
void analysis::mangledFinding(const serverGroups& g) {
  const std::string title = "Соединение портит что-то в вашей сети";
  if (tunnelWorks()) {
    add("net.mangled", "info", title,
        "На защищённое соединение приходит открытый ответ, но VPN сейчас возит данные — так и оставьте. Если "
        "перестанет подключаться, отключите программу, которая меняет трафик, или подключитесь к другой сети.",
        10, "");
    return;
  }
  std::string tail, severity = "critical";
  if (!g.directOK.empty()) {
    tail = " Сейчас работают: " + nameList(g.directOK, 4) + ".";
    severity = "warn";
  } else if (deepMobileWorks()) {
    tail = " «Мобильный интернет» работает — включите его.";
  }
  add("net.mangled", severity, title,
      "На защищённое соединение приходит открытый ответ. Если на роутере или компьютере стоит программа, которая "
      "меняет трафик, отключите её. Или подключитесь к другой сети." +
          tail,
      80,
      "Соединение портит что-то в вашей сети — отключите программу, которая меняет трафик, или подключитесь к другой "
      "сети." +
          tail);
}

// Builds the rows and findings from the nearest hop outwards. The order matters in the second
// half: statuses are needed for the groups, the groups for canaries(), and its answer decides
// which of the later findings are still told.
void analysis::path() {
  const collect::NetResults& n = s.Net;
  // Says which way the probes went and is appended to the titles of the direct rows. The first
  // known way wins: bound to an interface, through a VPN, through a dial-up connection.
  std::string note = !n.BoundIf.empty()     ? " (мимо VPN, через «" + n.BoundIf + "»)"
                     : !n.ViaVPN.empty()    ? " (через включённый " + vpnNamed(n.ViaVPN) + ")"
                     : !f.dialUpOut.empty() ? " (через «" + f.dialUpOut + "»)"
                                            : "";
  if (f.internet) {
    std::vector<std::string> lines;
    for (const TCPProbe& p : n.Internet) lines.push_back(probeLine(p));
    if (n.HTTP) lines.push_back(probeLine(*n.HTTP));
    std::optional<bool> ok;
    // Through the provider's connection the probes measured the way out; the network under it has none of its own.
    if (!f.dialUpOut.empty())
      lines.push_back("у сети под подключением «" + f.dialUpOut + "» своего выхода в интернет нет");
    if (n.ViaDefault) lines.push_back(std::string("через включённый VPN — ") + (*n.ViaDefault ? "есть" : "нет"));
    if (f.bypassBlocked) lines.push_back("мимо VPN проверить не удалось: включённый VPN не пускает трафик мимо себя");
    // A failure behind a VPN that blocks bypass traffic is no proof of a dead network, so the row
    // keeps its lines but gets no verdict.
    if (!f.bypassBlocked) ok = f.internet;
    check("path.internet", "path", "Интернет" + note, ok, directDetail(joinLines(lines)));
  }
  // A line without a pinged gateway gets no row, rather than a failed one.
  if (anySent(n.Gateway)) {
    std::vector<std::string> lines;
    for (const PingStat& p : n.Gateway) lines.push_back(pingLine(p));
    check("path.gateway", "path", "Связь с роутером", anyRecv(n.Gateway), joinLines(lines));
  }
  // The own VPN is tested first because it has its own advice; the general message about a
  // blocking VPN is the alternative, so the two do not appear together.
  if (f.ownVPN) {
    add("net.ownvpn", "warn", "Мимо включённого Orvanta VPN проверить сеть нельзя",
        "Пока он включён, эта копия «Zuzeroа» не может проверить сеть и наши серверы напрямую. Отключите Orvanta VPN "
        "и запустите проверку снова или откройте «Диагностику» в приложении.",
        70, "Мимо включённого Orvanta VPN проверить сеть нельзя — отключите его и запустите проверку снова.");
  } else if (f.bypassBlocked) {
    std::string name = "Включённый VPN";
    auto active = f.activeVPNs();
    if (!active.empty()) name = capitalized(vpnNamed(active.front().Label));
    add("net.bypass", "warn", name + " не пускает трафик мимо себя",
        "Поэтому сеть без VPN и наши серверы напрямую проверить не удалось. Выключите этот VPN и проверьте снова.", 30,
        name + " не пускает трафик мимо себя — выключите его и проверьте снова.");
  }
  // A login page that holds the traffic back is the cause: the router and the provider are not to blame.
  const bool portal = f.portal;
  // Needs a measured failure and a physical connection that is up; without an uplink neither the
  // router nor the provider can be blamed.
  if (f.internet && !*f.internet && !f.bypassBlocked && !f.physUp.empty()) {
    // Comes before the router check: the probes went through that VPN, so their failure points to
    // it first.
    if (!n.ViaVPN.empty()) {
      const std::string vpn = "Включённый " + vpnNamed(n.ViaVPN);
      add("net.viavpn", "critical", vpn + " не пропускает трафик",
          "Весь трафик уходит в " + n.ViaVPN + ", а ответа нет. Выключите его и проверьте снова.", 82,
          vpn + " не пропускает трафик — выключите его и проверьте снова.");
    } else if (anySent(n.Gateway) && !anyRecv(n.Gateway) && !portal) {
      add("net.router", "critical", "Нет связи с роутером",
          "Компьютер не получает ответа от роутера. Проверьте Wi-Fi или кабель и перезагрузите роутер.", 90,
          "Нет связи с роутером — проверьте Wi-Fi или кабель и перезагрузите роутер.");
    } else if (!portal) {
      add("net.none", "critical", "Нет интернета и без VPN",
          "Роутер отвечает, а дальше интернета нет — VPN ни при чём. Перезагрузите роутер или позвоните провайдеру.",
          88, "Нет интернета и без VPN — проблема у провайдера или роутера.");
    }
  }
  bool gatewayLoss = false;
  for (const PingStat& p : n.Gateway) {
    // At least one reply is required, because complete silence may be a router that ignores ping.
    // The limit is inclusive: 8 of 10 is 20% and is reported, 9 of 10 is not.
    if (p.Recv >= 1 && lossPct(p) >= 20) {
      gatewayLoss = true;
      add("net.gwloss", "warn", fmt::format("Теряются пакеты до роутера ({}%)", lossPct(p)),
          "Обычно это помехи Wi-Fi или плохой кабель — всё грузится рывками.", 24,
          "Теряются пакеты до роутера — проблема с Wi-Fi или кабелем.");
      break;
    }
  }
  // "Beyond the router" holds only when the router's own path lost nothing: one lost ping to a weak Wi-Fi router
  // shows on both paths. Where the router's path is unknown (a PPP line has no gateway to ping, and some routers
  // ignore ping) the loss is told without saying where it happens.
  bool routerKnown = anyRecv(n.Gateway);
  // Stricter than the 20% limit above: with 9 of 10 replies the router gets no finding of its own,
  // yet its path is not clean, so loss farther out is not reported either. Entries with nothing
  // sent are ignored.
  bool routerClean = routerKnown && std::all_of(n.Gateway.begin(), n.Gateway.end(),
                                                [](const PingStat& p) { return p.Sent == 0 || p.Recv == p.Sent; });
  for (const PingStat& p : n.PingNet) {
    if ((routerClean || !routerKnown) && !gatewayLoss && p.Recv >= 1 && lossPct(p) >= 20) {
      add("net.loss", "warn", fmt::format("Теряются пакеты в интернете ({}%)", lossPct(p)),
          routerKnown ? "До роутера всё хорошо, а дальше пакеты теряются — это у провайдера."
                      : "По дороге в интернет теряется часть пакетов. Роутер на проверку не отвечает, поэтому где "
                        "именно — дома или у провайдера — сказать нельзя.",
          23,
          routerKnown ? "Провайдер теряет пакеты — интернет работает нестабильно."
                      : "Теряются пакеты до интернета — интернет работает нестабильно.");
      break;
    }
  }
  if (!n.PingNet.empty()) {
    const std::string title = "Задержка и потери до интернета";
    // Packets that did not leave the computer say nothing about the network, so the row is
    // unjudged instead of failed.
    if (!anyRecv(n.PingNet) && pingNotSent(n.PingNet)) {
      check("path.ping", "path", title, std::nullopt, "не удалось проверить: пакеты проверки не ушли с компьютера");
    } else {
      std::vector<std::string> lines;
      for (const PingStat& p : n.PingNet) lines.push_back(pingLine(p));
      check("path.ping", "path", title, anyRecv(n.PingNet), joinLines(lines));
    }
  }
  // Without a completed check there is no row, so an unanswered question is not shown as "no login
  // page".
  if (n.Captive && n.Captive->Checked) {
    check("path.captive", "path", "Страница входа в сеть", !n.Captive->Captive,
          n.Captive->Captive ? "сеть просит войти" : "нет");
    if (n.Captive->Captive) {
      add("net.captive", "critical", "Сеть просит войти (страница кафе, отеля, метро)",
          "Эта сеть пускает в интернет только после входа на её странице. Откройте браузер, пройдите вход и "
          "подключитесь снова.",
          85, "Сеть требует входа на своей странице — откройте браузер и войдите.");
    }
  }
  std::vector<srvStatus> statuses = serverStatuses();
  serverGroups groups = splitStatuses(statuses);
  bool restricted = canaries(note, groups);
  // A restricted network takes precedence, so its user gets one explanation and not two.
  if (f.mangled && !restricted) mangledFinding(groups);
  if (!n.OwnSites.empty()) {
    std::vector<std::string> lines;
    bool fails = false;
    for (const EndpointProbe& p : n.OwnSites) {
      lines.push_back(p.Name + ": " + verdictText(p.Verdict));
      fails = fails || !goodVerdict(p.Verdict);
    }
    std::optional<bool> ok;
    if (!f.bypassBlocked) ok = !fails;
    check("path.ownsites", "path", "Наши сайты открываются" + note, ok, directDetail(joinLines(lines)));
    // Here the internet must be proven to work; an unset state is not enough, unlike in
    // endpoints() and serverFindings(), which stop only on a measured failure.
    if (fails && !restricted && f.internet && *f.internet && !f.bypassBlocked && !f.mangled && !f.portal) {
      add("net.ownsites", "warn", "Не открываются наши сайты",
          "Сайт входа и кабинет не открываются из вашей сети. Уже полученная подписка может работать; войти заново "
          "можно через Telegram-бот.",
          52, "Наши сайты не открываются из вашей сети.");
    }
  }
  // endpoints() dereferences the optional without a check of its own, so this test has to stay in
  // front of it.
  if (n.Endpoints && !n.Endpoints->empty()) endpoints(note, statuses);
  if (!restricted) serverFindings(groups);
  if (n.MTU) {
    // Zero means no size got through or was measured; the row then shows the probe's error and
    // stays unjudged.
    if (n.MTU->MaxPayload != 0) {
      // The row and the finding use the payload plus 28: 1371 makes 1399 and fails, 1372 makes
      // 1400 and passes.
      int size = n.MTU->MaxPayload + 28;
      check("path.mtu", "path", "Большие пакеты (MTU)", size >= 1400, fmt::format("проходят пакеты до {} байт", size));
      if (size < 1400) {
        add("net.mtu", "warn", fmt::format("Большие пакеты не проходят (MTU {})", size),
            fmt::format("Проходят только пакеты до {} байт — сайты могут грузиться наполовину. В Orvanta VPN это "
                        "учтено; в других программах поставьте MTU 1280.",
                        size),
            32, "Большие пакеты не проходят в вашей сети — нужен MTU поменьше.");
      }
    } else {
      check("path.mtu", "path", "Большие пакеты (MTU)", std::nullopt, n.MTU->Err);
    }
  }
}

// Up to two rows but at most one finding: the chain at the end picks the first cause that fits.
// The verdicts "ok" and "error" without a stall add none.
void analysis::tunnel() {
  if (!s.Net.Tunnel) return;
  const collect::TunnelProbe& t = *s.Net.Tunnel;
  std::string detail = verdictText(t.Verdict);
  // Figures that were not measured are left out, so a slow tunnel may read "медленно; сайты 2 из
  // 3; скорость 900 кбит/с".
  if (t.Sites > 0) detail += fmt::format("; сайты {} из {}", t.SitesOK, t.Sites);
  if (t.Kbps > 0) detail += fmt::format("; скорость {} кбит/с", t.Kbps);
  if (!t.Detail.empty()) detail += "; " + t.Detail;
  std::optional<bool> ok;
  // An "error" is a failure of the check itself, so the row is left without a verdict.
  if (t.Verdict != "error") ok = goodVerdict(t.Verdict);
  check("tunnel.data", "tunnel", "Данные через VPN сейчас", ok, detail);
  // Three states: a set value gives a judged row, an error alone gives an unjudged one, and with
  // neither there is no row. The size is cut to whole kilobytes, so 20000 bytes show as 19.
  if (t.Frozen) {
    std::string d = fmt::format("получено {} КБ", t.Got / 1024);
    if (!t.FreezeErr.empty()) d += "; " + t.FreezeErr;
    check("tunnel.freeze", "tunnel", "Нет обрыва после первых килобайт", !*t.Frozen, d);
  } else if (!t.FreezeErr.empty()) {
    // The stall test itself failed: its error is all there is to show.
    check("tunnel.freeze", "tunnel", "Нет обрыва после первых килобайт", std::nullopt,
          "не удалось проверить: " + t.FreezeErr);
  }
  // Tested before the verdict because a stall is the more exact cause: a probe with "tls" and
  // Frozen set yields only this finding.
  if (t.Frozen && *t.Frozen) {
    // Under one kilobyte the transfer stopped at its very start.
    const std::string at = t.Got < 1024 ? "в самом начале" : fmt::format("на {} КБ", t.Got / 1024);
    add("tunnel.freeze", "critical",
        t.Got < 1024 ? "Соединение встаёт в самом начале загрузки" : "Соединение встаёт после первых килобайт",
        "Маленькие запросы проходят, а загрузка обрывается " + at +
            ". Выберите другой сервер или «Мобильный интернет».",
        67, "Провайдер обрывает загрузку через этот сервер — выберите другой сервер или «Мобильный интернет».");
  } else if (t.Verdict == "zombie") {
    // The server is reachable here but nothing comes through, whereas the next branch is for a
    // server that cannot be reached or whose handshake breaks.
    add("tunnel.zombie", "critical", "VPN подключён, но данные не идут",
        "Соединение с сервером есть, а сайты не открываются. Выберите другой сервер или «Авто».", 65,
        "VPN подключён, но данные не идут — выберите другой сервер.");
  } else if (t.Verdict == "tls" || t.Verdict == "tcp") {
    add("tunnel.down", "critical", "VPN не может связаться с сервером",
        "Сервер не отвечает из вашей сети. Выберите другой сервер или «Мобильный интернет».", 64,
        "VPN не может связаться с сервером — выберите другой.");
  } else if (t.Verdict == "slow") {
    // A slow tunnel still passes the data row; this warning is the only sign of it among the
    // findings.
    add("tunnel.slow", "warn", "VPN работает медленно",
        "Данные идут, но медленно. Попробуйте другой сервер или «Авто».", 20,
        "VPN работает медленно — попробуйте другой сервер.");
  }
}

}  // namespace doctor::analyze
