// Method, settings and message rules of the platform flags.
#include "service/internal/app/limits.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/unicode.hpp"

namespace app {
namespace {

constexpr std::string_view kNoOwnProxy = "Своего прокси на этой системе нет.";
constexpr std::string_view kNoDoctor = "Диагностики на этой системе нет.";
constexpr std::string_view kNoPortal = "Страницу входа в сеть Wi-Fi на этой системе открывает сама система.";
constexpr std::string_view kNoClientUpdate = "Обновление программы на этой системе не поддерживается.";
constexpr std::string_view kNoLoginLink = "Входа по ссылке из кабинета на этой системе нет: войдите по коду.";

// RewriteForPlatform compares whole messages with these two constants, so the code that raises the
// error must use exactly the same words. If one side is reworded alone, no match is found, nothing
// is logged, and the user is sent to diagnostics the platform lacks.
constexpr std::string_view kInternalAdvice =
    "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — запустите диагностику.";
constexpr std::string_view kCoreAdvice =
    "Не удалось запустить ядро VPN. Возможно, его остановил антивирус — запустите диагностику.";

// noDoctorMessages: messages that send the user to diagnostics, and what they say where there is none.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kNoDoctorMessages = {{
    {kInternalAdvice, "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — напишите в поддержку."},
    {kCoreAdvice, "Не удалось запустить ядро VPN. Переустановите Orvanta VPN; если не поможет — напишите в поддержку."},
}};

ipc::ErrorInfo badParams(std::string_view message) {
  return ipc::ErrorInfo{"bad_params", std::string(message), "", ""};
}

// N is deduced from the table, so lists of different lengths share one exact, case-sensitive
// search.
template <size_t N>
bool among(std::string_view method, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), method) != names.end();
}

// An absent list, an empty one and one like {"  ", ""} all give false. That lets a patch which
// only clears a list through on a platform without the feature.
bool anyNonBlank(const std::optional<std::vector<std::string>>& list) {
  return list &&
         std::any_of(list->begin(), list->end(), [](const std::string& e) { return !text::TrimSpace(e).empty(); });
}

}  // namespace

// A method found in none of the tables is let through, so a new method of a missing feature has to
// be added to its table here.
std::optional<ipc::ErrorInfo> Limited(const Limits& l, std::string_view method, bool hasLongCore) {
  static constexpr std::array<std::string_view, 2> kOwnProxy = {"proxy.set", "proxy.test"};
  static constexpr std::array<std::string_view, 8> kDoctor = {"doctor.run",  "doctor.report", "doctor.fix",
                                                              "doctor.undo", "doctor.cancel", "doctor.current",
                                                              "doctor.send", "connlog.start"};
  static constexpr std::array<std::string_view, 4> kUpdate = {"update.status", "update.check", "update.apply",
                                                              "update.setAuto"};
  static constexpr std::array<std::string_view, 2> kLoginLink = {"login.link.preview", "login.link.redeem"};

  if (l.NoOwnProxy && among(method, kOwnProxy)) return badParams(kNoOwnProxy);
  if (l.NoDoctor && among(method, kDoctor)) return badParams(kNoDoctor);
  // The reduced flavour keeps the other diagnostics methods. NoDoctor is tested first, so with
  // both flags set the whole kDoctor table is refused, whatever hasLongCore says.
  if (l.DoctorLite && (method == "doctor.undo" || (method == "doctor.cancel" && !hasLongCore)))
    return badParams(kNoDoctor);
  if (l.NoPortal && method == "portal.open") return badParams(kNoPortal);
  if (l.NoClientUpdate && among(method, kUpdate)) return badParams(kNoClientUpdate);
  // The test is inverted because this flag adds a feature: left at its default false, it refuses
  // the two link methods.
  if (!l.LoginLink && among(method, kLoginLink)) return badParams(kNoLoginLink);
  return std::nullopt;
}

std::optional<ipc::ErrorInfo> LimitPatch(const ipc::SettingsPatch& p, const Limits& l) {
  // The patch field is optional, and comparing it with true is false both when it is absent and
  // when it holds false. Switching a missing feature off is therefore accepted.
  if (l.NoKillSwitch && p.killSwitch == true) return badParams("Защиты от утечек на этой системе нет.");
  if (l.NoGames && (p.gameMode == true || anyNonBlank(p.gameProcesses)))
    return badParams("Игрового режима на этой системе нет.");
  if (l.NoBypass && anyNonBlank(p.bypassProcesses)) return badParams("«Программ мимо VPN» на этой системе нет.");
  if (l.NoProxyMode && p.mode == "proxy")
    return badParams("Режима прокси на этой системе нет: VPN работает для всего устройства.");
  return std::nullopt;
}

LimitMarks ApplyLimits(ipc::Settings& s, const Limits& l, bool (*validPackage)(std::string_view)) {
  LimitMarks marks;
  // Erases the entries that are not package names and tells whether any went. Without a validator
  // every entry is erased.
  auto keepPackages = [&](std::vector<std::string>& list) {
    size_t before = list.size();
    std::erase_if(list, [&](const std::string& e) { return validPackage == nullptr || !validPackage(e); });
    return list.size() != before;
  };
  if (l.NoKillSwitch && s.killSwitch) {
    s.killSwitch = false;
    marks.killSwitch = true;
  }
  // Either leftover is enough: game mode left on with an empty list is still switched off and
  // marked.
  if (l.NoGames && (!s.gameProcesses.empty() || s.gameMode)) {
    s.gameProcesses.clear();
    s.gameMode = false;
    marks.games = true;
  }
  if (l.NoBypass && !s.bypassProcesses.empty()) {
    s.bypassProcesses.clear();
    marks.bypass = true;
  }
  if (l.GamesByPackage && !l.NoBypass && keepPackages(s.bypassProcesses)) marks.bypass = true;
  if (l.NoProxyMode && s.mode == "proxy") {
    s.mode = "tun";
    marks.proxyMode = true;
  }
  if (l.GamesByPackage && !l.NoGames) {
    if (keepPackages(s.gameProcesses)) marks.games = true;
    // Game mode cannot stay on with nothing to apply to. With {"game.exe"} and a validator that
    // rejects it, the list becomes empty and the mode goes off; a list that was already empty has
    // the same effect.
    if (s.gameProcesses.empty() && s.gameMode) {
      s.gameMode = false;
      marks.games = true;
    }
  }
  return marks;
}

ipc::ErrorInfo RewriteForPlatform(const ipc::ErrorInfo& e, const Limits& l) {
  if (!l.NoDoctor && !l.DoctorLite) return e;
  for (const auto& [message, replacement] : kNoDoctorMessages) {
    // With DoctorLite alone only the core message is replaced; the internal error keeps its
    // advice, as diagnostics can still be run there.
    if (!l.NoDoctor && message != kCoreAdvice) continue;
    if (e.message == message) {
      ipc::ErrorInfo copy = e;
      copy.message = std::string(replacement);
      return copy;
    }
  }
  return e;
}

}  // namespace app
