// The games channel's row of a diagnostics report: its servers with their state, delay and last handshake, and a
// word on where the games travel when no server carries them.
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "doctor/mask/mask.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/settings.hpp"
#include "service/internal/awg/channel.hpp"

namespace app {
namespace {

struct country {
  std::string_view code, name;
};
constexpr std::array<country, 18> kCountryNames{{
    {"DE", "Германия"},
    {"PL", "Польша"},
    {"NL", "Нидерланды"},
    {"LT", "Литва"},
    {"LV", "Латвия"},
    {"EE", "Эстония"},
    {"SE", "Швеция"},
    {"FI", "Финляндия"},
    {"CZ", "Чехия"},
    {"MK", "Македония"},
    {"US", "США"},
    {"GB", "Великобритания"},
    {"FR", "Франция"},
    {"AT", "Австрия"},
    {"CH", "Швейцария"},
    {"TR", "Турция"},
    {"KZ", "Казахстан"},
    {"RU", "Россия"},
}};

// One server's line: its name, its state and what it carries.
std::string serverLine(const awg::ServerStatus& s, size_t i, size_t count,
                       const std::map<std::string, std::string>& endpoints, base::WallTime now) {
  auto ep = endpoints.find(s.ID);
  std::string line;
  if (!s.Label.empty() || count != 1) {
    line = AWGPlace(s.Label, i);
    if (ep != endpoints.end()) line += " (" + ep->second + ")";
  } else {
    line = ep != endpoints.end() ? ep->second : AWGPlace(s.Label, i);
  }
  if (!s.Up) {
    line += ": не подключился";
  } else if (s.Samples > 0) {
    double ms = std::chrono::duration<double, std::milli>(s.RTT).count();
    line += fmt::format(": подключён, задержка {} мс", static_cast<int64_t>(std::floor(ms + 0.5)));
  } else {
    line += ": подключён";
  }
  if (s.Draining) line += ", бот его сейчас не выдаёт: через него только начатые соединения игр";
  if (s.Selected) line += ", через него новые соединения игр";
  line += ", последнее рукопожатие: ";
  if (s.LastHandshake == base::WallTime{}) {
    line += "не было";
  } else {
    auto ago = std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - s.LastHandshake));
    line += HumanWait(ago) + " назад";
  }
  return line;
}

}  // namespace

std::string AWGPlace(std::string_view label, size_t index) {
  for (const auto& c : kCountryNames) {
    if (c.code == label) return std::string(c.name);
  }
  if (!label.empty()) return std::string(label);
  return "сервер " + std::to_string(index + 1);
}

GamesCheck MakeGamesCheck(const awg::Status& status, const std::map<std::string, std::string>& endpoints,
                          base::WallTime now, bool gamesOnly) {
  std::vector<std::string> lines;
  int carrying = 0;
  for (size_t i = 0; i < status.Servers.size(); ++i) {
    const auto& s = status.Servers[i];
    lines.push_back(serverLine(s, i, status.Servers.size(), endpoints, now));
    if (s.Up && !s.Draining) ++carrying;
  }
  std::string detail = lines.size() == 1 ? "Сервер для игр: " + lines[0] + "."
                                         : "Серверы для игр: " + fmt::format("{}", fmt::join(lines, "; ")) + ".";
  if (status.NoAdapter) detail += " Сетевой адаптер для канала не найден.";
  if (auto summary = status.BridgeSummary(); !summary.empty()) detail += " Мост игр: " + summary + ".";

  GamesCheck out;
  out.check.id = "games.awg";
  out.check.group = "tunnel";
  out.check.title = "Канал для игр";
  out.check.ok = carrying > 0;
  out.check.detail = std::move(detail);
  if (carrying == 0) {
    ipc::Finding& f = out.finding.emplace();
    f.id = "games.awg";
    f.severity = "info";
    f.title = "Отдельный канал для игр не подключился";
    f.detail = gamesOnly ? "Похоже, ваша сеть не пропускает нужный тип трафика (UDP). Игровой режим включён без VPN, и "
                           "пока канал не отвечает, игры идут напрямую, как без VPN."
                         : "Похоже, ваша сеть не пропускает нужный тип трафика (UDP). Игры работают через обычный VPN "
                           "— соединение есть, но задержка может быть чуть выше.";
  }
  return out;
}

void Games::AddToReport(ipc::Report& report) {
  if (!core_.d_.AWG) return;
  std::string token;
  bool gamesOnly = false;
  bool skip = core_.WithLock([&](const StateLock& lock) {
    gamesOnly = core_.gamesOnly().CarriesLocked(lock);
    const ipc::Settings& s = core_.settings_->Locked(lock);
    token = core_.login_->Token(lock);
    return OffSessionLocked(lock, core_.sess_.get()) || !s.gameMode || s.gameRoute != "vpn" || s.gameProcesses.empty();
  });
  if (skip) return;
  AWGConfigPtr run;
  {
    std::lock_guard lock(awgMu_);
    if (st_.tok != token || !st_.cfg || !st_.sess || !st_.run) return;
    run = st_.run;
  }
  awg::Status status = core_.d_.AWG->Status();
  if (!status.Tunnel) return;
  std::map<std::string, std::string> endpoints;
  for (const auto& s : run->All()) endpoints[s.ID] = doctor::mask::MaskText(s.Endpoint.ToString());
  auto row = MakeGamesCheck(status, endpoints, core_.clock_.WallNow(), gamesOnly);
  report.checks.push_back(std::move(row.check));
  if (row.finding) report.findings.push_back(std::move(*row.finding));
}

}  // namespace app
