// The pairing login: a code for the user, polls until the approval, and the one place where a login is stored.
#include "service/internal/app/account/login.hpp"

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/connlog.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/account/rev.hpp"
#include "service/internal/app/account/rights.hpp"
#include "service/internal/app/account/sublink.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/hosts.hpp"
#include "service/internal/app/session/sessions.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Tries of retryLoginToken, each after a pause of LoginRetry and each limited by kTokenRetryCheck.
constexpr int kTokenRetries = 3;
constexpr auto kTokenRetryCheck = 15s;

ipc::ErrorInfo internalError() { return {"internal", std::string(kInternalText)}; }
ipc::ErrorInfo pairUnavailable() {
  return {"panel_unavailable", "Не удалось связаться с сервером входа. Проверьте интернет и попробуйте ещё раз."};
}
ipc::ErrorInfo linkRefused() {
  return {"internal",
          "Вход подтверждён, но сервер входа прислал ссылку подписки, которую приложение не принимает. Войдите ещё "
          "раз; если повторится — напишите в поддержку."};
}

}  // namespace

Login::Login(Service& core) : core_(core), files_(core.d_.DataDir, core.d_.Protect, core.d_.Unprotect) {}

// Returns a copy taken under mu_; the stored token may change right after, so DropToken compares
// before it removes.
std::string Login::CurrentToken() {
  StateLock lock(core_.mu_);
  return token_;
}

// Files are read before mu_ is taken, then the three values are set together. They are set even
// when some failed to load; the failures go to the caller.
base::Status Login::LoadAPISecrets() {
  auto loaded = files_.LoadAPISecrets();
  {
    StateLock lock(core_.mu_);
    token_ = loaded.token;
    owner_ = loaded.owner;
    mobileURL_ = loaded.mobileURL;
  }
  return loaded.failures;
}

// Writes the file first, then memory. An empty token, or one that could not be saved, removes the
// file and leaves token_ empty, so memory does not hold a token that a restart would lose.
// completeLogin and retryLoginToken hold secretsMu_ around it; mu_ must be free.
void Login::SetToken(const std::string& token) {
  std::string kept = token;
  if (!kept.empty()) {
    if (auto saved = files_.Save(kTokenFile, kept); !saved) {
      base::LogError("токен клиента не сохранён", {{"err", saved.error().Message()}});
      kept.clear();
    }
  }
  if (kept.empty()) {
    if (auto removed = files_.Remove(kTokenFile); !removed) {
      base::LogWarn("старый токен клиента не удалён", {{"err", removed.error().Message()}});
    }
  }
  StateLock lock(core_.mu_);
  token_ = kept;
  tokenGone_ = false;
  // Under the same lock as the new token, so nobody reads the earlier token's account data beside
  // it.
  core_.account().ForgetLocked(lock);
}

void Login::DropToken(std::string_view token) {
  // The comparison and the removal stay under the secrets lock: a login that finishes meanwhile writes its own
  // token.bin, which must not be the one removed here.
  std::lock_guard secrets(secretsMu_);
  {
    StateLock lock(core_.mu_);
    // A late refusal of an earlier token changes nothing: if "a" is reported after a login stored
    // "b", "b" stays.
    if (token.empty() || token_ != token) return;
    token_.clear();
    tokenGone_ = true;
    core_.account().ForgetLocked(lock);
  }
  if (auto removed = files_.Remove(kTokenFile); !removed) {
    base::LogWarn("токен клиента не удалён", {{"err", removed.error().Message()}});
  }
  base::LogWarn("токен клиента отозван сервером: функции аккаунта — после нового входа");
}

// An empty sid removes the stored owner. File errors are only logged, and owner_ takes the new
// value either way.
void Login::setOwner(const std::string& sid) {
  if (!sid.empty()) {
    if (auto saved = files_.Save(kOwnerFile, sid); !saved) {
      base::LogWarn("владелец входа не сохранён", {{"err", saved.error().Message()}});
    }
  } else if (auto removed = files_.Remove(kOwnerFile); !removed) {
    base::LogWarn("владелец входа не удалён", {{"err", removed.error().Message()}});
  }
  StateLock lock(core_.mu_);
  owner_ = sid;
}

// Opens a pairing session and makes it the current one; a code handed out earlier is no longer
// polled. The network call runs before mu_ is taken.
tl::expected<ipc::LoginStartResult, ipc::ErrorInfo> Login::Start(const base::Context& ctx) {
  if (core_.backend().LongNow()) {
    return tl::unexpected(
        ipc::ErrorInfo{"long_running",
                       "Идёт проверка сети — вход подождёт её конца. Остановить проверку можно в «Диагностике».",
                       {},
                       {}});
  }
  if (!core_.d_.Pair) return tl::unexpected(pairUnavailable());
  auto session = core_.d_.Pair->New(ctx);
  // Two failures meet here, an error and a null session; the log line reads the error just in the
  // first case.
  if (!session || !*session) {
    base::LogWarn("сеанс входа не создан", {{"err", session ? std::string() : session.error().Message()}});
    return tl::unexpected(pairUnavailable());
  }
  {
    StateLock lock(core_.mu_);
    session_ = *session;
  }
  // Whole seconds by the wall clock, held at 0 below if the session has already run out.
  auto left = std::chrono::duration_cast<std::chrono::seconds>((*session)->ExpiresAt() - core_.clock_.WallNow());
  // The direct link into the chat bot is off on this platform: the pairing page carries the way there.
  return ipc::LoginStartResult{(*session)->Code, (*session)->QRURL, std::max<int64_t>(0, left.count()), {}};
}

// Works on a copy of the session pointer, so the network check runs without mu_ and Start may
// replace session_ meanwhile. An approval is stored through completeLogin before "approved" is
// returned.
tl::expected<std::string, ipc::ErrorInfo> Login::Poll(const base::Context& ctx, const peer::Info* caller) {
  pair::SessionPtr session;
  {
    StateLock lock(core_.mu_);
    session = session_;
  }
  if (!session) return std::string(pair::Name(pair::State::kGone));
  auto expires = session->ExpiresAt();
  // A default ExpiresAt means no known limit and is not compared. This stands before the
  // long-check test, so an expired code is reported even while a check runs.
  if (expires != pair::WallTime{} && core_.clock_.WallNow() > expires) {
    dropLogin(session);
    return std::string(pair::Name(pair::State::kExpired));
  }
  if (core_.backend().LongNow()) return std::string(pair::Name(pair::State::kWaiting));
  if (!core_.d_.Pair) return tl::unexpected(pairUnavailable());
  auto poll = core_.d_.Pair->Check(ctx, session);
  // Approved, with a link that is none or not https: the session is spent, and the cause is not the network.
  if (!poll.status && poll.outcome.State == pair::State::kGone && poll.status.error().Is(pair::errLoginBadResponse)) {
    base::LogError("вход одобрен, но ссылка подписки не подошла", {{"err", poll.status.error().Message()}});
    dropLogin(session);
    return tl::unexpected(linkRefused());
  }
  // The session stays in place, so the next poll can try the same code again.
  if (!poll.status) {
    base::LogWarn("опрос входа не удался", {{"err", poll.status.error().Message()}});
    return tl::unexpected(pairUnavailable());
  }
  switch (poll.outcome.State) {
    case pair::State::kGone:
    case pair::State::kDenied:
    case pair::State::kExpired: dropLogin(session); return std::string(pair::Name(poll.outcome.State));
    case pair::State::kWaiting: return std::string(pair::Name(poll.outcome.State));
    case pair::State::kApproved:
      if (auto failed = completeLogin(caller, session, poll.outcome.SubURL, poll.outcome.ClientToken,
                                      {.tokenRetry = poll.outcome.ClientTokenRetry, .setOwner = true})) {
        return tl::unexpected(*failed);
      }
      return std::string(pair::Name(pair::State::kApproved));
  }
  return tl::unexpected(internalError());
}

void Login::dropLogin(const pair::SessionPtr& session) {
  StateLock lock(core_.mu_);
  // Drops the session only if it is still the current one; a code that Start issued during the
  // poll survives.
  if (session_ == session) session_.reset();
}

// Stores a login in a fixed order: link file, memory, then owner and token, and the network work
// last. Locks are taken as loginMu_, secretsMu_, mu_; keep that order in new code. The session may
// be null, and then a pending pairing is dropped too.
std::optional<ipc::ErrorInfo> Login::completeLogin(const peer::Info* caller, const pair::SessionPtr& session,
                                                   std::string link, const std::string& token, Completion how) {
  std::lock_guard login(loginMu_);
  link = std::string(text::TrimSpace(link));
  if (!validSubURL(link)) {
    base::LogError("вход одобрен, но ссылка подписки неверная (нужна https)");
    if (session) dropLogin(session);
    return internalError();
  }
  // Comes before anything is stored: a failure here leaves the earlier link and token as they
  // were, and the session open for another poll.
  if (!dropSignedOutMark()) {
    base::LogError("вход одобрен, но отметка о прежнем завершённом входе не удалена — вход не сохранён");
    return internalError();
  }

  bool newLink = false;
  std::string oldToken;
  {
    std::lock_guard secrets(secretsMu_);
    // Disk before memory: if the save fails, subURL_ and token_ still describe the earlier login.
    if (auto saved = files_.Save(kSubFile, link); !saved) {
      base::LogError("ссылка подписки не сохранена", {{"err", saved.error().Message()}});
      return internalError();
    }
    {
      StateLock lock(core_.mu_);
      // Must be read before subURL_ is overwritten. The same link again is a relogin that keeps
      // the cached list; another link resets expiry and revisions and empties the cache.
      newLink = link != subURL_;
      oldToken = token_;
      subURL_ = link;
      signedOut_.reset();
      if (newLink) {
        core_.expiry().ResetLocked(lock);
        core_.revisions().ResetLocked(lock);
      } else {
        core_.expiry().ReloginLocked(lock);
      }
      core_.links().ClearDoubtMainLocked(lock);
      if (!session || session_ == session) session_.reset();
      if (newLink) {
        // Cleared in the same hold of mu_ that sets subURL_, so no reader sees the new link with
        // the old server list.
        core_.cache().Replace(lock, nullptr);
        core_.accountErr_.reset();
      }
      core_.publishStatusLocked(lock);
    }
    core_.expiry().WriteSubEnd();
    if (newLink) {
      // The stored profiles belong to the earlier link and must go along with the cached ones.
      static_cast<void>(files_.Remove(datadir::Dir{core_.d_.DataDir, {}}.Profiles()));
      core_.hosts().forgetHosts();
      core_.sessions().ClearMobile("новый вход");
    }
    if (how.setOwner) setOwner(OwnerOf(caller));
    SetToken(token);
  }
  core_.account().OpenStartGate();

  // A first token after none, with the same link, does not stop the log: "" to "b" keeps it, "a"
  // to "b" or "a" to "" stops it.
  if (newLink || (!oldToken.empty() && oldToken != token)) {
    core_.connLogs().StopForLogin("журнал соединений остановлен и удалён: вход в другой аккаунт");
  }
  bool tokenChanged = !oldToken.empty() && oldToken != token;
  // The games key of the earlier login is revoked with that login's token before the new one asks for its own.
  const bool hadKey = core_.d_.AWGKeys && core_.d_.AWGKeys->Has();
  // Starts as a no-op, so both branches below can call it even when Relogin was not needed.
  std::function<void()> gamesNext = [] {};
  if (newLink || oldToken != token) gamesNext = core_.games().Relogin(token, hadKey && tokenChanged);
  if (tokenChanged) {
    // In the background, so the login does not wait for these calls. Logout comes last because
    // Revoke still needs the old token to be accepted.
    core_.goSafe("revoke-old-token", [this, oldToken, hadKey, gamesNext] {
      if (hadKey) core_.games().Revoke(oldToken);
      gamesNext();
      core_.backend().Logout(oldToken);
    });
  } else {
    gamesNext();
  }
  // Needs a session to poll again, so a login without one does not retry.
  bool retryNow = token.empty() && how.tokenRetry && session;
  if (how.viaLink) {
    base::LogInfo("вход выполнен по ссылке из кабинета", {{"accountApi", !token.empty()}});
  } else {
    base::LogInfo("вход выполнен", {{"accountApi", !token.empty()}, {"tokenRetry", retryNow}});
  }

  // Captures copies, as it outlives this call. The token retry stands before Refresh, so that the
  // account is asked with a token that arrived late.
  core_.goSafe("fetch-after-login", [this, session, link, retryNow] {
    auto ctx = core_.ctx_.WithTimeout(core_.t_.FetchTimeout + 5s);
    static_cast<void>(core_.cache().Fetch(ctx));
    if (retryNow) retryLoginToken(session, link);
    core_.account().Refresh();
  });
  return std::nullopt;
}

// Polls the approved session again for its token. A failed check uses up one try; an approval with
// neither a token nor the retry flag ends the loop early. The stop returns without the warning.
void Login::retryLoginToken(const pair::SessionPtr& session, const std::string& link) {
  for (int i = 0; i < kTokenRetries; ++i) {
    if (!core_.ctx_.Sleep(core_.t_.LoginRetry)) return;
    auto poll = core_.d_.Pair->Check(core_.ctx_.WithTimeout(kTokenRetryCheck), session);
    if (!poll.status) continue;
    if (poll.outcome.State == pair::State::kApproved && !poll.outcome.ClientToken.empty()) {
      std::lock_guard secrets(secretsMu_);
      {
        StateLock lock(core_.mu_);
        // Checked under secretsMu_, which completeLogin also holds while storing: if another link
        // or a token came in during the poll, the late token is discarded.
        if (subURL_ != link || !token_.empty()) return;
      }
      SetToken(poll.outcome.ClientToken);
      base::LogInfo("токен клиента получен повторным опросом");
      return;
    }
    bool again = poll.outcome.State == pair::State::kWaiting ||
                 (poll.outcome.State == pair::State::kApproved && poll.outcome.ClientTokenRetry);
    if (!again) break;
  }
  base::LogWarn("вход без токена клиента: функции аккаунта (продление, поддержка) — после нового входа");
}

// Reads the token once and uses it for both remote calls before endLogin. The games key goes
// first, while its token is still valid. Then loginMu_ keeps endLogin from overlapping a login
// being stored.
std::optional<ipc::ErrorInfo> Login::Logout() {
  std::string token = CurrentToken();
  if (core_.d_.AWGKeys && core_.d_.AWGKeys->Has()) core_.games().Revoke(token);
  core_.backend().Logout(token);
  std::lock_guard login(loginMu_);
  auto failed = endLogin(std::nullopt);
  base::LogInfo("выход выполнен");
  return failed;
}

}  // namespace app
