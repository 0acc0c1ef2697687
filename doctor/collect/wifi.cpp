// Reading "netsh wlan show interfaces" in English or Russian.
#include "doctor/collect/wifi.hpp"

#include <chrono>

#include "base/text/unicode.hpp"
#include "doctor/collect/kv.hpp"
#include "doctor/collect/programs.hpp"
#include "doctor/collect/sys.hpp"

namespace doctor::collect {

ParsedWlan parseWlanInterfaces(std::string_view output) {
  ParsedWlan out;
  std::optional<WiFiInterface> current;
  auto finish = [&] {
    if (current && !current->Name.empty()) out.interfaces.push_back(std::move(*current));
    current.reset();
  };
  for (const KeyValue& kv : kvLines(output)) {
    if (kv.key.empty()) continue;
    if (keyIs(kv.key, {"name", "имя"})) {
      finish();
      current = WiFiInterface{.Name = kv.value};
      continue;
    }
    if (!current) continue;
    WiFiInterface& w = *current;
    if (keyIs(kv.key, {"state", "состояние"})) {
      std::string v = text::ToLower(kv.value);
      w.Connected = v == "connected" || v == "подключено" || v == "подключен";
    } else if (keyIs(kv.key, {"ssid", "profile", "профиль"}) || keyIs(kv.key, {"bssid", "ap bssid"})) {
      out.privateValues.push_back(kv.value);
    } else if (keyIs(kv.key, {"radio type", "тип радио", "тип радиомодуля"})) {
      w.Radio = kv.value;
    } else if (keyIs(kv.key, {"band", "диапазон"})) {
      w.Band = kv.value;
    } else if (keyIs(kv.key, {"channel", "канал"})) {
      if (auto n = firstNumber(kv.value)) w.Channel = static_cast<int64_t>(*n);
    } else if (keyHas(kv.key, {"receive rate", "скорость приема", "скорость получения"})) {
      if (auto n = firstNumber(kv.value)) w.RxMbps = *n;
    } else if (keyHas(kv.key, {"transmit rate", "скорость передачи", "скорость отправки"})) {
      if (auto n = firstNumber(kv.value)) w.TxMbps = *n;
    } else if (keyIs(kv.key, {"signal", "сигнал", "уровень сигнала"})) {
      if (auto n = firstNumber(kv.value)) w.Signal = static_cast<int64_t>(*n);
    }
  }
  finish();
  return out;
}

base::Status collectWiFi(const base::Context& ctx, Snapshot& s) {
  if (serviceState("WlanSvc").state != "running") return base::Ok();
  CmdResult r = runCmd(ctx, std::chrono::seconds(10), sysExe("netsh.exe"), {"wlan", "show", "interfaces"});
  if (!r.status && text::TrimSpace(r.out).empty()) return base::Wrap("netsh wlan", r.status.error());
  ParsedWlan parsed = parseWlanInterfaces(r.out);
  s.addPrivate("wifi", parsed.privateValues);
  s.WiFi = std::move(parsed.interfaces);
  return base::Ok();
}

}  // namespace doctor::collect
