// The hosts-file part of the DNS analysis: lines that redirect our own domains or popular services.
#include <fmt/format.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/collect.hpp"
#include "doctor/collect/hosts.hpp"
#include "net/address.hpp"

namespace doctor::analyze {
namespace {

using collect::HostsEntry;

// Copies count names of the popular-domain table, starting at from. There is no bounds check, so
// from + count must not exceed the size of the table.
std::vector<std::string> popular(size_t from, size_t count) {
  std::vector<std::string> out;
  for (size_t i = from; i < from + count; ++i) out.emplace_back(collect::kPopularDomains[i]);
  return out;
}

// The closing sentence of `hosts.popular`: IPv6 through our tunnel is cut after its connect, the browser will meet it
// once the hosts entries go.
std::string hostsIPv6Note(const collect::Snapshot& s) {
  // The definite warning needs a recorded result of "accepted" and a snapshot without GamesOnly. A
  // missing IPv6 probe gets the cautious wording below.
  if (s.Net.IPv6 && s.Net.IPv6->Result == "accepted" && !s.GamesOnly) {
    return "После починки браузер пойдёт к этим сайтам и по IPv6, а соединения по IPv6 сейчас обрываются (находка "
           "«Соединения по IPv6 обрываются»): сначала обновите Orvanta VPN или выключите IPv6 в браузере.";
  }
  return "После починки браузер может ходить к этим сайтам и по IPv6: если какой-то из них перестанет открываться, "
         "отмените эту починку и отправьте отчёт.";
}

}  // namespace

bool hostsAdblock(std::string_view address, std::string_view name) {
  auto ip = net::IpAddress::Parse(address);
  if (!ip || !(ip->IsUnspecified() || ip->IsLoopback())) return false;
  std::string n(name);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A fully qualified name may end in a dot, which would defeat the suffix comparison below.
  if (!n.empty() && n.back() == '.') n.pop_back();
  // The first kMessengerDomains entries of the table are excluded: a blocked name of theirs is
  // treated as a fault, not as ad blocking.
  if (collect::domainWatched(n, popular(0, collect::kMessengerDomains))) return false;
  for (std::string_view d : collect::kPopularDomains) {
    std::string dom(d);
    // The leading dot keeps a name like notexample.com from matching example.com.
    if (n.ends_with("." + dom) && n != "www." + dom) return true;
  }
  return false;
}

// Puts each entry in exactly one list. Our own domains win over everything, then ad blocking, and
// the remainder counts as popular.
BadHosts badHosts(const Snapshot& s) {
  BadHosts out;
  if (!s.Hosts) return out;
  for (const HostsEntry& e : s.Hosts->Entries) {
    bool own = std::any_of(e.Names.begin(), e.Names.end(),
                           [&](const std::string& n) { return collect::domainWatched(n, s.OwnDomains); });
    // One name that is not ad blocking is enough to send the whole line to the popular list,
    // because a line is reported as a unit.
    bool adblock =
        std::all_of(e.Names.begin(), e.Names.end(), [&](const std::string& n) { return hostsAdblock(e.IP, n); });
    (own ? out.own : adblock ? out.adblock : out.popular).push_back(e);
  }
  return out;
}

void analysis::dns() {
  dnsCompare();
  if (s.OS != "windows") return;
  int answered = 0;
  // Counts the comparisons in which the system resolver returned something; the adapter and DoH
  // rows both take this number.
  for (const collect::DNSCompare& c : s.Net.DNS) answered += c.System.empty() ? 0 : 1;
  dnsAdapters(answered);
  nrptRows();
  dohRows(answered);
  hostsRows();
}

void analysis::hostsRows() {
  if (skipped("dns.hosts", "dns", "Файл hosts", "hosts") || !s.Hosts) return;
  BadHosts bad = badHosts(s);
  std::vector<std::string> entries;
  auto line = [](const HostsEntry& e) {
    std::string names;
    for (const std::string& n : e.Names) names += (names.empty() ? "" : " ") + n;
    return fmt::format("строка {}: {} → {}", e.Line, names, e.IP);
  };
  for (const HostsEntry& e : bad.own) entries.push_back(line(e));
  for (const HostsEntry& e : bad.popular) entries.push_back(line(e));
  // These lines are reported as a count only and do not enter the verdict below, so a hosts file
  // with nothing but ad blocking keeps a good row.
  if (!bad.adblock.empty()) {
    entries.push_back(fmt::format("записей, закрывающих рекламу: {} (не трогаем)", bad.adblock.size()));
  }
  check("dns.hosts", "dns", "Файл hosts", bad.own.empty() && bad.popular.empty(),
        joinOr(entries, "лишних записей нет"));
  if (!bad.own.empty()) {
    // The finding quotes the first entry as an example; the row above already lists all of them.
    const HostsEntry& first = bad.own.front();
    add("hosts.own", "warn", "В hosts вписаны адреса наших сайтов или серверов",
        "Файл hosts отправляет " + nameList(first.Names) + " на " + first.IP +
            " вместо настоящего адреса — вход или подключение не работают. Уберите записи кнопкой.",
        62, "В файле hosts вписаны неверные адреса наших сайтов — уберите их кнопкой.", "hosts.restore");
  }
  if (!bad.popular.empty()) {
    std::vector<std::string> domains;
    // Names are cut to their registrable domain, so the text speaks of sites and not of single
    // hosts.
    for (const HostsEntry& e : bad.popular)
      for (const std::string& n : e.Names) domains.push_back(collect::registrable(n));
    add("hosts.popular", "warn", "В hosts есть записи для Telegram, Google или YouTube",
        "Записи для " + nameList(domains) +
            " подменяют настоящие адреса — эти сайты могут не открываться. Уберите их кнопкой, если вписывали не вы. " +
            hostsIPv6Note(s),
        40, "Файл hosts подменяет адреса Telegram/Google — уберите записи кнопкой.", "hosts.restore");
  }
}

}  // namespace doctor::analyze
