// The check side of the client updater: the loop of Run, one check with its download, the pick inside the rollout,
// and the texts that explain a failed check.
#include "service/internal/clientup/updater.hpp"

#include <set>

#include "doctor/mask/mask.hpp"
#include "doctor/updcore/util.hpp"
#include "net/dns/client.hpp"
#include "os/files/files.hpp"

namespace clientup {
namespace {

using doctor::updcore::ClientEntry;
using doctor::updcore::ClientManifest;
using doctor::updcore::FileRef;
using doctor::updcore::MirrorResult;

bool anyStage(const std::vector<MirrorResult>& results, std::initializer_list<std::string_view> stages) {
  for (const MirrorResult& r : results) {
    for (std::string_view s : stages) {
      if (r.Stage == s) return true;
    }
  }
  return false;
}

FileRef refOf(const ClientEntry& e) {
  return FileRef{.Key = e.version, .Sha256 = e.sha256, .Size = e.size, .Path = e.path};
}

std::string masked(const base::Error& e) { return doctor::mask::MaskLog(e.Message()); }

}  // namespace

std::string resultsText(const std::vector<MirrorResult>& results) {
  std::string out;
  for (const MirrorResult& r : results) {
    if (!out.empty()) out += "; ";
    out += r.Host + " (" + r.Path + "): " + r.Stage;
  }
  return out;
}

std::string checkFailedText(const std::vector<MirrorResult>& results) {
  if (anyStage(results, {"clock"})) return "На компьютере, похоже, сбиты часы, поэтому сайт обновлений не открывается.";
  if (anyStage(results, {"cert"})) {
    return "Защищённое соединение с сайтом обновлений подменяется: так бывает с антивирусом или прокси.";
  }
  if (anyStage(results, {"sig", "bad"})) return "Сайт обновлений ответил не тем, чем нужно. Попробуем ещё раз позже.";
  if (anyStage(results, {"expired", "stale"})) return "Список версий на сайте устарел. Попробуем ещё раз позже.";
  return "Не удалось связаться с сайтом обновлений. Попробуем ещё раз позже.";
}

std::vector<doctor::updcore::Path> Updater::paths() {
  Env e = environment();
  if (e.Paths) {
    auto list = e.Paths();
    if (!list.empty()) return list;
  }
  return {{.Name = "direct", .Dial = dns::SystemIPv4Dial(t_.tlsTimeout)}};
}

std::pair<int, int64_t> Updater::attemptsOf(const std::string& version) {
  auto state = st_.State();
  auto it = state.failed.find(version);
  if (it == state.failed.end()) return {0, 0};
  return {it->second.count, it->second.at};
}

std::optional<ClientEntry> Updater::pick(const ClientManifest& m) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = cs_.installId;
  }
  auto candidates = m.Candidates(version_, id);
  if (candidates.empty()) return std::nullopt;
  for (const ClientEntry& c : candidates) {
    if (attemptsOf(c.version).first < 2) return c;
  }
  return candidates.front();
}

void Updater::markReady(const ClientEntry& e) {
  int count = attemptsOf(e.version).first;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    int64_t now = unixNow();
    if (cs_.readyVersion != e.version) {
      cs_.readyVersion = e.version;
      cs_.readySince = now;
      changed = true;
    }
    if (now < cs_.readySince) {
      cs_.readySince = now;
      changed = true;
    }
    ready_ = e;
    attempts_ = count;
    if (state_ != "installing") {
      state_ = "ready";
      errText_.clear();
    }
  }
  if (changed) saveClientState();
}

void Updater::clearReady() {
  bool had = false;
  {
    std::lock_guard lock(mu_);
    had = !cs_.readyVersion.empty();
    cs_.readyVersion.clear();
    cs_.readySince = 0;
    ready_.reset();
    attempts_ = 0;
  }
  if (had) saveClientState();
}

void Updater::prune(const std::string& keep) {
  if (sys_->RunnerAlive()) return;
  if (auto entries = files::List(dir_)) {
    for (const files::Entry& e : *entries) {
      if (doctor::updcore::IsInstallerName(e.name) && e.name != keep) {
        static_cast<void>(files::RemoveFile(files::Join(dir_, e.name)));
      }
    }
  }
  st_.CleanTmp();
}

void Updater::fromDisk() {
  auto usable = [&]() -> std::optional<ClientManifest> {
    if (!st_.Check()) return std::nullopt;
    auto m = st_.Manifest();
    if (!m || m->Expired(now_())) return std::nullopt;
    return std::move(*m);
  }();
  if (usable) {
    loadClientState();
    if (auto c = pick(*usable); c && st_.OnDisk(refOf(*c))) {
      markReady(*c);
      prune(c->path);
      return;
    }
  }
  prune("");
}

void Updater::restoreAfterFail(bool hadReady, const std::string& text) {
  if (hadReady) {
    setState("ready", "");
  } else if (!text.empty()) {
    setState("error", text);
  } else {
    setState("idle", "");
  }
}

bool Updater::unlessInstalling(const std::function<void()>& change) {
  std::lock_guard apply(applyMu_);
  if (stateWord() == "installing") return false;
  change();
  return true;
}

bool Updater::refresh(const base::Context& loopCtx) {
  if (stateWord() == "installing") return true;
  base::Context ctx = loopCtx.WithCancel();
  base::Signal over;
  tasks_.Go("client-update-quiet", [this, ctx, over] {
    while (!over.Fired() && !ctx.Ended()) {
      if (isQuiet()) {
        ctx.Cancel();
        return;
      }
      static_cast<void>(doctor::updcore::SleepCtx(ctx, 1s));
    }
  });
  struct EndWatch {
    base::Signal& s;
    base::Context& c;
    ~EndWatch() {
      s.Fire();
      c.Cancel();
    }
  } endWatch{over, ctx};

  bool fromReady = false;
  {
    std::lock_guard lock(mu_);
    fromReady = state_ == "ready" && ready_.has_value();
  }
  if (!fromReady) setState("checking", "");

  if (auto ensured = st_.Ensure(); !ensured) {
    log(base::Level::Warn, "папка обновления не прошла проверку", {{"err", masked(ensured.error())}});
    setState("error", "Папка обновлений не прошла проверку прав. Переустановите Orvanta VPN.");
    return false;
  }
  loadClientState();
  st_.DownloadBase = t_.downloadBase;
  st_.DownloadMax = t_.downloadMax;
  auto read = st_.ReadState();
  if (!read.error) {
    log(base::Level::Warn, "состояние обновления не прочитано, попробуем позже", {{"err", masked(read.error.error())}});
    restoreAfterFail(fromReady, "");
    return false;
  }
  auto seen = st_.SeenManifest(read.state.seq);

  std::vector<std::string> mirrors = mirrors_;
  if (auto saved = st_.Manifest()) {
    for (const std::string& m : saved->mirrors) {
      if (std::find(mirrors.begin(), mirrors.end(), m) == mirrors.end()) mirrors.push_back(m);
    }
  }
  auto ways = paths();

  doctor::updcore::Fetcher<ClientManifest> f;
  f.Keys = keys_;
  f.RootCAs = rootCAs_;
  f.Now = now_;
  f.UserAgent = "kvelo-svc";
  f.TLSTimeout = t_.tlsTimeout;
  f.HeaderTimeout = t_.headerTimeout;
  f.MirrorStagger = t_.mirrorStagger;
  f.ManifestGrace = t_.manifestGrace;
  f.Drain = t_.drain;
  f.Parse = doctor::updcore::ParseClientManifest;
  f.Install = [this](const FileRef& ref, const doctor::updcore::Reader& r) { return st_.Install(ref, r); };

  auto race = f.Manifests(ctx.WithTimeout(t_.manifest), mirrors, seen.seq, true, ways, seen.raw);
  if (!race.best && ctx.Ended()) {
    // A long test began, or the service stops: the mirrors were not asked to the end, so nothing is wrong with them.
    log(base::Level::Info, "сверка обновлений прервана", {{"why", resultsText(race.results)}});
    restoreAfterFail(fromReady, "");
    return false;
  }
  if (!race.best) {
    std::set<std::string> notFound;
    for (const MirrorResult& r : race.results) {
      if (r.Stage == "notfound") notFound.insert(r.Host);
    }
    bool allMissing = !race.results.empty() && !anyStage(race.results, {"bad", "sig", "stale", "expired"});
    for (const MirrorResult& r : race.results) allMissing = allMissing && notFound.contains(r.Host);
    if (allMissing) {
      log(base::Level::Info, "на сайтах обновлений файла нет", {{"why", resultsText(race.results)}});
      {
        std::lock_guard lock(mu_);
        checked_ = unixNow();
      }
      restoreAfterFail(fromReady, "");
      return true;
    }
    log(base::Level::Warn, "сверка обновлений не удалась", {{"why", resultsText(race.results)}});
    restoreAfterFail(fromReady, checkFailedText(race.results));
    return false;
  }

  const auto& got = *race.best;
  if (auto saved = st_.SaveManifest(got.Raw, got.Sig, got.m); !saved) {
    log(base::Level::Warn, "манифест клиента не сохранён", {{"err", masked(saved.error())}});
    restoreAfterFail(fromReady, "Не удалось записать файл обновления на диск.");
    return false;
  }
  {
    std::lock_guard lock(mu_);
    checked_ = unixNow();
  }

  // An installation may have begun while the mirrors were asked: from then on the check changes nothing of what it
  // holds, neither the ready version nor the installer that its job names.
  auto candidate = pick(got.m);
  if (!candidate) {
    unlessInstalling([&] {
      clearReady();
      prune("");
      setState("idle", "");
    });
    return true;
  }
  FileRef ref = refOf(*candidate);
  if (st_.OnDisk(ref)) {
    if (unlessInstalling([&] {
          markReady(*candidate);
          prune(candidate->path);
        }))
      publish();
    return true;
  }
  const bool failedTwice = attemptsOf(candidate->version).first >= 2;
  auto state = st_.State();
  auto d = state.downloads.find(ref.DownloadKey());
  const bool backingOff = d != state.downloads.end() && d->second.until > unixNow();
  bool begun = !unlessInstalling([&] {
    clearReady();
    if (failedTwice) {
      setState("error", "Версия " + candidate->version + " не установилась. Дождитесь следующей.");
    } else if (backingOff) {
      setState("idle", "");
    } else {
      {
        std::lock_guard lock(mu_);
        waiting_ = candidate;
      }
      setState("downloading", "");
      prune("");
    }
  });
  if (begun || failedTwice || backingOff) return true;

  std::vector<FileRef> wanted;
  for (const ClientEntry& e : got.m.entries) wanted.push_back(refOf(e));
  auto fetched = f.File(ctx.WithTimeout(t_.file), got, mirrors, ref, ways);
  {
    std::lock_guard lock(mu_);
    waiting_.reset();
  }
  if (fetched.ok) {
    log(base::Level::Info, "скачана новая версия клиента", {{"version", candidate->version}});
    st_.ClearDownload(ref);
    if (unlessInstalling([&] {
          markReady(*candidate);
          prune(candidate->path);
        }))
      publish();
    return true;
  }
  for (const MirrorResult& r : fetched.results) {
    if (r.Stage == "hash" || r.Stage == "size" || r.Stage == "disk") {
      st_.MarkDownload(ref, wanted, r.Stage);
      break;
    }
  }
  log(base::Level::Warn, "установщик не скачался",
      {{"version", candidate->version}, {"why", resultsText(fetched.results)}});
  if (ctx.Ended()) {
    setState("idle", "");
  } else {
    setState("error", "Новая версия не скачалась. Попробуем ещё раз позже.");
  }
  return false;
}

void Updater::Run(const base::Context& ctx) {
  if (!supported_) return;
  bool wasWatching = false;
  {
    std::lock_guard lock(mu_);
    wasWatching = watching_;
    runCtx_ = ctx;
    started_ = now_();
  }

  if (auto job = takeRepair()) {
    if (!doctor::updcore::SleepCtx(ctx, t_.repairDelay)) return;
    if (launchRepair(*job)) {
      publish();
      watchRunner(ctx, t_.spawnGrace);
    }
  } else if (wasWatching) {
    watchRunner(ctx, base::Duration::zero());
  } else if (sys_->RunnerAlive()) {
    afterRunner(ctx);
  }
  returnLostWindows(ctx);
  fromDisk();
  publish();

  base::TaskGroup loops;
  loops.Go("client-update-auto", [this, ctx] { autoLoop(ctx); });

  base::Duration wait = doctor::updcore::Jitter(t_.startMin, t_.startMax);
  auto retry = [&] { return doctor::updcore::Jitter(t_.failRetry * 3 / 4, t_.failRetry * 5 / 4); };
  for (;;) {
    auto timer = ctx.WithTimeout(wait);
    bool kicked = kick_.TryTake();
    if (!kicked) {
      base::Select(base::On(timer.Done(), [] { return 0; }), base::On(kick_, [] { return 1; }));
    }
    if (ctx.Ended()) break;
    if (isQuiet()) {
      {
        std::lock_guard lock(mu_);
        if (state_ == "checking") state_ = "idle";
      }
      publish();
      wait = retry();
      continue;
    }
    bool ok = refresh(ctx);
    if (ctx.Ended()) break;
    wait = ok ? doctor::updcore::Jitter(t_.everyMin, t_.everyMax) : retry();
  }
  loops.Wait();
  Drain();
}

}  // namespace clientup
