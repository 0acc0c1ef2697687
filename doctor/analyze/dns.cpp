// Name resolution: whether the system resolver answers, whether it gives the same addresses for our domains as DNS
// over HTTPS, and which DNS servers the adapters use.
#include <fmt/format.h>

#include <algorithm>

#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/mask/publics.hpp"

namespace doctor::analyze {
namespace {

// The two resolvers the texts advise, of two operators, so that one operator's outage leaves the other.
constexpr std::string_view kResolver1 = mask::kPublicResolvers[0].address;
// Both advised resolvers are picked by position, so reordering kPublicResolvers changes the advice
// in every text below.
constexpr std::string_view kResolver2 = mask::kPublicResolvers[2].address;

// The encrypted-DNS policy value that allows no plain DNS at all.
constexpr uint32_t kDoHRequired = 3;

// True when at least one address lies in the range. Entries that do not parse as an IP address are
// passed over.
bool anyIn(const std::vector<std::string>& addrs, collect::Range range) {
  return std::any_of(addrs.begin(), addrs.end(), [&](const std::string& a) {
    auto ip = net::IpAddress::Parse(a);
    return ip && collect::inRange(*ip, range);
  });
}

// Addresses are compared as strings, so both lists must spell them the same way. One shared
// address is enough.
bool intersects(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(b.begin(), b.end(),
                     [&](const std::string& x) { return std::find(a.begin(), a.end(), x) != a.end(); });
}

std::string listOr(const std::vector<std::string>& names) { return names.empty() ? "нет" : joinOr(names, "нет"); }

}  // namespace

// An empty result means the server was not asked, which callers must keep apart from a false,
// asked and silent. The first probe with exactly this address decides.
std::optional<bool> dnsAnswered(const Snapshot& s, std::string_view server) {
  for (const collect::DNSServerProbe& p : s.Net.AdapterDNS)
    if (p.Server == server) return p.OK;
  return std::nullopt;
}

// Collects uplink adapters whose hand-set DNS is at fault, in snapshot order. The pointers lead
// into s.Adapters, so the snapshot must outlive the result.
std::vector<const collect::Adapter*> badManualDNS(const Snapshot& s) {
  std::vector<const collect::Adapter*> out;
  for (const collect::Adapter& a : s.Adapters) {
    if (!collect::isUplink(a) || a.DNSManual.empty()) continue;
    int checked = 0, failed = 0;
    bool marked = false;
    for (const std::string& server : a.DNSManual) {
      auto ok = dnsAnswered(s, server);
      // Servers that were not asked count neither way: with one unasked and one failed, checked
      // and failed are both 1 and the adapter is reported.
      if (!ok) continue;
      ++checked;
      if (*ok) continue;
      ++failed;
      auto ip = net::IpAddress::Parse(server);
      // A silent server at a loopback or VPN address marks the adapter by itself, even if another
      // server on it answers.
      if (ip && (vpnPrivateAddr(s, *ip) || ip->IsLoopback())) marked = true;
    }
    // Without checked > 0, an adapter with no asked servers would match as 0 == 0 and be reported
    // with no evidence.
    if (marked || (checked > 0 && failed == checked)) out.push_back(&a);
  }
  return out;
}

// Sorts the hand-set servers into those to remove and those to keep. With A silent, B answering
// and C not asked, `failed` is {A}, `keep` is {B}, and C is in neither.
dnsRepair dnsRepairFor(const Snapshot& s, const collect::Adapter& a) {
  dnsRepair out{.automatic = a.DHCP};
  for (const std::string& server : a.DNSManual) {
    // A server nobody asked is neither removed nor counted on: only one that answered keeps the adapter resolving.
    auto ok = dnsAnswered(s, server);
    if (ok) (*ok ? out.keep : out.failed).push_back(server);
  }
  // On a DHCP adapter the repair goes back to automatic DNS, which replaces the whole hand-set
  // list, so there is nothing to keep.
  if (out.automatic) out.keep.clear();
  return out;
}

// Compares the system's answers with those over HTTPS, domain by domain. The totals come first,
// because the later sorting uses `answered` to tell one withheld domain from a resolver that is
// down altogether.
void analysis::dnsCompare() {
  const auto& all = s.Net.DNS;
  if (all.empty()) return;
  int asked = static_cast<int>(all.size()), answered = 0, viaDoH = 0;
  for (const collect::DNSCompare& c : all) {
    answered += c.System.empty() ? 0 : 1;
    viaDoH += c.DoH.empty() ? 0 : 1;
  }
  // One answer is enough to pass. The first two plural forms differ only for numbers like 1 and
  // 21, because the word "из" before the number calls for the genitive.
  check("dns.system", "dns", "DNS отвечает", answered >= 1,
        fmt::format("ответил на {} из {} {}; через DoH — {}", answered, asked,
                    plural(asked, "запроса", "запросов", "запросов"), viaDoH));
  // DNS is blamed only when the same lookups succeed over HTTPS. If both ways fail, the row still
  // fails but this finding is not added, since the connection itself may be down.
  if (answered == 0 && viaDoH >= 1) {
    add("dns.broken", "critical", "Windows не может узнать адреса сайтов (DNS)",
        "Обычный DNS не отвечает, поэтому сайты «не находятся». Перезагрузите роутер или впишите DNS " +
            std::string(kResolver1) + " и " + std::string(kResolver2) + " в свойствах адаптера.",
        // Below its specific causes (dead hand-set servers 72, a VPN's NRPT rule 73), which have a one-click fix.
        71,
        "Не работает DNS: Windows не может узнать адреса сайтов — перезагрузите роутер или впишите DNS " +
            std::string(kResolver1) + ".");
  }
  std::vector<std::string> spoofed, withheld, differ;
  bool fakeIP = false;
  for (const collect::DNSCompare& c : all) {
    // Control domains count in the totals above but are not ours to compare, and without an answer
    // over HTTPS there is nothing to compare with.
    if (c.Control || c.DoH.empty()) continue;
    if (c.System.empty()) {
      // Needs a reported error and at least one other system answer. With 3 of 4 answered the
      // fourth is withheld; with 0 of 4 the finding above covers it.
      if (!c.SystemErr.empty() && answered >= 1) withheld.push_back(c.Domain);
    } else if (anyIn(c.System, collect::Range::kFakeIP)) {
      // Tested before the non-public range, so a fake-IP answer is not listed as spoofing.
      fakeIP = true;
    } else if (anyIn(c.System, collect::Range::kNonPublic) && !anyIn(c.DoH, collect::Range::kNonPublic)) {
      // An internal address is suspicious only if DNS over HTTPS gives no internal address for the
      // same domain.
      spoofed.push_back(c.Domain);
    } else if (!intersects(c.System, c.DoH)) {
      differ.push_back(c.Domain);
    }
  }
  // Differing answers are listed in the text but do not fail the row, because caching can explain
  // them; only spoofed or withheld domains do.
  check(
      "dns.own", "dns", "Адреса наших сайтов не подменены", spoofed.empty() && withheld.empty(),
      fmt::format("подменены: {}; не отдаются: {}; отличаются: {}", listOr(spoofed), listOr(withheld), listOr(differ)));
  if (!spoofed.empty()) {
    add("dns.spoofed", "warn", "DNS провайдера подменяет адреса наших сайтов",
        "Для " + nameList(spoofed) + " DNS отдаёт внутренний адрес — вход и обновление подписки могут не работать. " +
            "Впишите DNS " + std::string(kResolver2) + " или включите шифрованный DNS.",
        55, "Провайдер подменяет адреса наших сайтов в DNS.");
  }
  if (!withheld.empty()) {
    add("dns.missing", "warn", "DNS провайдера не отдаёт адреса наших сайтов",
        "Другие сайты находятся, а " + nameList(withheld) + " — нет. Впишите DNS " + std::string(kResolver2) + " или " +
            std::string(kResolver1) + " в свойствах адаптера.",
        54, "DNS провайдера не находит наши сайты — впишите DNS " + std::string(kResolver2) + ".");
  }
  if (!differ.empty()) {
    // The empty last argument keeps this finding out of the summary.
    add("dns.differ", "info", "Адреса наших сайтов у провайдера и в защищённом DNS разные",
        "Для " + nameList(differ) + " ответы не совпали — это бывает из-за кэша, но может быть и подменой.", 12, "");
  }
  if (fakeIP) {
    add("dns.fakeip", "info", "DNS отвечает адресами 198.18.x.x",
        "Так работает режим fake-ip у VPN-программ (Clash, sing-box, Happ). Если программа закрыта, а адреса остались, "
        "— "
        "перезагрузите компьютер.",
        8, "");
  }
}

// Reports the Windows encrypted-DNS state. `answered` is the number of system lookups that
// succeeded, supplied by the caller.
void analysis::dohRows(int answered) {
  if (s.failed("doh") || !s.DoH) return;
  const collect::DoHState& d = *s.DoH;
  auto n = static_cast<int64_t>(d.Interfaces.size());
  std::string state =
      n == 0 ? "не включён" : fmt::format("включён на {} {}", n, plural(n, "адаптере", "адаптерах", "адаптерах"));
  bool required = d.Policy == kDoHRequired;
  if (required) state += "; политика: только шифрованный";
  // Fails only when plain DNS is forbidden and nothing was resolved; encrypted DNS that is off, or
  // on without the policy, passes.
  check("dns.doh", "dns", "Шифрованный DNS Windows", !required || answered >= 1, state);
  if (!required || answered != 0) return;
  add("dns.doh.required", "warn", "Windows разрешает только шифрованный DNS",
      "Политика требует DNS только через HTTPS, а он не отвечает. Отключите политику «Configure DNS over HTTPS».", 60,
      "Windows разрешает только шифрованный DNS, а он не отвечает.");
}

void analysis::dnsAdapters(int answered) {
  // If the adapters could not be read, skipped() has already added the row, so nothing more may be
  // written under this id.
  if (skipped("dns.adapter", "dns", "DNS адаптеров", "adapters")) return;
  std::vector<std::string> entries;
  for (const collect::Adapter& a : s.Adapters) {
    if (!a.Up || !collect::isUplink(a)) continue;
    std::vector<std::string> servers;
    for (const std::string& d : a.DNS) {
      auto ok = dnsAnswered(s, d);
      // Three states: a server that was not asked is shown as a bare address, without claiming
      // that it works or fails.
      servers.push_back(d + (!ok ? "" : *ok ? " отвечает" : " не отвечает"));
    }
    entries.push_back(fmt::format("{}: {} ({})", a.Name, joinOr(servers, "нет"),
                                  a.DNSManual.empty() ? "от роутера" : "вписан вручную"));
  }
  // While our own VPN is up the row carries no verdict, and the return comes before the adapters
  // are judged, so no repair is offered.
  if (f.ownVPN) {
    check("dns.adapter", "dns", "DNS адаптеров", std::nullopt, "не проверяли: включён Orvanta VPN");
    return;
  }
  auto bad = badManualDNS(s);
  check("dns.adapter", "dns", "DNS адаптеров", bad.empty(), joinOr(entries, "нет подключённых адаптеров"));
  if (bad.empty()) return;
  // The row covers all the adapters, but the finding and its repair deal with the first bad one
  // only.
  const collect::Adapter& first = *bad.front();
  auto joined = [](const std::vector<std::string>& servers) {
    std::string out;
    for (const std::string& d : servers) out += (out.empty() ? "" : ", ") + d;
    return out;
  };
  std::string addrs = joined(first.DNSManual);
  // If the network works and some lookup succeeded, the bad entry is a nuisance: warn at 50.
  // Otherwise it is the likely cause: critical at 72, just above the general DNS failure at 71, so
  // its one-click fix leads the summary.
  bool mild = f.netWorks() && answered >= 1;
  std::string severity = mild ? "warn" : "critical";
  int prio = mild ? 50 : 72;
  const std::string title = "В адаптере вписан DNS, который не работает";
  dnsRepair fix = dnsRepairFor(s, first);
  // The order matters: a DHCP adapter can drop the whole hand-set list, while one with a hand-set
  // address can lose only its failed servers and needs one that answered to remain.
  if (fix.automatic) {
    add("dns.manual", severity, title,
        fmt::format("У адаптера «{}» вписан DNS {}, и он не отвечает. Верните автоматический DNS кнопкой — копия "
                    "сохранится.",
                    first.Name, addrs),
        prio, "В адаптере вписан неработающий DNS — верните автоматический кнопкой.", "dns.adapter.dhcp");
  } else if (fix.possible()) {
    add("dns.manual", severity, title,
        fmt::format("У адаптера «{}» адрес вписан вручную, и из его DNS {} не отвечает {}. Уберите неработающий DNS "
                    "кнопкой — останется {}, копия сохранится.",
                    first.Name, addrs, joined(fix.failed), joined(fix.keep)),
        prio, "В адаптере вписан неработающий DNS — уберите его кнопкой.", "dns.adapter.dhcp");
    // add() has just appended this finding, so back() is the right one, and its fix exists because
    // an action id was passed. The action's usual title is replaced, as here it removes servers
    // instead of restoring automatic DNS.
    findings.back().f.fix->title = "Убрать неработающий DNS из адаптера";
  } else {
    // Automatic DNS would leave an adapter with a hand-set address no DNS at all: the user enters a working one.
    add("dns.manual", severity, title,
        fmt::format("У адаптера «{}» адрес и DNS {} вписаны вручную, и DNS не отвечает. Впишите в свойствах адаптера "
                    "DNS {} и {}.",
                    first.Name, addrs, kResolver1, kResolver2),
        prio, "В адаптере вписан неработающий DNS — впишите другой в свойствах адаптера.");
  }
}

}  // namespace doctor::analyze
