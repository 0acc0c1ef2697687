// The doctor host: update attempts, the build choice, the background loop, and runs, repairs and undo with their
// fallback to the installed doctor and the rows they add to reports.
#include "doctor/update/host.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/directdial/directdial.hpp"
#include "doctor/longreport/longreport.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/updcore/util.hpp"

namespace doctor::update {
namespace {

constexpr std::string_view kAgent = "kvelo-doctor";

// Whole seconds are the unit of the times kept in the saved state, lastOk and a download's until,
// so comparisons with them go through here.
int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Error texts can hold paths from the user's machine, so they are masked before they reach the
// log.
std::string masked(const base::Error& e) { return mask::MaskLog(e.Message()); }

bool hasOffer(const ipc::Report& r, std::string_view action) {
  return std::any_of(r.findings.begin(), r.findings.end(),
                     [&](const ipc::Finding& f) { return f.fix && f.fix->action == action; });
}

bool hasStage(const std::vector<updcore::MirrorResult>& results, std::string_view stage) {
  return std::any_of(results.begin(), results.end(), [&](const updcore::MirrorResult& m) { return m.Stage == stage; });
}

// Every host among the results answered "notfound" on at least one path.
bool allNotFound(const std::vector<updcore::MirrorResult>& results) {
  // Without this an empty list would count as "all not found", since two empty sets are equal.
  if (results.empty()) return false;
  std::set<std::string> hosts, missing;
  for (const auto& m : results) {
    hosts.insert(m.Host);
    if (m.Stage == "notfound") missing.insert(m.Host);
  }
  // The second set is a part of the first, so equality means that no host is left over. If A says
  // "notfound" directly and "tcp" through the tunnel, and B says "notfound", the answer is true;
  // if B says only "tcp", it is false.
  return hosts == missing;
}

// The doctor's titles of the two repairs that the update finding may offer without the report's own offer.
std::string fixTitle(std::string_view action) {
  if (action == "time.sync") return "Синхронизировать часы";
  if (action == "hosts.restore") return "Убрать лишние записи из hosts";
  return std::string(action);
}

}  // namespace

// Builds the host in an order that matters: the store at the end takes the folder, keys and log,
// so these have to be in place first. A built-in key list that does not parse ends the process,
// with the text on stderr, because the host has no log yet.
std::shared_ptr<Host> Host::New(Config c) {
  auto keys = updcore::ParseKeys(c.keys);
  if (!keys) {
    std::fputs("update: вшитый открытый ключ не разобран\n", stderr);
    std::abort();
  }
  std::shared_ptr<Host> h(new Host());
  h->builtin_ = std::move(c.builtin);
  h->log_ = std::move(c.log);
  h->keys_ = std::move(*keys);
  for (auto& m : c.mirrors)
    if (!m.empty()) h->mirrors_.push_back(std::move(m));
  h->version_ = std::move(c.version);
  h->dir_ = c.dir;
  // Made absolute once, so a later change of the working directory does not move the update
  // folder. An empty folder stays empty and switches updating off throughout the class.
  if (!h->dir_.empty())
    if (auto abs = files::Absolute(h->dir_)) h->dir_ = *abs;
  // The store gets a plain pointer to its owner: a shared one would make the two hold each other
  // and never be freed. The clock is looked up at each call, so a clock replaced later is used
  // too.
  h->st_ = std::make_unique<store>(
      h->dir_, h->keys_, [raw = h.get()] { return raw->now(); }, h->log_);
  return h;
}

void Host::warn(std::string_view message, std::initializer_list<base::Field> fields) const {
  if (!log_) return;
  std::vector<base::Field> list(fields);
  log_->Write(base::Level::Warn, message, list);
}

void Host::info(std::string_view message, std::initializer_list<base::Field> fields) const {
  if (!log_) return;
  std::vector<base::Field> list(fields);
  log_->Write(base::Level::Info, message, list);
}

void Host::SetPaths(std::function<std::vector<updcore::Path>()> paths) {
  std::lock_guard lock(mu_);
  paths_ = std::move(paths);
}

// The hook is kept for downloaded children, which get it from procFor, and handed on to the
// installed doctor when that runs as a Process. Another kind of built-in doctor is left without
// it.
void Host::SetOnChild(std::function<void(const std::string&)> hook) {
  {
    std::lock_guard lock(mu_);
    onChild_ = hook;
  }
  if (auto p = std::dynamic_pointer_cast<Process>(builtin_)) p->OnChild = std::move(hook);
}

std::vector<updcore::Path> Host::pathsNow() {
  // The function is copied under the lock and called outside it, so it may take locks of its own
  // or call back into the host without a deadlock.
  std::function<std::vector<updcore::Path>()> paths;
  {
    std::lock_guard lock(mu_);
    paths = paths_;
  }
  if (paths) {
    auto list = paths();
    // An empty list is treated like a missing function: both fall through to the single direct
    // path, so an attempt has at least one way out.
    if (!list.empty()) return list;
  }
  auto plain = std::make_shared<directdial::Dialer>(directdial::Dialer::Options{});
  // The lambda shares ownership of the dialer, which keeps it alive for as long as a fetch holds
  // this path.
  net::DialFunc dial = [plain](const base::Context& c, std::string_view network, std::string_view address) {
    return plain->DialContext(c, network, address);
  };
  return {updcore::Path{"direct", std::move(dial)}};
}

// Stores the outcome and drops the cancel hook in one locked step. refresh calls it while it still
// holds its turn, so it cannot wipe the hook of the next attempt.
void Host::remember(const Attempt& a) {
  std::lock_guard lock(mu_);
  last_ = a;
  cancelFlight_ = nullptr;
}

void Host::clearFlight() {
  std::lock_guard lock(mu_);
  cancelFlight_ = nullptr;
}

// Cancels the attempt under way, if there is one, so that a run does not have to wait for its turn
// behind a background download. The hook is called outside the lock.
void Host::stopRefresh() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancelFlight_;
  }
  if (cancel) cancel();
}

// Failures at a host that the hosts file names, reached past the tunnel, are the hosts file's doing.
void Host::markHosts(std::vector<updcore::MirrorResult>& results) const {
  // Only these stages may be rewritten to "hosts". A "notfound", "hash" or "disk" shows that the
  // trouble lies elsewhere and stays as it is. updateFinding later turns "hosts" into the offer to
  // clean the hosts file.
  static const std::set<std::string, std::less<>> network = {"dns", "tcp", "tls", "cert", "http", "clock", "timeout"};
  for (auto& r : results) {
    if (r.Path == "tunnel" || !network.contains(r.Stage)) continue;
    if (updcore::HostsHas(hostsFile, r.Host)) r.Stage = "hosts";
  }
}

// One attempt: get the turn, check the folder, race the mirrors for a manifest, save it, then
// download at most one build. Failures are not thrown or returned as errors but recorded in the
// Attempt, which annotate turns into a report row. With force false it gives way to a running
// check.
Attempt Host::refresh(const base::Context& ctx, budget b, bool force) {
  Attempt a{.At = now()};
  if (!supported || dir_.empty()) return a;

  // The turn, waited for at most the manifest budget; an attempt that never got it is not remembered.
  auto wait = ctx.WithTimeout(b.manifest);
  // The queue serves as a lock with a time limit: whoever gets a value in has the turn, and
  // giveBack takes it out again on every way out of the function.
  bool turn = sem_.Push(wait, true);
  wait.Cancel();
  if (!turn) {
    a.Interrupted = true;
    return a;
  }
  struct giveBack {
    base::Queue<bool> sem;
    ~giveBack() { sem.TryPop(); }
  } held{sem_};
  auto flight = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    cancelFlight_ = [flight] { flight.Cancel(); };
  }
  // Declared after the turn's guard and so destroyed before it: the flight is cancelled first, and
  // only then may the next attempt begin.
  struct endFlight {
    base::Context c;
    ~endFlight() { c.Cancel(); }
  } ending{flight};

  // A check may have started while this attempt waited. Run raises the count before it calls
  // stopRefresh, and here the cancel hook is set before the count is read, so whichever comes
  // first, a background attempt is either cancelled or gives up here. It is not remembered, and
  // the last real outcome stays.
  if (!force && running_.load() > 0) {
    clearFlight();
    a.Interrupted = true;
    return a;
  }
  auto& core = st_->core();
  if (auto made = core.Ensure(); !made) {
    warn("папка обновлений «Zuzeroа» не прошла проверку", {{"err", masked(made.error())}});
    a.DirErr = true;
    remember(a);
    return a;
  }
  core.DownloadBase = t.downloadBase;
  core.DownloadMax = t.downloadMax;
  // The error field holds a status, so a false value is the failure. The attempt stops with Tried
  // still false, and annotate then adds no row to the report.
  if (auto read = core.ReadState(); !read.error) {
    warn("состояние обновлений «Zuzeroа» не прочитано, попробуем позже", {{"err", masked(read.error.error())}});
    a.Interrupted = true;
    remember(a);
    return a;
  }

  // From here on the attempt counts as made, and its result shows up in the report.
  a.Tried = true;
  auto seen = core.SeenManifest(core.StoreFiles::Seen());
  // The configured mirrors come first and those of the saved manifest are added without repeats:
  // {A, B} and {B, C} give {A, B, C}. A manifest can add mirrors but not push out the configured
  // ones.
  std::vector<std::string> bases = mirrors_;
  if (auto saved = core.Manifest()) {
    for (const auto& m : saved->mirrors)
      if (std::find(bases.begin(), bases.end(), m) == bases.end()) bases.push_back(m);
  }
  auto paths = pathsNow();
  updcore::Fetcher<Manifest> f;
  f.Keys = keys_;
  f.RootCAs = rootCAs;
  f.Now = now;
  f.UserAgent = std::string(kAgent);
  f.TLSTimeout = t.tlsTimeout;
  f.HeaderTimeout = t.headerTimeout;
  f.MirrorStagger = t.mirrorStagger;
  f.ManifestGrace = t.manifestGrace;
  f.Drain = t.drain;
  f.Parse = ParseManifest;
  // Holds the store's core by reference, which is fine because the fetcher is a local and the
  // store belongs to the host.
  f.Install = [&core](const updcore::FileRef& ref, const updcore::Reader& r) { return core.Install(ref, r); };

  auto raceCtx = flight.WithTimeout(b.manifest);
  auto race = f.Manifests(raceCtx, bases, seen.seq, b.all, paths, seen.raw);
  // Has to be read before the Cancel below, which ends the context itself. True means that the
  // manifest budget ran out while the attempt as a whole was still wanted, as opposed to a cancel
  // from outside.
  bool raceOut = raceCtx.Ended() && !flight.Ended();
  raceCtx.Cancel();
  // Done before the results are copied, so that the attempt carries the corrected stages.
  markHosts(race.results);
  a.Mirrors = race.results;

  if (!race.best || !race.best->Have) {
    // Running out of time or being stopped says little about the mirrors, so it is marked apart
    // from a plain failure. annotate is milder on it if updates worked recently.
    if (flight.Ended() || raceOut) a.Interrupted = true;
    remember(a);
    return a;
  }
  const auto& got = *race.best;
  // Saved before any download, because candidate() reads the manifest from disk: a build fetched
  // under an unsaved manifest could not be chosen.
  if (auto stored = core.SaveManifest(got.Raw, got.Sig, got.m); !stored) {
    std::string why = masked(stored.error());
    warn("манифест «Zuzeroа» не сохранён", {{"err", why}});
    a.Interrupted = true;
    remember(a);
    return a;
  }
  a.ManifestOK = true;
  st_->prune(got.m, proto_, builtinBuild_);
  tryDownload(flight, b, f, got, bases, paths, a);
  if (a.healthy()) {
    // Read again instead of using the earlier copy, since tryDownload may have changed the saved
    // download records and writing an old copy would undo that. If the save fails, lastOk merely
    // stays older and freshOK turns false sooner.
    auto read = core.ReadState();
    if (read.error) {
      read.state.lastOk = unixSeconds(now());
      static_cast<void>(core.SaveState(read.state));
    }
  }
  remember(a);
  return a;
}

// Walks the usable builds newest first and downloads at most one.
void Host::tryDownload(const base::Context& ctx, budget b, const updcore::Fetcher<Manifest>& f,
                       const updcore::Fetcher<Manifest>::Got& got, const std::vector<std::string>& bases,
                       const std::vector<updcore::Path>& paths, Attempt& a) {
  auto state = st_->core().State();
  int64_t firstPaused = 0;
  for (const auto& e : got.m.usable(proto_, builtinBuild_)) {
    // Builds that failed recently are passed over without becoming Wanted, so the walk goes on to
    // an older one.
    if (failedNow(state, e.build, now())) continue;
    a.Wanted = e.build;
    // A build already on disk ends the walk with success and no network use. FileMirrors stays
    // empty then, which annotate allows for.
    if (st_->onDisk(e)) {
      a.FileOK = true;
      return;
    }
    auto rec = state.downloads.find(e.ref().DownloadKey());
    if (rec != state.downloads.end() && rec->second.until > unixSeconds(now())) {
      // Remembers the newest paused build in case nothing else turns up. With builds 9 and 8, 9
      // paused and 8 on disk, the result is Wanted 8 and no pause; with both paused it is Wanted 9
      // and FilePaused.
      if (firstPaused == 0) firstPaused = e.build;
      a.Wanted = 0;
      continue;
    }
    auto fileCtx = ctx.WithTimeout(b.file);
    auto done = f.File(fileCtx, got, bases, e.ref(), paths);
    fileCtx.Cancel();
    markHosts(done.results);
    a.FileMirrors = done.results;
    a.FileOK = done.ok;
    if (done.ok) {
      info("скачана новая версия «Zuzeroа»", {{"build", e.build}});
      st_->clearDownload(e);
      st_->prune(got.m, proto_, builtinBuild_);
      return;
    }
    // Looks at the whole attempt's context and not at the file's own limit, so a download that was
    // merely too slow counts as a failure and not as an interruption.
    if (ctx.Ended()) a.Interrupted = true;
    for (const auto& r : done.results) {
      // Only a wrong or unwritable file leaves a mark for the build. Network failures leave none,
      // so the next attempt may try again at once. The first such result is enough.
      if (r.Stage == "hash" || r.Stage == "size" || r.Stage == "disk") {
        st_->markDownload(e, got.m, r.Stage);
        break;
      }
    }
    warn("новая версия «Zuzeroа» не скачалась", {{"build", e.build}, {"why", resultsText(done.results)}});
    // Returns after a failed download: an older build is not fetched in its place during the same
    // attempt.
    return;
  }
  if (firstPaused != 0) {
    a.Wanted = firstPaused;
    a.FilePaused = true;
  }
}

// Picks the downloaded build to run, from the disk alone and without the network. Nothing means
// that the installed doctor does the work. It is worked out anew at each call, so a build marked
// as failed a moment ago is no longer offered.
std::optional<Entry> Host::candidate() {
  if (!supported || dir_.empty()) return std::nullopt;
  auto& core = st_->core();
  // Before the first update there is no folder, which is normal and must not produce the warning
  // below.
  if (!files::Exists(dir_)) return std::nullopt;
  if (auto checked = core.Check(); !checked) {
    warn("папка обновлений «Zuzeroа» не прошла проверку: скачанные версии не запускаем",
         {{"err", masked(checked.error())}});
    // Prepares the folder for later attempts. Even if that succeeds, this call returns nothing,
    // and the installed doctor is used this time.
    static_cast<void>(core.Ensure());
    return std::nullopt;
  }
  if (!files::Exists(files::Join(dir_, updcore::kManifestFile))) return std::nullopt;
  auto m = core.Manifest();
  if (!m) {
    warn("сохранённый манифест «Zuzeroа» не прошёл проверку", {{"err", masked(m.error())}});
    return std::nullopt;
  }
  // An expired manifest takes all downloaded builds out of use until a newer one has been saved.
  if (m->Expired(now())) return std::nullopt;
  st_->prune(*m, proto_, builtinBuild_);
  auto state = core.State();
  // Newest first: if build 9 has failed and 8 is on disk, 8 is returned.
  for (const auto& e : m->usable(proto_, builtinBuild_)) {
    if (failedNow(state, e.build, now())) continue;
    if (st_->onDisk(e)) return e;
  }
  return std::nullopt;
}

// Keeps the builds current between checks and returns when the context ends. The first pause is
// drawn from its own range; later ones depend on how the last attempt went.
void Host::Background(const base::Context& ctx) {
  if (!supported || dir_.empty()) return;
  auto pause = updcore::Jitter(t.startMin, t.startMax);
  while (updcore::SleepCtx(ctx, pause)) {
    if (running_.load() > 0) {
      // A random pause around failRetry: with one hour it lies between 45 and 75 minutes. A
      // running check puts the attempt off without asking the network.
      pause = updcore::Jitter(t.failRetry * 3 / 4, t.failRetry * 5 / 4);
      continue;
    }
    auto a = refresh(ctx, t.background, false);
    if (ctx.Ended()) return;
    pause = a.healthy() ? updcore::Jitter(t.everyMin, t.everyMax)
                        : updcore::Jitter(t.failRetry * 3 / 4, t.failRetry * 5 / 4);
  }
}

// Tells whether a check is worth repeating with a newer downloaded build: returns that build's
// number, or 0 for no. Meant for after a run, since it compares with the build that made the last
// report.
int64_t Host::RetryAfter(const base::Context& ctx) {
  if (!supported || dir_.empty() || running_.load() > 0) return 0;
  std::optional<Attempt> last;
  int64_t lastRun = 0;
  {
    std::lock_guard lock(mu_);
    last = last_;
    lastRun = lastRun_;
  }
  // The outcome is dropped on purpose: what counts is what candidate() finds on disk afterwards.
  // After a healthy attempt the network is not asked again.
  if (!last || !last->healthy()) refresh(ctx, t.after, false);
  // Asked a second time because the refresh may have taken long enough for a new check to start.
  if (running_.load() > 0) return 0;
  auto best = candidate();
  // If the installed build 7 made the report and 9 has arrived since, the answer is 9. A build 9
  // that failed in that run is already marked, so candidate() does not bring it back.
  if (best && best->build > lastRun && best->build > 0) return best->build;
  return 0;
}

// --- Runs, repairs and undo --------------------------------------------------------------------------------------

proc Host::procFor(const Entry& e, Duration limit) {
  // wantBuild ties the child to the chosen entry: one that greets with another build number fails
  // as "wrong_version".
  proc p{.path = files::Join(dir_, e.path), .dir = dir_, .wantBuild = e.build, .extraEnv = extraEnv, .t = t.proc};
  p.t.limit = limit;
  {
    std::lock_guard lock(mu_);
    p.onChild = onChild_;
  }
  // Runs when the child is about to start, because folder and file may have changed since
  // candidate() looked. The entry is captured by value, as the caller's reference need not live
  // that long. An error from here becomes "verify_failed".
  p.prepare = [this, e]() -> Result<files::File> {
    if (auto checked = st_->core().Check(); !checked) {
      static_cast<void>(st_->core().Ensure());
      return base::Fail(checked.error());
    }
    return st_->verified(e);
  };
  return p;
}

Result<ipc::Report> Host::canceled(const base::Context& ctx, base::WallTime start, const Options& o) {
  // A long check that was cancelled still yields a report, so its caller gets a success value. An
  // ordinary one gets an error: the context's own if it has ended, otherwise one made here, as
  // when the kill signal stopped the child.
  if (o.Long) return longreport::LongCanceledReport(start);
  if (auto err = ctx.Err(); !err) return base::Fail(err.error());
  return base::Fail(base::Error("проверку отменили", base::errc::kCanceled));
}

void Host::say(const std::string& text, const Options& o) const {
  // A long check without a LongStep callback falls back to Current, so the text is lost only when
  // neither fits.
  if (o.Long && o.LongStep) {
    o.LongStep(svcproto::LongStep{.current = text, .elapsedSec = 0, .leftSec = longreport::LongTypicalSec()});
  } else if (o.Current) {
    o.Current(text);
  }
}

bool Host::freshOK() {
  int64_t ok = st_->core().State().lastOk;
  // Zero means that no attempt has succeeded yet. With a window of one hour, a success 3599
  // seconds ago is fresh and one 3600 seconds ago is not.
  return ok > 0 && unixSeconds(now()) - ok < std::chrono::duration_cast<std::chrono::seconds>(t.fresh).count();
}

budget Host::shortBudget() { return freshOK() ? t.shortFresh : t.shortRun; }

// Tries a short update, then the downloaded build, then the installed one. The report gets its
// doctor info and update row in finish, whichever build made it.
Result<ipc::Report> Host::Run(const base::Context& ctx, const Options& options) {
  auto start = now();
  // Must come before stopRefresh: a background attempt that has not yet set its cancel hook will
  // see the count and give up by itself. The guard below lowers it on every return.
  running_.fetch_add(1);
  struct uncount {
    std::atomic<int32_t>& n;
    ~uncount() { n.fetch_sub(1); }
  } counted{running_};
  stopRefresh();

  std::optional<Attempt> attempt;
  if (supported && !dir_.empty()) {
    say("Обновляем проверку", options);
    // Forced, because the count raised above would otherwise make refresh give up on the run's own
    // attempt.
    attempt = refresh(ctx, shortBudget(), true);
  }
  if (ctx.Ended()) return canceled(ctx, start, options);

  std::string fallback;
  if (auto e = candidate()) {
    proc p = procFor(*e, options.Long ? t.longLimit : t.normalLimit);
    // A long check may be quiet for longer, so the limit is raised but never lowered: 240 s with a
    // longSilence of 600 s becomes 600 s. A zero is left alone.
    if (options.Long && p.t.silence > Duration::zero()) p.t.silence = std::max(p.t.silence, t.longSilence);
    auto [report, failed] = doRun(ctx, p, options);
    if (!failed && report) {
      report->doctor = ipc::DoctorInfo{.build = e->build, .proto = proto_, .source = "downloaded"};
      finish(*report, e->build, attempt, "");
      return std::move(*report);
    }
    // No failure and no report is also a failure, and gets a reason here so that the fallback can
    // name it.
    std::string reason = failed ? failed->Reason : std::string(kNoReport);
    // A cancel says nothing about the build, so it returns before the build can be marked as
    // failed and before the installed doctor would start.
    if (reason == kCanceled || ctx.Ended()) return canceled(ctx, start, options);
    warn("скачанная версия «Zuzeroа» не сработала, проверяем встроенной", {{"build", e->build}, {"why", reason}});
    // After "verify_failed" the build never ran, so its file is at fault and not the build, and it
    // is not marked.
    if (reason != kVerifyFailed) st_->markFailed(e->build, reason);
    fallback = reason;
    say("Запускаем проверку заново", options);
  }

  // Reached both when there was no downloaded build and when it failed; fallback is empty in the
  // first case.
  auto got = builtin_->Run(ctx, options);
  if (!got) {
    if (ctx.Ended()) return canceled(ctx, start, options);
    return got;
  }
  // Filled in only if the installed doctor did not name itself.
  if (!got->doctor) got->doctor = ipc::DoctorInfo{.build = builtinBuild_, .proto = proto_, .source = "builtin"};
  finish(*got, got->doctor->build, attempt, fallback);
  return got;
}

void Host::finish(ipc::Report& r, int64_t build, const std::optional<Attempt>& a, const std::string& fallback) {
  {
    std::lock_guard lock(mu_);
    // RetryAfter compares with this number. After a fallback it is the installed build's, not that
    // of the build that failed.
    lastRun_ = build;
  }
  if (r.longReport) r.longReport->env.client = version_;
  if (!fallback.empty()) {
    if (!r.doctor) r.doctor = ipc::DoctorInfo{};
    r.doctor->fallback = fallback;
    r.checks.push_back(ipc::Check{
        .id = "doctor.fallback",
        .group = "system",
        .title = "Обновлённая проверка работает",
        .ok = false,
        .detail = "Обновлённая версия не сработала (" + fallbackText(fallback) + "), проверку сделала установленная."});
  }
  // Last, because updateFinding reads the doctor info set before this point to say which version
  // made the report.
  annotate(r, a);
}

void Host::annotate(ipc::Report& r, const std::optional<Attempt>& a) {
  // An attempt that never got as far as the network adds no row, except when the folder itself was
  // refused.
  if (!a || (!a->Tried && !a->DirErr)) return;
  ipc::Check row{.id = "doctor.update", .group = "path", .title = "Проверка умеет обновляться"};
  // Once the manifest has arrived, the row is about the download of the file; before that it is
  // about the race for the manifest.
  const auto& results = a->ManifestOK ? a->FileMirrors : a->Mirrors;
  std::optional<ipc::Finding> finding;
  if (a->DirErr) {
    row.ok = false;
    row.detail = "Папка обновлений не прошла проверку прав.";
  } else if (a->healthy()) {
    row.ok = true;
    // When the build was already on disk, nothing was downloaded and the file results are empty,
    // so the hosts named are those that served the manifest.
    row.detail = "Сайты обновлений отвечают: " + hostsOK(a->ManifestOK && results.empty() ? a->Mirrors : results) + ".";
  } else if (a->FilePaused) {
    // This branch and the two after it leave ok at its default and add no finding: they are no
    // proof of a fault on this computer. Their order counts, since the last branch takes whatever
    // is left and reports it as a problem.
    row.detail = "Сайты обновлений отвечают, новая версия в прошлый раз не подошла. Попробуем позже.";
  } else if (allNotFound(results)) {
    row.detail = mirrorsDetail(results) + ".";
  } else if (a->Interrupted && freshOK()) {
    row.detail = "Сайты обновлений не успели ответить за короткую попытку: " + mirrorsDetail(results) + ".";
  } else {
    row.ok = false;
    row.detail = mirrorsDetail(results) + ".";
    finding = updateFinding(r, results);
  }
  r.checks.push_back(std::move(row));
  if (finding) r.findings.push_back(std::move(*finding));
}

// Uses what is on disk and does not look for updates first, so a repair does not wait for the
// network.
Result<std::vector<ipc::FixResult>> Host::Fix(const base::Context& ctx, const ipc::Report& report,
                                              const std::vector<std::string>& actions, const std::string& backupDir) {
  if (auto e = candidate()) {
    auto [results, failed] = doFix(ctx, report, actions, backupDir, procFor(*e, Duration::zero()));
    if (!failed) return std::move(results).value_or(std::vector<ipc::FixResult>{});
    // A repair that may have begun is never repeated by the installed build.
    if (failed->JobSent || failed->Reason == kCanceled) return base::Fail(failed->asError(ctx));
    // Only reached when the job was not sent, so the downloaded build has changed nothing and the
    // installed one may do the repair.
    warn("скачанная версия «Zuzeroа» не запустилась для починки", {{"build", e->build}, {"why", failed->Reason}});
    if (failed->Reason != kVerifyFailed) st_->markFailed(e->build, failed->Reason);
  }
  return builtin_->Fix(ctx, report, actions, backupDir);
}

Status Host::Undo(const base::Context& ctx, const std::string& fixId, const std::string& backupDir) {
  if (auto e = candidate()) {
    auto failed = doUndo(ctx, fixId, backupDir, procFor(*e, Duration::zero()));
    if (!failed) return base::Ok();
    // The same rule as for repairs: an undo that may have begun is not started a second time by
    // the installed build.
    if (failed->JobSent || failed->Reason == kCanceled) return base::Fail(failed->asError(ctx));
    if (failed->Reason != kVerifyFailed) st_->markFailed(e->build, failed->Reason);
  }
  return builtin_->Undo(ctx, fixId, backupDir);
}

// --- Texts ---------------------------------------------------------------------------------------------------------

std::string resultsText(const std::vector<updcore::MirrorResult>& results) {
  // For the log, with raw stage names: "nl.example (direct): tcp; nl.example (tunnel): ok".
  std::string out;
  for (const auto& r : results) {
    if (!out.empty()) out += "; ";
    out += r.Host + " (" + r.Path + "): " + r.Stage;
  }
  return out;
}

std::string hostsOK(const std::vector<updcore::MirrorResult>& results) {
  // A vector keeps the hosts in the order in which they first answered; a host that answered on
  // two paths is named once.
  std::vector<std::string> hosts;
  for (const auto& r : results)
    if (r.Stage == "ok" && std::find(hosts.begin(), hosts.end(), r.Host) == hosts.end()) hosts.push_back(r.Host);
  std::string out;
  for (const auto& h : hosts) out += (out.empty() ? "" : ", ") + h;
  return out;
}

std::string mirrorsDetail(const std::vector<updcore::MirrorResult>& results) {
  std::set<std::string> pathNames;
  for (const auto& r : results) pathNames.insert(r.Path);
  std::vector<std::string> lines;
  for (const auto& r : results) {
    std::string label = r.Host;
    // The path is named only when there is more than one to tell apart. A host that failed the
    // same way on a single path gives equal lines, which are merged below.
    if (pathNames.size() > 1) label += r.Path == "tunnel" ? " через VPN" : " напрямую";
    lines.push_back(label + ": " + updcore::StageText(r.Stage));
  }
  // Sorted first because unique only drops neighbours, and so that the text does not depend on
  // which mirror answered first.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

std::string fallbackText(std::string_view reason) {
  if (reason == kHung || reason == kHelloTimeout) return "не отвечала";
  if (reason == kCrashed) return "завершилась с ошибкой";
  if (reason == kNoReport || reason == kBadOutput) return "вернула неверный ответ";
  if (reason == kStartFailed) return "не запустилась";
  if (reason == kStartBlocked) return "запуск запретил антивирус или политика Windows";
  if (reason == kVerifyFailed) return "файл не прошёл проверку";
  if (reason == kWrongVersion) return "другая версия";
  // A reason without a text of its own is shown as it is, so a new one needs a line above to read
  // well.
  return std::string(reason);
}

// Looks for one likely cause of the failed update and offers its repair. The first match wins, so
// the order of the branches is a ranking: with "clock" at one mirror and "cert" at another, the
// clock is blamed and "time.sync" offered.
ipc::Finding updateFinding(const ipc::Report& r, const std::vector<updcore::MirrorResult>& results) {
  // The build that made this report: an earlier downloaded one, or the installed one.
  const std::string madeBy = r.doctor && r.doctor->source == "downloaded" ? "Проверка прошла скачанной ранее версией."
                                                                          : "Проверка прошла установленной версией.";
  ipc::Finding f{.id = "doctor.update",
                 .severity = "info",
                 .title = "Не удалось обновить проверку",
                 .detail = madeBy + " Если проблема останется, отправьте этот отчёт нам."};
  std::string offer;
  // A cause with a repair raises the finding from "info" to "warn" and replaces the text. The
  // repair itself is attached at the end, once the cause is settled.
  auto warnWith = [&](std::string detail, std::string action) {
    f.severity = "warn";
    f.detail = std::move(detail);
    offer = std::move(action);
  };
  if (hasStage(results, "clock")) {
    warnWith(
        "На компьютере, похоже, сбиты часы, поэтому сайты с новой версией не открываются. Поправьте часы, и мы "
        "попробуем снова.",
        "time.sync");
  } else if (hasStage(results, "hosts")) {
    warnWith("Адрес сайта с новой версией вписан в файл hosts. Уберите лишнюю запись, и мы попробуем снова.",
             "hosts.restore");
  } else if (hasOffer(r, "proxy.clear")) {
    warnWith("Сайты с новой версией не открываются, а в системе остался прокси. Снимите его, и мы попробуем снова.",
             "proxy.clear");
  } else if (hasOffer(r, "proxy.winhttp.reset")) {
    warnWith("Сайты с новой версией не открываются, а в системе остался прокси. Сбросьте его, и мы попробуем снова.",
             "proxy.winhttp.reset");
  } else if (hasStage(results, "dns") && hasOffer(r, "dns.adapter.dhcp")) {
    warnWith(
        "Адреса сайтов с новой версией не находятся, а в адаптере вписан неработающий DNS. Верните "
        "автоматический, и мы попробуем снова.",
        "dns.adapter.dhcp");
  } else if (hasStage(results, "cert")) {
    f.detail = "Защищённое соединение с сайтами обновлений подменяется: так бывает с антивирусом или прокси. " + madeBy;
  }
  if (offer.empty()) return f;
  // If the report already offers this repair, its own fix is copied, so title and risk match in
  // both places.
  for (const auto& own : r.findings) {
    if (own.fix && own.fix->action == offer) {
      f.fix = *own.fix;
      return f;
    }
  }
  // Only these two can be offered on the strength of the mirror results alone. The other offers
  // were chosen because the report has them, so the loop above has already found them.
  if (offer == "time.sync" || offer == "hosts.restore")
    f.fix = ipc::FixRef{.action = offer, .title = fixTitle(offer), .risky = false};
  return f;
}

}  // namespace doctor::update
