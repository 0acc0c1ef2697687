// Ending a login: by the user, by the backend's word that the device left the account, and the mark that keeps such
// a device logged out across restarts.
#include <thread>

#include "base/json/record.hpp"
#include "base/log.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/connlog.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/on_exit.hpp"
#include "service/internal/app/account/report.hpp"
#include "service/internal/app/account/rev.hpp"
#include "service/internal/app/account/sublink.hpp"
#include "service/internal/app/account/unixtime.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/hosts.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/sessions.hpp"
#include "service/internal/app/settings.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Ends a login in memory and on disk and remembers when the backend was the one to end it.
// BotSignedOut claims the token and starts finishSignOut in the background, which confirms that
// the login is still the same and calls endLogin. That disconnects, clears the state, writes or
// drops the mark and wipes the files. LoadSignedOut reads the mark back and finishes a wipe that
// was left incomplete. Locks are taken in the order loginMu_, secretsMu_, core_.mu_.
constexpr int kRemovePasses = 3;
constexpr auto kRemovePause = 150ms;
constexpr std::string_view kRevoked = "revoked";
constexpr std::string_view kRevokedMessage =
    "Вход на этом устройстве завершён: его убрали из аккаунта. Войдите заново по QR-коду.";

// signed-out.json.
struct SignedOutMark {
  std::string reason;
  // Wall-clock Unix seconds at which the mark was written; LoadSignedOut decides by the reason
  // alone.
  int64_t at = 0;

  static constexpr auto kJson =
      json::Record(json::Member("reason", &SignedOutMark::reason), json::Member("at", &SignedOutMark::at));
};

ipc::SignedOutInfo revokedInfo() { return {std::string(kRevoked), std::string(kRevokedMessage)}; }

}  // namespace

// Both the wipe and the check in LoadSignedOut use this list, so a login file that is not added
// here survives a sign-out.
std::vector<std::string> Login::loginFiles() const {
  datadir::Dir dir{core_.d_.DataDir, {}};
  return {dir.Sub(), dir.Profiles(), dir.Token(), dir.Mobile(), dir.Owner(), dir.SubEnd()};
}

// Returns the paths that are still there, so an empty result means success. A missing file counts
// as removed.
std::vector<std::string> Login::RemoveRetry(std::vector<std::string> paths) {
  for (int pass = 1; pass <= kRemovePasses && !paths.empty(); ++pass) {
    // When the context's sleep is cut short, the thread sleeps instead, so the passes stay apart
    // even then. Three passes make at most two pauses, 300ms.
    if (pass > 1 && !core_.ctx_.Sleep(kRemovePause)) std::this_thread::sleep_for(kRemovePause);
    std::vector<std::string> left;
    for (auto& path : paths) {
      auto removed = files::RemoveFile(path);
      if (removed || removed.error().Is(base::errc::kNotFound)) continue;
      // Earlier failures are silent, since a later pass may still succeed.
      if (pass == kRemovePasses) {
        base::LogError("файл не удалён", {{"file", files::BaseName(path)}, {"err", removed.error().Message()}});
      }
      left.push_back(std::move(path));
    }
    paths = std::move(left);
  }
  return paths;
}

// Every step runs even if an earlier one failed; the result only tells whether something was left
// behind.
bool Login::wipeLoginFiles() {
  bool wiped = RemoveRetry(loginFiles()).empty();
  core_.hosts().forgetHosts();
  if (!core_.ownProxy().Forget()) wiped = false;
  core_.games().Forget();
  return wiped;
}

bool Login::dropSignedOutMark() {
  if (RemoveRetry({datadir::Dir{core_.d_.DataDir, {}}.SignedOut()}).empty()) return true;
  base::LogWarn("отметка о завершённом входе не удалена");
  return false;
}

void Login::saveSignedOut(const std::optional<ipc::SignedOutInfo>& info) {
  // An ending without info also removes an earlier mark, or the next LoadSignedOut would still
  // report the device as signed out.
  if (!info) {
    dropSignedOutMark();
    return;
  }
  int64_t at = UnixSeconds(core_.clock_.WallNow());
  auto saved = datadir::WriteFileAtomic(datadir::Dir{core_.d_.DataDir, {}}.SignedOut(),
                                        json::Encode(SignedOutMark{info->reason, at}), 0600);
  if (!saved) base::LogWarn("отметка о завершённом входе не сохранена", {{"err", saved.error().Message()}});
}

bool Login::LoadSignedOut() {
  std::string path = datadir::Dir{core_.d_.DataDir, {}}.SignedOut();
  auto raw = files::ReadFile(path, 64 * 1024);
  if (!raw) {
    // A mark that cannot be read stays on disk but counts as none for now. One that does not
    // decode, or has another reason, is deleted below.
    if (!raw.error().Is(base::errc::kNotFound)) {
      base::LogWarn("отметка о завершённом входе не прочитана", {{"err", raw.error().Message()}});
    }
    return false;
  }
  auto mark = json::Decode<SignedOutMark>(*raw);
  if (!mark || mark->reason != kRevoked) {
    static_cast<void>(files::RemoveFile(path));
    return false;
  }
  std::string left;
  for (const auto& file : loginFiles()) {
    // This file alone does not set off the wipe, though a wipe removes it too.
    if (file == datadir::Dir{core_.d_.DataDir, {}}.SubEnd()) continue;
    if (files::Exists(file)) left += (left.empty() ? "" : ",") + files::BaseName(file);
  }
  if (!left.empty()) {
    base::LogWarn("вход на этом устройстве завершён, а его файлы остались с прошлого раза — стираем",
                  {{"files", left}});
    if (!wipeLoginFiles()) base::LogError("файлы завершённого входа так и не удалены — служба их не читает");
  }
  StateLock lock(core_.mu_);
  // Set even when the wipe failed, so leftover files do not undo the sign-out.
  signedOut_ = revokedInfo();
  return true;
}

std::optional<ipc::ErrorInfo> Login::endLogin(const std::optional<ipc::SignedOutInfo>& info) {
  core_.sessions().Disconnect();
  core_.connLogs().StopForLogin("журнал соединений остановлен и удалён: выход");
  bool sessionStarted = false;
  bool wiped = false;
  {
    // Held over both the clearing and the wipe: LinkSync::SetSubURL saves under the same mutex, so
    // it cannot write a link file back in between. Afterwards it finds no link to replace and
    // refuses.
    std::lock_guard secrets(secretsMu_);
    {
      StateLock lock(core_.mu_);
      subURL_.clear();
      token_.clear();
      tokenGone_ = false;
      owner_.clear();
      mobileURL_.clear();
      session_.reset();
      core_.cache().Replace(lock, nullptr);
      core_.accountErr_.reset();
      core_.account().ForgetLocked(lock);
      core_.restricted_ = false;
      core_.reports_->ForgetLocked(lock);
      core_.settings_->Locked(lock).lastProfileId.clear();
      core_.expiry().ResetLocked(lock);
      core_.links().ResetLocked(lock);
      core_.revisions().ResetLocked(lock);
      signedOut_ = info;
      // A connection may have started between the Disconnect above and this lock. It is noted here
      // and ended after the locks are released.
      sessionStarted = core_.sessionLocked(lock);
      core_.publishStatusLocked(lock);
    }
    // The mark goes to disk before the files are wiped. If the process dies in between,
    // LoadSignedOut finds the mark and finishes the job.
    saveSignedOut(info);
    wiped = wipeLoginFiles();
  }
  core_.settings_->Persist();
  core_.account().OpenStartGate();
  if (sessionStarted) {
    base::LogWarn("подключение началось, пока шёл выход из аккаунта, — отключаем");
    core_.sessions().Disconnect();
  }
  // An error means only that something was left on disk; the login is already over in memory.
  if (!wiped) return ipc::ErrorInfo{"internal", std::string(kInternalText)};
  return std::nullopt;
}

void Login::BotSignedOut(const std::string& token) {
  if (token.empty() || core_.stopping()) return;
  {
    StateLock lock(core_.mu_);
    // Drops an answer about a token that is no longer in use, and a repeated answer while the
    // first is being handled.
    if (token != token_ || token == signingOut_) return;
    signingOut_ = token;
  }
  base::LogWarn("бот ответил, что вход на этом устройстве завершён, — отключаемся и выходим из аккаунта");
  core_.goSafe("signed-out", [this, token] { finishSignOut(token); });
}

void Login::finishSignOut(const std::string& token) {
  std::lock_guard login(loginMu_);
  // Declared after the lock, so it runs before loginMu_ is released. It clears the claim only if
  // it is still for this token.
  OnExit clear([this, &token] {
    StateLock lock(core_.mu_);
    if (signingOut_ == token) signingOut_.clear();
  });
  // Checked again under loginMu_, because another login may have been made while this task waited.
  if (CurrentToken() != token) {
    base::LogInfo("вход уже другой — ответ бота про прежний ничего не меняет");
    return;
  }
  if (endLogin(revokedInfo())) {
    base::LogError("выход по слову бота: часть файлов входа не удалена");
  } else {
    base::LogInfo("выход по слову бота выполнен: VPN отключён, вход, ссылки и кэш подписки стёрты");
  }
}

}  // namespace app
