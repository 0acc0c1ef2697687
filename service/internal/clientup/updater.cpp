// The client updater's record, status and client state, and the small operations behind the control-channel
// methods.
#include "service/internal/clientup/updater.hpp"

#include <array>
#include <stdexcept>

#include "base/crypto/hash.hpp"
#include "base/json/record.hpp"
#include "base/text/encoding.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/trust/trust.hpp"
#include "os/files/files.hpp"

namespace clientup {
namespace {

// Builds an updater from its options and serves its status, settings, window reports and the
// client state kept on disk. Methods that change a field take mu_, let it go, and then call
// publish or saveClientState, which lock it again themselves; mu_ is not recursive, so calling
// either while holding it would deadlock. Service callbacks are reached through a copy from
// environment, and an unbound one falls back to a default or is skipped.
constexpr size_t kClientStateLimit = 1 << 20;
// A report that a window is shown counts while it is younger than this, so a session that stops
// reporting drops out without a closing report.
constexpr auto kShownFor = std::chrono::seconds(90);

}  // namespace

std::shared_ptr<Updater> Updater::New(const Options& o) {
  auto keys = doctor::updcore::ParseKeys(o.keys);
  if (!keys) throw std::runtime_error("clientup: вшитый открытый ключ не разобран");
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Updater> u(new Updater());
  u->dir_ = o.dir;
  u->version_ = o.version;
  u->exe_ = o.exe;
  u->installD_ = files::DirName(o.exe);
  u->log_ = o.log;
  u->sys_ = o.sys ? o.sys : NewSystem(o.dir);
  u->t_ = o.timing.value_or(Timing{});
  u->now_ = o.now ? o.now : [] { return std::chrono::system_clock::now(); };
  u->keys_ = std::move(*keys);
  u->rootCAs_ = o.rootCAs;
  for (const std::string& m : o.mirrors) {
    if (!m.empty()) u->mirrors_.push_back(m);
  }
  // supported_ stays false outside the service or without an update folder, and the install folder
  // is then not examined.
  if (o.asService && !o.dir.empty()) {
    u->supported_ = u->sys_->InstallDirOK(u->installD_);
    if (!u->supported_)
      u->log(base::Level::Warn, "обновление клиента выключено: служба установлена не в Program Files");
  }
  // The store is filled last because it copies keys_, now_ and t_, which are set above.
  u->st_.Dir = o.dir;
  u->st_.Keys = u->keys_;
  u->st_.Now = u->now_;
  u->st_.Log = o.log;
  u->st_.Parse = doctor::updcore::ParseClientManifest;
  u->st_.What = "клиента";
  u->st_.DownloadBase = u->t_.downloadBase;
  u->st_.DownloadMax = u->t_.downloadMax;
  return u;
}

void Updater::log(base::Level level, std::string_view message, std::initializer_list<base::Field> fields) {
  auto sink = log_ ? log_ : base::CurrentLogSink();
  if (sink) sink->Write(level, message, std::span<const base::Field>(fields.begin(), fields.size()));
}

int64_t Updater::unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

void Updater::Bind(Env env) {
  std::unique_lock lock(envMu_);
  env_ = std::move(env);
}

// Returns a copy, so a callback runs with envMu_ released and may take its time or even lead back
// to Bind.
Env Updater::environment() {
  std::shared_lock lock(envMu_);
  return env_;
}

bool Updater::autoOn() {
  Env e = environment();
  return e.Auto ? e.Auto() : true;
}
bool Updater::isQuiet() {
  Env e = environment();
  return e.Quiet ? e.Quiet() : false;
}
bool Updater::isBusy() {
  Env e = environment();
  return e.Busy ? e.Busy() : false;
}

// The caller holds mu_. The automatic setting comes in as an argument because reading it runs a
// service callback, which must not happen under that lock.
ipc::UpdateStatus Updater::statusLocked(bool autoSetting) {
  ipc::UpdateStatus s;
  s.supported = supported_;
  s.current = version_;
  s.state = state_;
  s.autoUpdate = autoSetting;
  // During a download the version being fetched is described; in other states it is the ready one,
  // if there is one.
  const auto& shown = state_ == "downloading" ? waiting_ : ready_;
  if (shown) {
    s.version = shown->version;
    s.notes = shown->notes;
    s.size = shown->size;
  }
  if (state_ == "error") s.error = errText_;
  s.checkedAt = checked_;
  s.attempts = attempts_;
  // The comparison is strict: with 168h, a result aged 604800 seconds is left out. It is only
  // hidden here and stays in cs_.
  if (cs_.result && unixNow() - cs_.resultAt < std::chrono::duration_cast<std::chrono::seconds>(t_.resultMax).count()) {
    s.result = cs_.result;
  }
  return s;
}

ipc::UpdateStatus Updater::Status() {
  bool a = autoOn();
  std::lock_guard lock(mu_);
  return statusLocked(a);
}

std::string Updater::stateWord() {
  std::lock_guard lock(mu_);
  return state_;
}

ClientState Updater::clientState() {
  std::lock_guard lock(mu_);
  return cs_;
}

void Updater::publish() {
  Env e = environment();
  if (!e.Publish) return;
  e.Publish(Status());
}

void Updater::setState(const std::string& state, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    // An installation in progress keeps its state, so a check that ends meanwhile cannot overwrite
    // it.
    if (state_ != "installing") {
      state_ = state;
      errText_ = text;
    }
  }
  publish();
}

std::optional<ErrorInfo> Updater::Check(ipc::UpdateStatus* status) {
  if (!supported_) {
    *status = Status();
    return std::nullopt;
  }
  if (isQuiet()) {
    return ErrorInfo{"long_running", "Идёт долгая проверка сети. Проверим обновления, когда она закончится."};
  }
  kick_.Notify();
  {
    std::lock_guard lock(mu_);
    // Other states are kept: a request made while the state is "ready" leaves it "ready".
    if (state_ == "idle" || state_ == "error") {
      state_ = "checking";
      errText_.clear();
    }
  }
  publish();
  *status = Status();
  return std::nullopt;
}

std::optional<ErrorInfo> Updater::SetAuto(bool on, ipc::UpdateStatus* status) {
  Env e = environment();
  if (e.SetAuto) {
    if (auto saved = e.SetAuto(on); !saved)
      return ErrorInfo{"internal", "Настройка не сохранилась. Попробуйте ещё раз."};
  }
  publish();
  *status = Status();
  return std::nullopt;
}

bool Updater::IsWindow(uint32_t pid) {
  if (!supported_) return true;
  return sys_->OwnWindow(pid, installD_);
}

void Updater::NoteWindow(uint32_t session, bool shown) {
  auto now = now_();
  std::lock_guard lock(mu_);
  if (shown) {
    shown_[session] = now;
  } else {
    shown_.erase(session);
  }
}

std::vector<uint32_t> Updater::shownSessions() {
  auto now = now_();
  std::lock_guard lock(mu_);
  std::vector<uint32_t> out;
  for (const auto& [session, at] : shown_) {
    if (now - at < kShownFor) out.push_back(session);
  }
  return out;
}

void Updater::Ack(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    // A late acknowledgement of an older result must not drop a newer one.
    if (!cs_.result || cs_.result->id != id) return;
    cs_.result.reset();
    cs_.resultAt = 0;
  }
  saveClientState();
  publish();
}

void Updater::loadClientState() {
  {
    std::lock_guard lock(mu_);
    // A filled installId marks the state as loaded; reading again would overwrite changes made in
    // memory.
    if (!cs_.installId.empty()) return;
  }
  ClientState loaded;
  if (auto t = doctor::trust::openTrusted(files::Join(dir_, kClientStateFile), kClientStateLimit)) {
    static_cast<void>(t->file.Close());
    if (auto parsed = json::Decode<ClientState>(t->contents)) loaded = std::move(*parsed);
  }
  // Sixteen random bytes give 32 hex digits. An id of another length is replaced, while the other
  // loaded fields are kept.
  bool fresh = loaded.installId.size() != 32;
  if (fresh) {
    std::array<uint8_t, 16> b{};
    static_cast<void>(crypto::RandomBytes(b));
    loaded.installId = text::Hex(b);
  }
  {
    std::lock_guard lock(mu_);
    cs_ = std::move(loaded);
  }
  if (fresh) saveClientState();
}

void Updater::saveClientState() {
  ClientState copy;
  {
    std::lock_guard lock(mu_);
    copy = cs_;
  }
  // A failed write is only logged; the state in memory stays in force.
  if (auto w = st_.WriteAtomic(kClientStateFile, json::Encode(copy)); !w) {
    log(base::Level::Warn, "состояние обновления не сохранено", {{"err", doctor::mask::MaskLog(w.error().Message())}});
  }
}

}  // namespace clientup
