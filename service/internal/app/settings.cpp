// The settings component: loading at start, reading, changing and saving the user's settings.
#include "service/internal/app/settings.hpp"

#include "base/log.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/settings_rules.hpp"

namespace app {
namespace {

constexpr std::string_view kSaveFailed =
    "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — запустите диагностику.";

bool touchesLists(const ipc::SettingsPatch& p) {
  return p.bypassProcesses || p.gameProcesses || p.gameMode || p.gameRoute;
}

}  // namespace

SettingsStore::SettingsStore(Service& core, std::string path) : core_(core), path_(std::move(path)) {}

ipc::Settings SettingsStore::Load(const ipc::Settings& initial) {
  const Deps& d = core_.deps();
  auto loaded = loadSettings(path_, initial);
  if (loaded.error) base::LogWarn("настройки повреждены, взяты по умолчанию", {{"err", loaded.error->Message()}});
  {
    std::lock_guard writers(settingsMu_);
    setAsideFirst_ = loaded.unreadable;
  }
  ipc::Settings s = std::move(loaded.settings);
  if (size_t n = normalizeGames(s); n > 0) {
    base::LogWarn("программы были и среди игр, и в «Программах мимо VPN» — оставлены в играх",
                  {{"n", static_cast<int64_t>(n)}});
  }
  if (!d.TUNSupported) s.mode = std::string(ipc::mode::kProxy);
  if (LimitMarks marks = ApplyLimits(s, d.Limits, validPackage); marks.any()) {
    std::vector<base::Field> fields{{"killSwitch", marks.killSwitch}, {"games", marks.games}};
    if (marks.bypass) fields.push_back({"bypass", true});
    if (marks.proxyMode) fields.push_back({"proxyMode", true});
    base::CurrentLogSink()->Write(base::Level::Info, "в настройках то, чего на этой системе нет, — не действует",
                                  fields);
  }
  return s;
}

ipc::Settings SettingsStore::Get(const StateLock&) const {
  ipc::Settings s = record_;
  if (s.gameRoute.empty()) s.gameRoute = std::string(ipc::gameroute::kDirect);
  if (s.mobileMode != ipc::mobile::kOn && s.mobileMode != ipc::mobile::kOff) {
    s.mobileMode = std::string(ipc::mobile::kAuto);
  }
  return s;
}

tl::expected<ipc::Settings, ipc::ErrorInfo> SettingsStore::Set(const ipc::SettingsPatch& patch) {
  auto result = set(patch);
  if (result && touchesLists(patch)) core_.settingsListsChanged();
  return result;
}

tl::expected<ipc::Settings, ipc::ErrorInfo> SettingsStore::set(const ipc::SettingsPatch& in) {
  const Deps& d = core_.deps();
  std::lock_guard writers(settingsMu_);
  if (auto refused = LimitPatch(in, d.Limits)) return tl::unexpected(*refused);

  ipc::SettingsPatch patch = in;
  if (d.Limits.GamesByPackage) {
    if (patch.gameProcesses) {
      auto clean = cleanPackagesOf(*patch.gameProcesses, "игр");
      if (!clean) return tl::unexpected(ipc::ErrorInfo{"bad_params", clean.error().Message(), "", ""});
      patch.gameProcesses = std::move(*clean);
    }
    if (patch.bypassProcesses && !d.Limits.NoBypass) {
      auto clean = cleanPackagesOf(*patch.bypassProcesses, "приложений мимо VPN");
      if (!clean) return tl::unexpected(ipc::ErrorInfo{"bad_params", clean.error().Message(), "", ""});
      patch.bypassProcesses = std::move(*clean);
    }
  }

  ipc::Settings snapshot;
  tl::expected<ipc::Settings, ipc::ErrorInfo> applied;
  {
    StateLock lock(core_.mu_);
    snapshot = record_;
    applied = applyPatch(snapshot, patch, d.TUNSupported);
  }
  if (!applied) {
    ipc::ErrorInfo refusal = applied.error();
    if (d.Limits.GamesByPackage) {
      auto at = refusal.message.find("в «Программах мимо VPN»");
      if (at != std::string::npos) {
        refusal.message.replace(at, std::string_view("в «Программах мимо VPN»").size(), "в «Приложениях мимо VPN»");
      }
    }
    return tl::unexpected(std::move(refusal));
  }
  ipc::Settings next = std::move(*applied);

  if (auto saved = save(next); !saved) {
    base::LogError("настройки не сохранены", {{"err", saved.error().Message()}});
    return tl::unexpected(ipc::ErrorInfo{"internal", std::string(kSaveFailed), "", ""});
  }

  // The games channel's wanted flag follows before the new settings are seen.
  core_.games().SettingsWant(snapshot, next);

  ipc::Settings previous;
  bool killSwitch = false;
  bool mobileMode = false;
  {
    StateLock lock(core_.mu_);
    // A server chosen meanwhile (setLastProfile) wins over the snapshot's; it saves itself once we let go.
    if (!patch.lastProfileId) next.lastProfileId = record_.lastProfileId;
    killSwitch = record_.killSwitch != next.killSwitch;
    mobileMode = record_.mobileMode != next.mobileMode;
    previous = record_;
    record_ = next;
    core_.settingsStoredLocked(lock);
  }
  if (mobileMode) base::LogInfo("режим «Мобильного интернета»", {{"mode", next.mobileMode}});
  core_.settingsChanged(SettingsChange{previous, next, killSwitch, mobileMode, previous.gameServer != next.gameServer});

  StateLock lock(core_.mu_);
  return Get(lock);
}

void SettingsStore::SetLastProfile(const std::string& id) {
  {
    StateLock lock(core_.mu_);
    if (record_.lastProfileId == id) return;
    record_.lastProfileId = id;
  }
  Persist();
}

void SettingsStore::Persist() {
  std::lock_guard writers(settingsMu_);
  ipc::Settings copy;
  {
    StateLock lock(core_.mu_);
    copy = record_;
  }
  if (auto saved = save(copy); !saved) base::LogWarn("настройки не сохранены", {{"err", saved.error().Message()}});
}

base::Status SettingsStore::SetAutoUpdate(bool on) {
  std::lock_guard writers(settingsMu_);
  ipc::Settings copy;
  {
    StateLock lock(core_.mu_);
    record_.autoUpdate = on;
    copy = record_;
  }
  return save(copy);
}

base::Status SettingsStore::save(const ipc::Settings& s) {
  if (setAsideFirst_) {
    // The user's file could not be read at start; it must not be replaced by what we made without it.
    if (auto moved = setAside(path_); !moved) return base::Wrap("настройки не отложены", moved.error());
    base::LogWarn("нечитаемый файл настроек отложен", {{"file", setAsideName(path_)}});
    setAsideFirst_ = false;
  }
  return saveSettings(path_, s);
}

}  // namespace app
