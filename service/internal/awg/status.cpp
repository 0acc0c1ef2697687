// The games channel's status texts.
#include "service/internal/awg/status.hpp"

#include <algorithm>
#include <chrono>

namespace awg {
namespace {

// Turns the status records into one-line Russian texts: one for a server, one for the whole
// channel, a short one for the bridge's troubles and one for its address. Both channel texts take
// their reason lists from RefusedWhy and DialFailedWhy, which nz builds by leaving out zero
// counts. The code only reads the records, so the counters must be filled in before a text is
// asked for.
const char* yes(bool b) { return b ? "true" : "false"; }

// The cast cuts towards zero, so 42.9 ms gives 42 and anything under a millisecond gives 0.
int64_t wholeMs(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string labelOf(const std::string& label) { return label.empty() ? "?" : label; }

}  // namespace

std::string nz(const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  std::string kept;
  for (const auto& [name, count] : pairs) {
    // The comparison is on text, so callers pass counts made by std::to_string, where zero is
    // exactly "0"; a "00" would be kept.
    if (count == "0") continue;
    if (!kept.empty()) kept += ", ";
    kept += fmt::format("{} {}", name, count);
  }
  return kept.empty() ? "" : " (" + kept + ")";
}

std::string ServerStatus::String() const {
  // Loss is a fraction, hence the factor of 100: 0.25 prints as 25%.
  return fmt::format("{}: поднят {}, выбран {}, выводится {}, задержка {} мс ± {}, потери {:.0f}%, замеров {}",
                     labelOf(Label), yes(Up), yes(Selected), yes(Draining), wholeMs(RTT), wholeMs(Jitter), Loss * 100,
                     Samples);
}

std::string Status::RefusedWhy() const {
  return nz({{"IPv6", std::to_string(RefusedIPv6)},
             {"адрес не годится", std::to_string(RefusedAddr)},
             {"предел TCP", std::to_string(RefusedTCPLimit)},
             {"предел UDP", std::to_string(RefusedUDPLimit)},
             {"предел ожидающих", std::to_string(RefusedPending)},
             {"нет пути", std::to_string(RefusedNoPath)},
             {"неизвестная команда", std::to_string(RefusedCmd)},
             {"вход закрыт", std::to_string(RefusedConns)}});
}

std::string Status::DialFailedWhy() const {
  return nz({{"имя не нашлось", std::to_string(DialResolve)},
             {"недоступен или время вышло", std::to_string(DialTimeout)},
             {"адрес отказал", std::to_string(DialRefused)},
             {"другое", std::to_string(DialOther)}});
}

std::string Status::String() const {
  auto up = std::count_if(Servers.begin(), Servers.end(), [](const ServerStatus& s) { return s.Up; });
  auto draining = std::count_if(Servers.begin(), Servers.end(), [](const ServerStatus& s) { return s.Draining; });
  // The first entry marked selected gives the name: its Name, else its Label, else "?".
  auto selected = std::find_if(Servers.begin(), Servers.end(), [](const ServerStatus& s) { return s.Selected; });
  // Named as the manager's own lines name it: a server whose tunnel did not start has no place in this list.
  std::string chosen = selected == Servers.end() ? "нет"
                       : !selected->Name.empty() ? selected->Name
                                                 : labelOf(selected->Label);
  // Filled by position. A total and its reasons stand as {}{} with no space between, because nz's
  // text brings its own leading space and is empty when there is nothing to list.
  return fmt::format(
      "AmneziaWG: мост {}, туннелей {}, поднято {}, выбран {}, выводится {}, сейчас TCP {} / UDP {}, туннелем TCP {} "
      "/ UDP {}, запасным TCP {} / UDP {}, UDP переведено {}, отказов {}{}, неверный вход {}, отброшено {}{}, не "
      "соединилось {}{}, вытеснено UDP {}, байт {}/{}",
      yes(Running), Servers.size(), up, chosen, draining, TCPActive, UDPActive, TCPTunnel, UDPTunnel, TCPFallback,
      UDPFallback, UDPSwitched, Refused, RefusedWhy(), AuthFailed, Dropped,
      nz({{"дробленых", std::to_string(DroppedFrag)}}), DialFailed, DialFailedWhy(), UDPEvicted, RxBytes, TxBytes);
}

std::string Status::BridgeSummary() const {
  // The totals alone decide; a reason counted without its total would not bring the text out.
  if (Refused + DialFailed + Dropped + UDPEvicted == 0) return "";
  std::string out = fmt::format("отказов {}{}, не соединилось {}{}, отброшено {}", Refused, RefusedWhy(), DialFailed,
                                DialFailedWhy(), Dropped);
  // A share of the total just printed, not an addition to it.
  if (DroppedFrag != 0) out += fmt::format(" (из них дробленых {})", DroppedFrag);
  if (UDPEvicted != 0) out += fmt::format(", вытеснено тихих UDP-сеансов {}", UDPEvicted);
  return out;
}

std::string Proxy::String() const { return fmt::format("мост SOCKS5 на порту {} (логин и пароль скрыты)", Addr.port); }

}  // namespace awg
