// Merging the processes into the program list, and the store of program paths.
#include "desktop/src/procs/procs.hpp"

#include <array>

#include "base/text/encoding.hpp"
#include "base/text/unicode.hpp"
#include "desktop/src/procs/png.hpp"
#include "os/proc/cmdline.hpp"

namespace procs {

namespace {

constexpr std::array<std::string_view, 75> kHidden = {"aggregatorhost.exe",
                                                      "applicationframehost.exe",
                                                      "audiodg.exe",
                                                      "backgroundtaskhost.exe",
                                                      "backgroundtransferhost.exe",
                                                      "compattelrunner.exe",
                                                      "conhost.exe",
                                                      "consent.exe",
                                                      "crossdeviceresume.exe",
                                                      "crossdeviceservice.exe",
                                                      "csrss.exe",
                                                      "ctfmon.exe",
                                                      "dashost.exe",
                                                      "dllhost.exe",
                                                      "dwm.exe",
                                                      "explorer.exe",
                                                      "fontdrvhost.exe",
                                                      "gamebar.exe",
                                                      "gamebarftserver.exe",
                                                      "gamingservices.exe",
                                                      "gamingservicesnet.exe",
                                                      "lockapp.exe",
                                                      "logonui.exe",
                                                      "lsaiso.exe",
                                                      "lsass.exe",
                                                      "mousocoreworker.exe",
                                                      "mpcmdrun.exe",
                                                      "msascuil.exe",
                                                      "msedgewebview2.exe",
                                                      "msmpeng.exe",
                                                      "nissrv.exe",
                                                      "phoneexperiencehost.exe",
                                                      "runtimebroker.exe",
                                                      "searchapp.exe",
                                                      "searchfilterhost.exe",
                                                      "searchhost.exe",
                                                      "searchindexer.exe",
                                                      "searchprotocolhost.exe",
                                                      "searchui.exe",
                                                      "securityhealthhost.exe",
                                                      "securityhealthservice.exe",
                                                      "securityhealthsystray.exe",
                                                      "services.exe",
                                                      "settingsynchost.exe",
                                                      "sgrmbroker.exe",
                                                      "shellexperiencehost.exe",
                                                      "shellhost.exe",
                                                      "sihost.exe",
                                                      "smartscreen.exe",
                                                      "smss.exe",
                                                      "spoolsv.exe",
                                                      "startmenuexperiencehost.exe",
                                                      "svchost.exe",
                                                      "systemsettings.exe",
                                                      "systemsettingsbroker.exe",
                                                      "taskhostw.exe",
                                                      "taskmgr.exe",
                                                      "textinputhost.exe",
                                                      "tiworker.exe",
                                                      "trustedinstaller.exe",
                                                      "unsecapp.exe",
                                                      "useroobebroker.exe",
                                                      "wermgr.exe",
                                                      "widgets.exe",
                                                      "widgetservice.exe",
                                                      "wininit.exe",
                                                      "winlogon.exe",
                                                      "wlanext.exe",
                                                      "wmiprvse.exe",
                                                      "wudfhost.exe",
                                                      "yourphone.exe",
                                                      "orvantavpn.exe",
                                                      "kvelo-doctor.exe",
                                                      "kvelo-svc.exe",
                                                      "xray.exe"};
constexpr std::array<std::string_view, 5> kSystemFolderAllowed = {"cmd.exe", "mspaint.exe", "mstsc.exe", "notepad.exe",
                                                                  "powershell.exe"};
constexpr std::array<std::string_view, 27> kTrayPrograms = {"arc.exe",      "ayugram.exe",   "battle.net.exe",
                                                            "brave.exe",    "browser.exe",   "chrome.exe",
                                                            "chromium.exe", "discord.exe",   "epicgameslauncher.exe",
                                                            "firefox.exe",  "librewolf.exe", "ms-teams.exe",
                                                            "msedge.exe",   "opera.exe",     "skype.exe",
                                                            "slack.exe",    "spotify.exe",   "steam.exe",
                                                            "teams.exe",    "telegram.exe",  "viber.exe",
                                                            "vivaldi.exe",  "waterfox.exe",  "whatsapp.exe",
                                                            "yandex.exe",   "zen.exe",       "zoom.exe"};

struct GameRow {
  std::string_view fragment;
  std::initializer_list<std::string_view> excluded;
};
const GameRow kGameFolders[] = {
    {"\\steamapps\\common\\",
     {"steamworks shared", "steamvr", "obs studio", "wallpaper_engine", "lossless scaling", "soundpad", "blender",
      "vtube studio"}},
    {"\\epic games\\", {"launcher", "epic online services", "directxredist", "ue_*"}},
    {"\\riot games\\", {"riot client"}},
    {"\\xboxgames\\", {}},
    {"\\gog galaxy\\games\\", {}},
    {"\\gog games\\", {}},
    {"\\ubisoft game launcher\\games\\", {}},
    {"\\ea games\\", {}},
    {"\\origin games\\", {}},
    {"\\rockstar games\\", {"launcher", "social club"}},
};

bool excluded(std::string_view folder, std::initializer_list<std::string_view> list) {
  for (auto e : list) {
    if (e.ends_with('*') ? folder.starts_with(e.substr(0, e.size() - 1)) : folder == e) return true;
  }
  return false;
}

}  // namespace

bool ForbiddenInName(char32_t c) {
  return text::IsControl(c) || c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' ||
         c == U'?' || c == U'\\' || c == U'|';
}

namespace {

template <size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view key) {
  for (auto k : table) {
    if (k == key) return true;
  }
  return false;
}

// The last component of a Windows path.
std::string lastComponent(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

bool IsExeName(std::string_view name) {
  if (name.size() > 260) return false;
  std::string lower = text::ToLower(name);
  if (text::RuneCount(lower) < 5 || !lower.ends_with(".exe")) return false;
  bool ok = true;
  for (std::string_view s = name; ok && !s.empty();) {
    auto r = text::DecodeRune(s);
    ok = !ForbiddenInName(r.code);
    s.remove_prefix(r.size);
  }
  return ok;
}

bool InGameFolder(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  p = text::ToLower(p);
  for (const auto& row : kGameFolders) {
    for (size_t at = p.find(row.fragment); at != std::string::npos; at = p.find(row.fragment, at + 1)) {
      size_t from = at + row.fragment.size();
      size_t slash = p.find('\\', from);
      if (slash == std::string::npos) continue;
      std::string_view folder = std::string_view(p).substr(from, slash - from);
      if (!folder.empty() && !excluded(folder, row.excluded)) return true;
    }
  }
  return false;
}

std::string KeyOf(std::string_view name) { return text::ToLower(name); }

std::string WindowsPrefix() {
  std::string prefix = proc::Getenv("SystemRoot");
  if (prefix.empty()) prefix = "C:\\Windows";
  while (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
  return text::ToLower(prefix + "\\");
}

std::vector<ProgramEntry> Programs(const std::vector<Process>& processes, std::string_view windowsPrefix) {
  std::map<std::string, ProgramEntry> merged;
  for (const auto& p : processes) {
    std::string display = p.path ? lastComponent(*p.path) : "";
    if (display.empty()) display = p.name;
    std::string key = KeyOf(display);
    if (!IsExeName(display) || in(kHidden, key) || key.starts_with("kvelo-doctor-")) continue;
    if (p.path && text::ToLower(*p.path).starts_with(windowsPrefix) && !in(kSystemFolderAllowed, key)) continue;
    bool app = p.windowed || in(kTrayPrograms, key);
    bool game = p.path && InGameFolder(*p.path);
    auto [it, fresh] = merged.try_emplace(key, ProgramEntry{display, app, game, p.path});
    if (fresh) continue;
    it->second.app = it->second.app || app;
    it->second.game = it->second.game || game;
    if (!it->second.path) it->second.path = p.path;
  }
  std::vector<ProgramEntry> out;
  out.reserve(merged.size());
  for (auto& [key, entry] : merged) out.push_back(std::move(entry));
  return out;
}

std::optional<std::string> PngDataUrl(const std::vector<uint8_t>& rgba, int width, int height) {
  auto png = EncodePng(rgba, width, height);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + text::Base64(*png);
}

void ProgramPaths::Remember(const std::string& name, const std::string& path) {
  if (!IsExeName(name)) return;
  std::string key = KeyOf(name);
  std::lock_guard lock(mu_);
  std::erase_if(picked_, [&](const auto& p) { return p.first == key; });
  if (picked_.size() >= kMaxPicked) picked_.erase(picked_.begin());
  picked_.emplace_back(key, path);
}

void ProgramPaths::ReplaceRunning(const std::vector<ProgramEntry>& programs) {
  std::map<std::string, std::string> next;
  for (const auto& p : programs) {
    if (p.path) next.emplace(KeyOf(p.name), *p.path);
  }
  std::lock_guard lock(mu_);
  running_.swap(next);
}

std::optional<std::string> ProgramPaths::Find(std::string_view name) {
  std::string key = KeyOf(name);
  std::lock_guard lock(mu_);
  for (const auto& [k, path] : picked_) {
    if (k == key) return path;
  }
  if (auto it = running_.find(key); it != running_.end()) return it->second;
  return std::nullopt;
}

}  // namespace procs
