// The session mark: written when a connection starts, refreshed while it runs, deleted when the user disconnects or
// the service stops cleanly; at start it decides whether a connection is restored.
#include "service/internal/app/session/mark.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/log.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/settings_rules.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

// In seconds, and the bound itself is refused: a mark 299 s old passes, one 300 s old does not.
// markRefusal takes the absolute gap, so a mark 300 s in the future, as after a clock change, is
// refused too.
constexpr int64_t kWindow = 300;
// Starts that never become healthy store 1, 2 and 3 in turn; the fourth start reads 3 and gives
// up.
constexpr int64_t kMaxAttempts = 3;
constexpr size_t kMarkMax = 64 * 1024;

// Cuts a string to 16 UTF-8 characters for the log. Characters are counted, not bytes, so 16
// Cyrillic letters keep all their 32 bytes.
std::string shortText(const std::string& s) {
  size_t n = 0, chars = 0;
  while (n < s.size() && chars < 16) {
    // The first byte is taken whatever it is, then its continuation bytes (10xxxxxx), so the cut
    // never falls inside a character.
    ++n;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
    ++chars;
  }
  return s.substr(0, n);
}

}  // namespace

// A missing file is a success with no value, while an unreadable or undecodable one is an error.
// pendingRestore relies on the difference: the first is silent, the second is logged and the mark
// removed.
base::Result<std::optional<SessionMark>> loadSessionMark(const std::string& path) {
  if (!files::Exists(path)) return std::optional<SessionMark>();
  auto text = files::ReadPlainFile(path, kMarkMax);
  if (!text) return base::Wrap("чтение метки сеанса", text.error());
  auto mark = json::Decode<SessionMark>(*text);
  if (!mark) return base::Wrap("разбор метки сеанса", mark.error());
  return std::optional<SessionMark>(std::move(*mark));
}

// The first failing check gives the reason, so a damaged mark is called damaged even when the user
// is also logged out.
std::string markRefusal(const SessionMark& mark, bool loggedIn, int64_t now) {
  if (mark.profileId.empty() || mark.attempts < 0) return "метка повреждена";
  if (!loggedIn) return "вход не выполнен";
  if (std::abs(now - mark.aliveAt) >= kWindow)
    return "метка устарела: служба не работала дольше, чем бывает при перезапуске";
  if (mark.attempts >= kMaxAttempts) return "попытки кончились: служба падает на самом подключении";
  return {};
}

std::string Sessions::markPath() const { return files::Join(core_.deps().DataDir, "session-mark.json"); }

// Wall-clock time, because the value is compared by a later process.
int64_t Sessions::unixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(core_.clock_.WallNow().time_since_epoch()).count();
}

// The caller holds markMu_ and has set mark_, which is dereferenced unchecked.
base::Status Sessions::writeMarkLocked() {
  auto encoded = json::Encode(*mark_);
  auto written = datadir::WriteFileAtomic(markPath(), encoded, 0600);
  if (!written) {
    // Clearing the time keeps touchMark from measuring its interval from an earlier successful
    // write.
    markWroteAt_ = {};
    base::LogWarn("метка сеанса не записана", {{"err", written.error()}});
    return written;
  }
  markWroteAt_ = core_.clock_.Now();
  return base::Ok();
}

// Needs markMu_. Memory and file go together: with mark_ null, a late touchMark returns early and
// cannot bring the file back.
void Sessions::removeMarkLocked() {
  mark_ = nullptr;
  markOwner_.reset();
  auto removed = files::RemoveFile(markPath());
  if (!removed && !removed.error().Is(base::errc::kNotFound)) {
    base::LogWarn("метка сеанса не удалена", {{"err", removed.error()}});
  }
}

void Sessions::removeMark() {
  std::lock_guard lock(markMu_);
  removeMarkLocked();
}

// Compares identity, not contents. Once touchMark has replaced the record, the old pointer no
// longer matches, even if the fields are equal.
bool Sessions::markIs(const std::shared_ptr<const SessionMark>& mark) {
  std::lock_guard lock(markMu_);
  return mark_ && mark_ == mark;
}

// Makes the session the mark's owner. A restore passes its mark and keeps the stored record, since
// a fresh one would reset attempts to 0 and the limit would never be reached.
void Sessions::markSession(const std::shared_ptr<Session>& s, const std::shared_ptr<const SessionMark>& mark) {
  std::lock_guard lock(markMu_);
  markOwner_ = s;
  if (mark) return;
  auto fresh = std::make_shared<SessionMark>();
  fresh->profileId = s->profileID;
  fresh->mode = s->mode;
  fresh->aliveAt = unixNow();
  mark_ = fresh;
  static_cast<void>(writeMarkLocked());
}

// Refreshes the mark from the session's present target and server. The state lock is released
// before markMu_ is taken, so the two are not nested here.
void Sessions::touchMark(const std::shared_ptr<Session>& s, bool healthy) {
  std::string target, server;
  {
    StateLock lock(core_.mu_);
    target = s->want;
    if (auto it = s->renames.find(target); it != s->renames.end()) target = it->second;
    // While not connected, server stays empty and the server recorded earlier is kept below.
    if (s->connected.load() && s->cur) {
      server = s->cur->prof.ID;
      if (auto it = s->renames.find(server); it != s->renames.end()) server = it->second;
    }
  }
  std::lock_guard lock(markMu_);
  // The session may have ended or been replaced since the state lock was released; the owner check
  // keeps an old session from overwriting a newer one's mark.
  if (!mark_ || markOwner_.lock() != s || s->Ended()) return;
  SessionMark next = *mark_;
  bool changed = false;
  if (healthy && next.attempts != 0) {
    next.attempts = 0;
    changed = true;
  }
  if (target != next.profileId) {
    next.profileId = target;
    changed = true;
  }
  if (!server.empty() && server != next.server) {
    next.server = server;
    changed = true;
  }
  // A change is written at once. An unchanged mark is rewritten only after MarkAliveEvery, which
  // keeps aliveAt recent enough for the kWindow test at the next start.
  if (!changed && core_.clock_.Now() - markWroteAt_ < core_.timing().MarkAliveEvery) return;
  next.aliveAt = unixNow();
  // The record is replaced, never changed in place: its identity is what a restore holds on to.
  mark_ = std::make_shared<SessionMark>(next);
  static_cast<void>(writeMarkLocked());
}

std::shared_ptr<const SessionMark> Sessions::pendingRestore(bool loggedIn, bool autoConnect) {
  // AtStart connects through its autoconnect branch in this case, so the mark is not consulted.
  if (loggedIn && autoConnect) return nullptr;
  auto loaded = loadSessionMark(markPath());
  if (loaded && !*loaded) return nullptr;
  std::string refusal;
  if (!loaded) {
    base::LogWarn("метка сеанса не прочитана", {{"err", loaded.error()}});
    refusal = "метка не прочитана";
  } else {
    refusal = markRefusal(**loaded, loggedIn, unixNow());
  }
  if (!refusal.empty()) {
    base::LogWarn("подключение после нештатной остановки не восстанавливается", {{"reason", refusal}});
    removeMark();
    return nullptr;
  }
  auto mark = std::make_shared<SessionMark>(**loaded);
  // The attempt is counted and written before connecting, so a crash during the connection itself
  // still counts. aliveAt stays as loaded.
  ++mark->attempts;
  {
    std::lock_guard lock(markMu_);
    mark_ = mark;
    if (!writeMarkLocked()) {
      // If the new count cannot be stored, the old file would let every start try again without
      // end, so it is removed. The restore under way still goes on with the mark in memory.
      auto removed = files::RemoveFile(markPath());
      if (!removed && !removed.error().Is(base::errc::kNotFound)) {
        base::LogWarn("метка сеанса не удалена", {{"err", removed.error()}});
      }
    }
  }
  logMark("подключение восстанавливается после нештатной остановки", *mark,
          {{"mode", mark->mode}, {"attempt", mark->attempts}});
  return mark;
}

void Sessions::logMark(std::string_view message, const SessionMark& mark, std::initializer_list<base::Field> extra) {
  std::vector<base::Field> fields{{"profile", shortText(mark.profileId)}};
  if (!mark.server.empty() && validProfileID(mark.server)) {
    // The server by its name while the subscription still lists it; the cache is read with the mark lock released.
    std::string server = shortText(mark.server);
    {
      StateLock lock(core_.mu_);
      if (CacheRef cache = core_.cache_->Current(lock)) {
        for (const auto* list : {&cache->Profiles, &cache->Mobile}) {
          auto it = std::find_if(list->begin(), list->end(), [&](const auto& p) { return p.ID == mark.server; });
          if (it == list->end()) continue;
          server = it->String();
          break;
        }
      }
    }
    fields.emplace_back("server", server);
  }
  fields.insert(fields.end(), extra);
  base::CurrentLogSink()->Write(base::Level::Info, message, fields);
}

// Runs as a background task. An empty result from Connect means it was not refused, and the mark
// then stays.
void Sessions::restoreSession(const std::shared_ptr<const SessionMark>& mark) {
  auto refused =
      Connect(ConnectRequest{.profileId = mark->profileId, .mode = mark->mode, .mark = mark, .noLiveSwitch = true});
  if (!refused) return;
  base::LogWarn("подключение не восстановлено", {{"code", refused->code}});
  // A refusal during shutdown may come from the shutdown itself, so the mark is left for the next
  // start.
  if (core_.ctx_.Ended()) return;
  std::lock_guard lock(markMu_);
  // Another connection may have put its own mark here meanwhile; only the one this restore began
  // with is removed.
  if (mark_ == mark) removeMarkLocked();
}

std::shared_ptr<const SessionMark> Sessions::restoreAfterUpdate(const AfterUpdate& vpn) {
  auto mark = std::make_shared<SessionMark>();
  // An empty profile would make markRefusal call the mark damaged at a later start.
  mark->profileId = vpn.profileId.empty() ? "auto" : vpn.profileId;
  mark->server = validProfileID(vpn.server) ? vpn.server : "";
  mark->mode = vpn.mode;
  mark->aliveAt = unixNow();
  {
    std::lock_guard lock(markMu_);
    mark_ = mark;
    static_cast<void>(writeMarkLocked());
  }
  logMark("подключение восстанавливается после обновления", *mark, {{"mode", mark->mode}});
  return mark;
}

// Copies the mark first, then reads the live state, each under its own lock. Live data wins for
// the server; the mark's profile wins over want, as touchMark has already applied renames to it.
AfterUpdate Sessions::VPNForUpdate() {
  std::string markProfile, markServer;
  {
    std::lock_guard lock(markMu_);
    if (mark_) {
      markProfile = mark_->profileId;
      markServer = mark_->server;
    }
  }
  AfterUpdate out;
  {
    StateLock lock(core_.mu_);
    if (const auto& s = core_.sess_) {
      out.on = true;
      out.profileId = markProfile.empty() ? s->want : markProfile;
      out.server = markServer;
      if (s->connected.load() && s->cur) {
        out.server = s->cur->prof.ID;
        if (auto it = s->renames.find(out.server); it != s->renames.end()) out.server = it->second;
      }
      out.mode = core_.conn_.mode;
      out.killSwitch = core_.settings_->Locked(lock).killSwitch;
    } else {
      // The games-only mode counts as on while its core carries a game through the bridge.
      out.on = out.gamesOnly = core_.gamesOnly().CarriesLocked(lock) && core_.gamesOnly().Busy();
    }
  }
  return out;
}

// Starts at most one connection: after an update job, from a pending mark, or by autoconnect, in
// that order. The update branch always returns, so an older mark is never weighed there.
void Sessions::AtStart(const AfterUpdate& after) {
  bool loggedIn = false, autoConnect = false;
  {
    StateLock lock(core_.mu_);
    loggedIn = core_.login_->LoggedIn(lock);
    autoConnect = core_.settings_->Locked(lock).autoConnect;
  }
  // The games-only mode waits while the start's own connection is pending.
  GamesOnly& gonly = core_.gamesOnly();
  if (after.fromJob) {
    if (after.on && !after.gamesOnly && loggedIn) {
      auto mark = restoreAfterUpdate(after);
      // The hold is set before the task is queued, leaving no gap for the games-only mode to start
      // in; the task lifts it once the attempt returns, refused or not.
      gonly.SetHold(true);
      core_.goSafe("restore", [this, mark, &gonly] {
        restoreSession(mark);
        gonly.SetHold(false);
      });
    } else {
      // Without this, a later ordinary start could restore a connection that was not to be resumed
      // after the update.
      removeMark();
    }
    return;
  }
  if (auto mark = pendingRestore(loggedIn, autoConnect)) {
    gonly.SetHold(true);
    core_.goSafe("restore", [this, mark, &gonly] {
      restoreSession(mark);
      gonly.SetHold(false);
    });
    return;
  }
  if (!loggedIn || !autoConnect) return;
  gonly.SetHold(true);
  core_.goSafe("autoconnect", [this, &gonly] {
    auto refused = Connect(ConnectRequest{.profileId = autoConnectID(), .noLiveSwitch = true, .onlyIfIdle = true});
    if (refused) base::LogWarn("автоподключение не началось", {{"code", refused->code}});
    gonly.SetHold(false);
  });
}

// Returns the last profile only if it is still usable: "own" needs a current record, any other ID
// must be in the cache and not be mobile. Everything else, including an empty ID or no cache,
// gives "auto".
std::string Sessions::autoConnectID() {
  // The record's file lock comes before the state lock.
  const bool own = core_.ownProxy().Current().has_value();
  StateLock lock(core_.mu_);
  const std::string last = core_.settings_->Locked(lock).lastProfileId;
  if (last == "own") return own ? "own" : "auto";
  CacheRef cache = core_.cache_->Current(lock);
  if (!last.empty() && cache) {
    for (const auto* list : {&cache->Profiles, &cache->Mobile}) {
      for (const auto& p : *list) {
        if (p.ID == last) return p.Mobile() ? "auto" : last;
      }
    }
  }
  return "auto";
}

}  // namespace app
