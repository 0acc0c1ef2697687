// The rules of the user's settings: defaults, the file, patches and program lists.
#include "service/internal/app/settings_rules.hpp"

#include <unordered_set>

#include "base/json/record.hpp"
#include "base/syserr.hpp"
#include "base/text/quote.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "os/files/files.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {

namespace {

// settings.json is a few hundred bytes; anything far larger is not ours to read.
constexpr size_t kMaxSettingsFile = 1 << 20;
constexpr size_t kQuotedRunes = 40;

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool hasControl(std::string_view s) {
  while (!s.empty()) {
    auto r = text::DecodeRune(s);
    if (isControl(r.code)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

// An entry as the user sees it in a message: cut to 40 characters and an ellipsis.
std::string shortened(std::string_view entry) {
  auto cut = text::CutRunes(entry, kQuotedRunes);
  if (cut.size() == entry.size()) return std::string(entry);
  return std::string(cut) + "…";
}

std::string quoted(std::string_view entry) { return text::Quote(shortened(entry)); }

ipc::ErrorInfo badParams(std::string message) { return ipc::ErrorInfo{"bad_params", std::move(message), {}, {}}; }

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

bool validGameServer(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() != 12) return false;
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

void replaceFirst(std::string& s, std::string_view what, std::string_view with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

// Trimmed, non-empty entries, de-duplicated by lower case, the first occurrence staying.
template <typename Check>
base::Result<std::vector<std::string>> cleanList(const std::vector<std::string>& list, Check check) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : list) {
    auto entry = text::TrimSpace(raw);
    if (entry.empty()) continue;
    if (auto bad = check(entry); !bad.empty()) return base::Fail(std::move(bad));
    if (seen.insert(text::ToLower(entry)).second) out.emplace_back(entry);
  }
  return out;
}

void cleanLoaded(ipc::Settings& s, const ipc::Settings& defaults) {
  if (!oneOf(s.mode, {"tun", "proxy"})) s.mode = defaults.mode;
  auto bypass = cleanBypass(s.bypassProcesses);
  s.bypassProcesses = bypass ? *bypass : std::vector<std::string>{};
  auto games = cleanBypass(s.gameProcesses);
  s.gameProcesses = games ? *games : std::vector<std::string>{};
  if (!oneOf(s.gameRoute, {"direct", "vpn"})) s.gameRoute = "direct";
  if (!validProfileID(s.lastProfileId)) s.lastProfileId.clear();
  if (!oneOf(s.mobileMode, {"on", "off", "auto"})) s.mobileMode = "auto";
}

}  // namespace

std::string setAsideName(const std::string& path) { return path + ".bad"; }

base::Status setAside(const std::string& path) {
  auto moved = files::Rename(path, setAsideName(path));
  if (!moved && moved.error().Is(base::errc::kNotFound)) return base::Ok();
  return moved;
}

ipc::Settings defaultSettings() {
  ipc::Settings s;
  s.mode = "tun";
  s.autostart = true;
  s.mobileMode = "auto";
  s.gameRoute = "direct";
  return s;
}

LoadedSettings loadSettings(const std::string& path, const ipc::Settings& defaults) {
  auto text = files::ReadFile(path, kMaxSettingsFile);
  if (!text) {
    if (text.error().Is(base::errc::kNotFound)) return {defaults, std::nullopt};
    return {defaults, text.error().Wrap("чтение настроек"), true};
  }
  ipc::Settings s = defaults;
  if (auto decoded = json::DecodeInto(*text, s); !decoded) {
    static_cast<void>(setAside(path));  // a failed rename leaves the file; the defaults apply all the same
    return {defaults, decoded.error().Wrap("разбор настроек")};
  }
  cleanLoaded(s, defaults);
  return {std::move(s), std::nullopt};
}

base::Status saveSettings(const std::string& path, const ipc::Settings& settings) {
  return datadir::WriteFileAtomic(path, json::Encode(settings, {.indent = true}), 0600);
}

base::Result<std::vector<std::string>> cleanBypass(const std::vector<std::string>& list) {
  if (list.size() > kMaxListEntries) {
    return base::Fail("Слишком много программ мимо VPN (не больше " + std::to_string(kMaxListEntries) + ").");
  }
  return cleanList(list, [](std::string_view e) -> std::string {
    if (e.size() > kMaxProgramBytes || !text::IsValidUtf8(e) || hasControl(e)) {
      return "Неверное имя программы: " + quoted(e) + ".";
    }
    if (e.find_first_of("*?\"<>|") != std::string_view::npos) {
      return "Имя программы без масок и кавычек: " + quoted(e) + ".";
    }
    return {};
  });
}

bool validPackage(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  size_t parts = 0;
  std::string_view last;
  for (std::string_view rest = name;;) {
    auto dot = rest.find('.');
    auto part = rest.substr(0, dot);
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (part.empty() || !letter(part[0])) return false;
    for (char c : part)
      if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    ++parts;
    last = part;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts >= 2 && !text::EqualAsciiFold(last, "exe");
}

base::Result<std::vector<std::string>> cleanPackagesOf(const std::vector<std::string>& list, std::string_view what) {
  if (list.size() > kMaxListEntries) {
    return base::Fail("Слишком много " + std::string(what) + " (не больше " + std::to_string(kMaxListEntries) + ").");
  }
  return cleanList(list, [](std::string_view e) -> std::string {
    if (!validPackage(e)) return "Неверное имя приложения: " + quoted(e) + ".";
    return {};
  });
}

std::pair<std::string, std::string> procKey(std::string_view entry) {
  std::string slashed(entry);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  auto lower = text::ToLower(slashed);
  auto slash = lower.rfind('/');
  std::string name = slash == std::string::npos ? lower : lower.substr(slash + 1);
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return {std::move(name), slash == std::string::npos ? std::string() : lower};
}

bool sameProgram(std::string_view a, std::string_view b) {
  auto [aName, aPath] = procKey(a);
  auto [bName, bPath] = procKey(b);
  if (aPath.empty() || bPath.empty()) return !aName.empty() && aName == bName;
  if (aPath == bPath) return true;
  if (aName.empty() && bPath.starts_with(aPath)) return true;
  return bName.empty() && aPath.starts_with(bPath);
}

bool validProfileID(std::string_view id) {
  return id.size() <= kMaxProfileIDBytes && text::IsValidUtf8(id) && !hasControl(id);
}

size_t normalizeGames(ipc::Settings& s) {
  size_t removed = std::erase_if(s.bypassProcesses, [&](const std::string& entry) {
    for (const auto& game : s.gameProcesses)
      if (sameProgram(entry, game)) return true;
    return false;
  });
  if (s.gameProcesses.empty()) s.gameMode = false;
  return removed;
}

tl::expected<ipc::Settings, ipc::ErrorInfo> applyPatch(const ipc::Settings& current, const ipc::SettingsPatch& patch,
                                                       bool tunSupported) {
  using Refusal = tl::unexpected<ipc::ErrorInfo>;
  ipc::Settings next = current;  // a deep copy: the lists never share storage with the current record

  if (patch.mode) {
    if (*patch.mode == "tun" && !tunSupported)
      return Refusal(badParams("На этой системе доступен только режим прокси."));
    if (!oneOf(*patch.mode, {"tun", "proxy"})) return Refusal(badParams("Неизвестный режим: нужен «tun» или «proxy»."));
    next.mode = *patch.mode;
  }
  if (patch.killSwitch) next.killSwitch = *patch.killSwitch;
  if (patch.autoConnect) next.autoConnect = *patch.autoConnect;
  if (patch.autostart) next.autostart = *patch.autostart;
  if (patch.lastProfileId) {
    if (!validProfileID(*patch.lastProfileId)) return Refusal(badParams("Неверный идентификатор сервера."));
    next.lastProfileId = *patch.lastProfileId;
  }
  if (patch.mobileMode) {
    if (!oneOf(*patch.mobileMode, {"auto", "on", "off"})) {
      return Refusal(badParams("Неизвестный режим «Мобильного интернета»: нужен «auto», «on» или «off»."));
    }
    next.mobileMode = *patch.mobileMode;
  }
  if (patch.bypassProcesses) {
    auto cleaned = cleanBypass(*patch.bypassProcesses);
    if (!cleaned) return Refusal(badParams(cleaned.error().Message()));
    next.bypassProcesses = std::move(*cleaned);
  }
  if (patch.gameMode) next.gameMode = *patch.gameMode;
  if (patch.gameRoute) {
    if (!oneOf(*patch.gameRoute, {"direct", "vpn"})) {
      return Refusal(badParams("Неизвестный вариант игрового режима: нужен «direct» или «vpn»."));
    }
    next.gameRoute = *patch.gameRoute;
  }
  if (next.gameRoute.empty()) next.gameRoute = "direct";
  if (patch.gameProcesses) {
    auto cleaned = cleanBypass(*patch.gameProcesses);
    if (!cleaned) {
      auto message = cleaned.error().Message();
      replaceFirst(message, "программ мимо VPN", "игр");
      return Refusal(badParams(std::move(message)));
    }
    next.gameProcesses = std::move(*cleaned);
  }
  if (patch.gameServer) {
    if (!validGameServer(*patch.gameServer)) return Refusal(badParams("Неизвестный сервер для игр."));
    next.gameServer = *patch.gameServer;
  }
  if (patch.bypassProcesses || patch.gameProcesses) {
    std::string_view place = !patch.bypassProcesses ? "в «Программах мимо VPN»"
                             : !patch.gameProcesses ? "среди игр"
                                                    : "в другом списке";
    for (const auto& game : next.gameProcesses) {
      for (const auto& bypass : next.bypassProcesses) {
        if (sameProgram(game, bypass)) {
          return Refusal(badParams(shortened(game) + " уже " + std::string(place) +
                                   ". Программа может быть только в одном списке."));
        }
      }
    }
  }
  if (next.gameProcesses.empty()) next.gameMode = false;
  return next;
}

}  // namespace app
