// The own proxy's record, its file and control methods, and the servers that may lend it their routes.
#include "service/internal/app/session/ownproxy.hpp"

#include <algorithm>
#include <cctype>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "core/xcfg/ownproxy.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/candidates.hpp"
#include "service/internal/app/session/hosts.hpp"
#include "service/internal/app/session/run.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/settings.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

// The size limit given to ReadFile for the record's file, 65536 bytes.
constexpr size_t kMaxFile = 64 * 1024;

ipc::ErrorInfo badParams(std::string message) { return ipc::ErrorInfo{"bad_params", std::move(message)}; }

// Only copies the fields; the callers run Normalize on the result before relying on it.
xcfg::OwnProxy proxyOf(const ipc::ProxyConfig& c, std::string user, std::string pass) {
  return xcfg::OwnProxy{c.type, c.host, static_cast<int>(c.port), std::move(user), std::move(pass)};
}

// The password is left out on purpose, since this decides whether the stored one may be used
// again. The first argument has to be normalized, as the stored record was built from normalized
// fields.
bool sameTarget(const xcfg::OwnProxy& a, const OwnRecord& b) {
  return a.Type == b.Type && a.Host == b.Host && a.Port == b.Port && a.User == b.User;
}

// The casts matter: std::tolower is undefined for a negative char.
bool isKG(std::string_view country) {
  return country.size() == 2 && std::tolower(static_cast<unsigned char>(country[0])) == 'k' &&
         std::tolower(static_cast<unsigned char>(country[1])) == 'g';
}

}  // namespace

// RouteChoices, RouteConfig and FollowRename all ask this, so a server that is offered is also
// accepted. The config is examined last, after the plain field checks.
bool routable(const CachedProfile& p) {
  return p.Source != "mobile" && !p.CDN && !p.Balancer && !isKG(p.Country) && !isTravel(p) &&
         xcfg::OwnProxyRoutable(p.Config.text()).has_value();
}

// Settles what an empty password beside a login means. The stored password is reused only if type,
// host, port and login are unchanged, so it is not sent to a different proxy: a new port alone
// means typing it again.
tl::expected<std::string, ipc::ErrorInfo> ownKeepPass(const std::string& user, const std::optional<OwnRecord>& stored,
                                                      const ipc::ProxyConfig& next) {
  const bool hasStored = stored && !stored->Pass.empty();
  if (hasStored) {
    auto kept = proxyOf(next, user, stored->Pass).Normalize();
    if (kept && sameTarget(*kept, *stored)) return stored->Pass;
  }
  // "x" stands for the missing password so that the other fields can be validated. A bad host is
  // thus reported before the missing password.
  if (auto checked = proxyOf(next, user, "x").Normalize(); !checked) {
    return tl::unexpected(badParams(checked.error().Message()));
  }
  if (hasStored) return tl::unexpected(badParams("Адрес, порт, тип или логин изменились — впишите пароль ещё раз."));
  return tl::unexpected(badParams("Впишите пароль — или оставьте пустым и логин."));
}

OwnProxy::OwnProxy(Service& core) : core_(core) {}

// Returns a copy, so the caller can use it without a lock. The first call reads the file.
std::optional<OwnRecord> OwnProxy::Current() {
  {
    std::lock_guard file(fileMu_);
    loadLocked();
  }
  StateLock lock(core_.mu_);
  return rec_;
}

// Callers hold fileMu_ and not mu_, which is taken here only to publish the record. Everywhere in
// this class fileMu_ comes before mu_; the reverse order could deadlock.
void OwnProxy::loadLocked() {
  if (loaded_) return;
  // Set before reading, so a failed read is not repeated on each call; rec_ then stays empty until
  // Set stores a new record.
  loaded_ = true;
  auto raw = files::ReadFile(datadir::Dir{core_.deps().DataDir, {}}.OwnProxy(), kMaxFile);
  if (!raw) {
    // A missing file just means that no proxy was set up, so it is not logged.
    if (!raw.error().Is(base::errc::kNotFound)) {
      base::LogWarn("свой прокси не прочитан", {{"err", maskErr(raw.error())}});
    }
    return;
  }
  auto plain = core_.deps().Unprotect(*raw);
  base::Result<OwnRecord> rec = plain ? json::Decode<OwnRecord>(*plain) : base::Fail(plain.error());
  // An error from Unprotect or from the JSON is carried along to here, so one test covers all
  // three ways the file can be unusable.
  base::Result<xcfg::OwnProxy> valid =
      rec ? xcfg::OwnProxy{rec->Type, rec->Host, static_cast<int>(rec->Port), rec->User, rec->Pass}.Normalize()
          : base::Fail(rec.error());
  if (!valid) {
    base::LogWarn("свой прокси не прочитан: файл повреждён или от другой учётной записи");
    return;
  }
  StateLock lock(core_.mu_);
  rec_ = std::move(*rec);
}

// The password itself is not returned, only whether there is one. The route choices are filled in
// even without a stored proxy, so that they can be offered for a new one.
ipc::ProxyInfo OwnProxy::Get() {
  ipc::ProxyInfo info;
  info.routeChoices = RouteChoices();
  auto rec = Current();
  if (!rec) return info;
  info.configured = true;
  info.type = rec->Type;
  info.host = rec->Host;
  info.port = rec->Port;
  info.user = rec->User;
  info.hasPassword = !rec->Pass.empty();
  info.routes = rec->routes();
  info.routesProfileId = rec->RoutesProfileID;
  return info;
}

// Turns the user's parameters into a full record or an error and changes no state. RouteConfig
// takes mu_, so call this without holding it.
tl::expected<OwnRecord, ipc::ErrorInfo> OwnProxy::FromParams(const std::optional<OwnRecord>& stored,
                                                             const ipc::ProxyConfig& cfg) {
  std::string user(text::TrimSpace(cfg.user));
  std::string pass = cfg.password;
  // Without a login a password has no use and is dropped, even if one was sent.
  if (user.empty()) {
    pass.clear();
  } else if (pass.empty()) {
    auto kept = ownKeepPass(user, stored, cfg);
    if (!kept) return tl::unexpected(kept.error());
    pass = std::move(*kept);
  }
  auto proxy = proxyOf(cfg, user, pass).Normalize();
  if (!proxy) return tl::unexpected(badParams(proxy.error().Message()));
  OwnRecord rec{
      .V = 1, .Type = proxy->Type, .Host = proxy->Host, .Port = proxy->Port, .User = proxy->User, .Pass = proxy->Pass};

  // An empty value is stored as "none".
  if (cfg.routes.empty() || cfg.routes == "none") {
    rec.Routes = "none";
  } else if (cfg.routes == "server") {
    std::string id(text::TrimSpace(cfg.routesProfileId));
    // Looks in the current list, so an ID that has since left it, or that no longer qualifies, is
    // refused here.
    auto lender = RouteConfig(id);
    if (!lender) {
      return tl::unexpected(
          badParams("Этого сервера нет в списке для маршрутов — выберите другой или «Не использовать»."));
    }
    // A trial build whose result is thrown away: a server that cannot be combined with this proxy
    // is refused now rather than at connect time.
    if (auto built = xcfg::OwnProxyHost(*proxy, *lender); !built) {
      return tl::unexpected(badParams(built.error().Message()));
    }
    rec.Routes = "server";
    rec.RoutesProfileID = std::move(id);
  } else {
    return tl::unexpected(badParams("Маршруты — «none» или «server»."));
  }
  return rec;
}

tl::expected<ipc::ProxyInfo, ipc::ErrorInfo> OwnProxy::Set(const ipc::ProxyConfig& cfg) {
  OwnRecord rec;
  {
    // Held from reading the old record to publishing the new one, so another Set, a Forget or a
    // FollowRename cannot slip in between.
    std::lock_guard file(fileMu_);
    loadLocked();
    std::optional<OwnRecord> stored;
    {
      StateLock lock(core_.mu_);
      stored = rec_;
    }
    auto next = FromParams(stored, cfg);
    if (!next) return tl::unexpected(next.error());
    rec = std::move(*next);
    // The file is written before rec_ changes, so after a failed save the old record stays in
    // force.
    auto saved = SaveProtected(core_, datadir::Dir{core_.deps().DataDir, {}}.OwnProxy(), json::Encode(rec));
    if (!saved) {
      base::LogError("свой прокси не сохранён", {{"err", maskErr(saved.error())}});
      return tl::unexpected(InternalError());
    }
    StateLock lock(core_.mu_);
    rec_ = rec;
  }
  base::LogInfo("свой прокси сохранён", {{"type", rec.Type}, {"auth", !rec.User.empty()}, {"routes", rec.routes()}});
  // Runs after the block because Get takes fileMu_ again through Current.
  changed();
  return Get();
}

// A running own-proxy session restarts with the new record.
void OwnProxy::changed() {
  StateLock lock(core_.mu_);
  const auto& s = core_.sess_;
  if (!s || s->profileID != "own") return;
  // The flag is set before the kick, so it is already in place when the session reacts.
  s->restartNow.store(true);
  s->Kick(KickReason::kRestart);
}

// Disconnects the session that uses the record before removing it, and does so after mu_ is
// released.
std::optional<ipc::ErrorInfo> OwnProxy::Delete() {
  bool ownRunning = false;
  {
    StateLock lock(core_.mu_);
    ownRunning = core_.sess_ && core_.sess_->profileID == "own";
  }
  if (ownRunning) core_.sessions().Disconnect();
  if (!Forget()) return InternalError();
  return std::nullopt;
}

// Drops the record from memory first and then removes the file. The remembered addresses go too,
// so a proxy added later does not inherit them.
base::Status OwnProxy::Forget() {
  std::lock_guard file(fileMu_);
  bool existed = false, lastCleared = false;
  {
    StateLock lock(core_.mu_);
    existed = rec_.has_value();
    rec_.reset();
    // Marks the file as read, so a later Current does not bring the record back from it.
    loaded_ = true;
    ips_.clear();
    good_.clear();
    auto& settings = core_.settings_->Locked(lock);
    if (settings.lastProfileId == "own") {
      settings.lastProfileId.clear();
      lastCleared = true;
    }
  }
  if (lastCleared) core_.settings_->Persist();
  // A file that is already gone counts as removed.
  if (auto removed = files::RemoveFile(datadir::Dir{core_.deps().DataDir, {}}.OwnProxy());
      !removed && !removed.error().Is(base::errc::kNotFound)) {
    base::LogError("свой прокси не удалён", {{"err", maskErr(removed.error())}});
    return removed;
  }
  if (existed) base::LogInfo("свой прокси удалён");
  return base::Ok();
}

// The lock covers only taking the reference to the list; the configs are examined after it is
// released.
std::vector<std::string> OwnProxy::RouteChoices() {
  CacheRef cache;
  {
    StateLock lock(core_.mu_);
    cache = core_.cache_->Current(lock);
  }
  std::vector<std::string> out;
  if (!cache) return out;
  for (const auto& p : cache->Profiles) {
    if (routable(p)) out.push_back(p.ID);
  }
  return out;
}

// Gives nothing for an empty ID, for a missing list, and for a server that is absent or does not
// qualify.
std::optional<std::string> OwnProxy::RouteConfig(const std::string& id) {
  if (id.empty()) return std::nullopt;
  CacheRef cache;
  {
    StateLock lock(core_.mu_);
    cache = core_.cache_->Current(lock);
  }
  if (!cache) return std::nullopt;
  for (const auto& p : cache->Profiles) {
    if (p.ID == id && routable(p)) return p.Config.text();
  }
  return std::nullopt;
}

// Moves the record to the server's new ID. It restarts no session; the new ID is there for the
// next core start.
void OwnProxy::FollowRename(const SubCache* before, const SubCache* after) {
  if (!before || !after) return;
  std::lock_guard file(fileMu_);
  loadLocked();
  OwnRecord rec;
  {
    StateLock lock(core_.mu_);
    if (!rec_ || rec_->routes() != "server") return;
    rec = *rec_;
  }
  auto in = [&](const SubCache* c) -> const CachedProfile* {
    for (const auto& p : c->Profiles) {
      if (p.ID == rec.RoutesProfileID) return &p;
    }
    return nullptr;
  };
  const CachedProfile* was = in(before);
  // Acts only if the old list had the ID and the new one lacks it, as when "a" is replaced by "b".
  if (in(after) || !was) return;
  auto renamed = RenamedProfile(after, *was);
  // If no successor is found, or it cannot lend its routes, the old ID stays in the record.
  if (!renamed || !routable(*renamed)) return;
  rec.RoutesProfileID = renamed->ID;
  // Unlike in Set, a failed save is only logged: the record in memory still follows the server.
  if (auto saved = SaveProtected(core_, datadir::Dir{core_.deps().DataDir, {}}.OwnProxy(), json::Encode(rec)); !saved) {
    base::LogWarn("свой прокси не сохранён", {{"err", maskErr(saved.error())}});
  }
  {
    StateLock lock(core_.mu_);
    rec_ = rec;
  }
  base::LogInfo("сервер маршрутов своего прокси переименован в подписке — маршруты берём у него же");
}

}  // namespace app
