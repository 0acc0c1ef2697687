// What an IPv6 connection meets inside the own tunnel: one row, and a finding where programs wait, break or leak.
#include <fmt/format.h>

#include "doctor/analyze/analysis.hpp"

namespace doctor::analyze {
namespace {

// A refusal within this time lets programs fall back to IPv4 without anyone noticing.
constexpr int64_t kQuickRefusalMs = 1000;
// The probe's own limit, which a connection that got no answer used up.
constexpr int64_t kProbeLimitMs = 3000;

}  // namespace

std::string msText(int64_t ms) {
  if (ms < 1000) return fmt::format("{} мс", ms);
  return fmt::format("{},{} с", ms / 1000, ms % 1000 / 100);
}

void analysis::ipv6Tun() {
  if (!s.Net.IPv6 || s.GamesOnly) return;
  const collect::IPv6Probe& p = *s.Net.IPv6;
  auto row = [&](bool ok, std::string detail) {
    check("adapter.ipv6.tun", "adapter", "IPv6 сразу получает отказ", ok, std::move(detail));
  };
  if (p.Result == "direct") {
    row(false, "соединение по IPv6 ушло мимо VPN");
    // The route table's warning speaks of another VPN ("in Orvanta VPN IPv6 is closed"); the measured leak of our
    // own tunnel replaces it.
    drop("ipv6.leak");
    add("ipv6.leak", "critical", "IPv6 идёт мимо VPN",
        "Соединение по IPv6 ушло напрямую, мимо Orvanta VPN: сайты видят ваш настоящий адрес. Отключите и снова "
        "включите VPN; не помогло — отправьте отчёт.",
        70, "IPv6 идёт мимо VPN — сайты видят ваш настоящий адрес.");
  } else if (p.Result == "refused") {
    std::string detail = "отказ за " + msText(p.Ms) + ": программы сразу идут по IPv4";
    if (!p.Err.empty()) detail += " (" + p.Err + ")";
    row(p.Ms <= kQuickRefusalMs, detail);
    if (p.Ms <= kQuickRefusalMs) return;
    add("ipv6.tun.slow", "info", "Отказ по IPv6 приходит не сразу",
        "Соединение по IPv6 получает отказ только через " + msText(p.Ms) +
            ". Браузеры за это время уже идут по IPv4, другие программы немного ждут.",
        12, "");
  } else if (p.Result == "timeout") {
    row(false, "соединение по IPv6 не получило ни ответа, ни отказа за " + msText(kProbeLimitMs));
    add("ipv6.tun.slow", "info", "Соединения по IPv6 ждут ответа",
        "В режиме «Orvanta TUN» соединение по IPv6 не получает ни ответа, ни отказа. Браузеры переходят на IPv4 "
        "через доли секунды, другие программы — через несколько секунд.",
        12, "");
  } else if (p.Result == "accepted") {
    row(false, "соединение по IPv6 сначала устанавливается, потом обрывается");
    add("ipv6.tun.cut", "warn", "Соединения по IPv6 обрываются",
        "В режиме «Orvanta TUN» соединение по IPv6 сначала устанавливается, а потом обрывается. Браузеры со своим "
        "DNS (Firefox, Zen) тогда не переходят на IPv4 и пишут об ошибке соединения. Обновите Orvanta VPN или "
        "переподключитесь. Пока можно выключить IPv6 в браузере: в Firefox и Zen — about:config, "
        "network.dns.disableIPv6 = true.",
        45, "Соединения по IPv6 обрываются — браузеры со своим DNS могут не открывать сайты.");
  }
}

}  // namespace doctor::analyze
