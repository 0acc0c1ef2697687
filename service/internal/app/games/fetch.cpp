// The channel's configuration from the backend: one fetch at a time per token, its outcome handed to the bridge or
// turned into a refusal window with a retry, and the checks that keep it current while a session owns the bridge.
//
// Every decision is made on what was read under awgMu_; the backend and the bridge are called without it, and
// results are written back only while the token, `run` and the bridge generation still match.
#include <algorithm>

#include "base/log.hpp"
#include "base/text/duration.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/session/sessions.hpp"
#include "service/internal/awg/channel.hpp"
#include "service/internal/awg/manager.hpp"

namespace app {

using namespace std::chrono_literals;

namespace {

// A rate limit without its own time asks again after this long.
constexpr base::Duration kRateWait = 60s;

// Codes after which the backend will not give this login a configuration for a while: it is dropped.
constexpr std::string_view kDropCodes[] = {"not_allowed",     "subscription_inactive", "device_not_found",
                                           "no_subscription", "unauthorized",          "signed_out",
                                           "blocked"};

bool sameServer(const clientapi::AWGServer& a, const clientapi::AWGServer& b) {
  return a.SameTunnel(b) && a.ID == b.ID && a.Label == b.Label && a.Applied == b.Applied;
}

// Equal in every field, keys included: such a configuration is not put on the tunnels again.
bool sameConfig(const clientapi::AWGConfig& a, const clientapi::AWGConfig& b) {
  return sameServer(a, b) && a.PublicKey == b.PublicKey && a.Skipped == b.Skipped &&
         std::equal(a.Servers.begin(), a.Servers.end(), b.Servers.begin(), b.Servers.end(), sameServer);
}

int64_t unixNanos(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<Games::Obtained> Games::Obtain(const base::Context& ctx, const std::string& token) {
  auto key = core_.d_.AWGKeys->Key();
  if (!key) return base::Wrap("ключ AmneziaWG", key.error());
  auto current = core_.backend().Call<std::optional<clientapi::AWGConfig>>(
      ctx, true, [&](const base::Context& c, const clientapi::Client& api) { return api.AWG(c, token); });
  if (!current) return base::Fail(current.error());
  if (*current && (*current)->PublicKey.bytes == (*key)->Public()) {
    return Obtained{std::make_shared<const clientapi::AWGConfig>(std::move(**current)), *key};
  }
  auto issue = [&](const AWGKeyPtr& k) {
    clientapi::AWGKey pub;
    pub.bytes = k->Public();
    return core_.backend().Call<clientapi::AWGConfig>(
        ctx, true, [&](const base::Context& c, const clientapi::Client& api) { return api.AWGIssue(c, token, pub); });
  };
  auto issued = issue(*key);
  if (!issued && clientapi::IsCode(issued.error(), "key_in_use")) {
    base::LogInfo("AmneziaWG: ключ уже у другого устройства — новая пара");
    key = core_.d_.AWGKeys->Rotate();
    if (!key) return base::Wrap("ключ AmneziaWG", key.error());
    issued = issue(*key);
  }
  if (!issued) return base::Fail(issued.error());
  return Obtained{std::make_shared<const clientapi::AWGConfig>(std::move(*issued)), *key};
}

std::shared_ptr<base::Signal> Games::Fetch(const SessionPtr& s, const std::string& token) {
  std::lock_guard lock(awgMu_);
  return fetchLocked(s, token);
}

std::shared_ptr<base::Signal> Games::fetchLocked(const SessionPtr& s, const std::string& token) {
  if (st_.fetching && st_.fetchTok == token) return st_.fetching;
  auto done = std::make_shared<base::Signal>();
  st_.fetching = done;
  st_.fetchTok = token;
  const uint64_t gen = st_.gen;
  std::shared_ptr<base::Signal> revoking = st_.revoking;
  core_.goSafe("awg-fetch", [this, s, token, gen, revoking, done] {
    // The fetch ends for its waiters and makes room for the next one however it ends, a failure inside included.
    struct End {
      Games& self;
      const std::shared_ptr<base::Signal>& done;
      ~End() {
        {
          std::lock_guard lock(self.awgMu_);
          if (self.st_.fetching == done) self.st_.fetching.reset();
        }
        done->Fire();
      }
    };
    {
      End end{*this, done};
      // The previous login's key is revoked before this login's configuration is asked for.
      if (revoking) base::Select(base::On(*revoking, [] {}), base::On(s->ctx.Done(), [] {}));
      const bool direct = core_.backend().Route().socks.empty();
      auto got = Obtain(s->ctx.WithTimeout(2 * core_.t_.APITimeout), token);
      apply(s, token, gen, direct, std::move(got));
    }
    ViaTunnel(s);
  });
  return done;
}

Games::Window Games::OffFor(const base::Error& err) const {
  const Timing& t = core_.t_;
  if (err.Is(clientapi::ErrAWGOff)) return {t.AWGOff, "off", true};
  const clientapi::Error* refusal = clientapi::AsError(err);
  const std::string code = refusal ? refusal->Code : "";
  if (std::find(std::begin(kDropCodes), std::end(kDropCodes), code) != std::end(kDropCodes)) {
    return {t.AWGOff, code, true};
  }
  auto capped = [&](base::Duration fallback) {
    base::Duration after = refusal->RetryAfter > 0ms ? base::Duration(refusal->RetryAfter) : fallback;
    return std::min<base::Duration>(t.AWGOff, after);
  };
  if (code == "unavailable") {
    std::string why = "unavailable";
    if (!refusal->Reason.empty()) why += "/" + refusal->Reason;
    return {capped(t.AWGBusy), why, false};
  }
  if (code == "rate_limited") return {capped(kRateWait), "rate_limited", false};
  if (err.Is(clientapi::ErrBadResponse)) return {t.AWGOff, "bad_response", true};
  if (err.Is(clientapi::ErrUnreachable) || err.Is(base::errc::kDeadline)) return {t.AWGNetRetry, "network", false};
  return {t.AWGBusy, code.empty() ? "error" : code, false};
}

void Games::apply(const SessionPtr& s, const std::string& token, uint64_t gen, bool direct,
                  base::Result<Obtained> outcome) {
  struct Sync {
    Games& g;
    ~Sync() { g.PreferSync(); }
  } sync{*this};
  if (!outcome) {
    if (clientapi::IsCode(outcome.error(), "signed_out")) core_.login().BotSignedOut(token);
    if (clientapi::IsCode(outcome.error(), "unauthorized")) core_.login().DropToken(token);
  }
  bool drop = false, restart = false;
  AWGConfigPtr applied;
  AWGKeyPtr key;
  uint64_t waitGen = 0;
  std::optional<Window> window;
  {
    std::lock_guard lock(awgMu_);
    if (token != st_.tok) return;
    if (!outcome) {
      if (s->ctx.Ended()) return;
      window = OffFor(outcome.error());
      st_.off = core_.clock_.Now() + window->length;
      st_.offWhy = window->why;
      st_.offGen = gen;
      st_.offNet = window->why == "network";
      st_.offDir = st_.offNet && direct;
      st_.offWait = !window->drop && !st_.offNet;
      if (!st_.offNet) deniedUntil_ = unixNanos(core_.clock_.WallNow()) + window->length.count();
      if (window->drop) {
        st_.cfg.reset();
        st_.key.reset();
        st_.at = {};
        have_ = false;
        if (st_.sess == s && st_.run) {
          st_.run.reset();
          drop = true;
        }
      }
    } else {
      st_.cfg = outcome->cfg;
      st_.key = outcome->key;
      st_.at = core_.clock_.Now();
      st_.off = {};
      st_.offWhy.clear();
      st_.offNet = st_.offDir = st_.offWait = false;
      deniedUntil_ = 0;
      have_ = true;
      if (needLocked(s.get()) && (!st_.run || !sameConfig(*st_.run, *outcome->cfg))) {
        st_.run = applied = outcome->cfg;
        key = outcome->key;
      }
      waitGen = st_.waitGen;
      restart = !applied && st_.want && st_.sess != s && !s->ctx.Ended();
    }
  }
  if (window) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(window->length);
    base::LogInfo("AmneziaWG недоступен, игры — основным туннелем",
                  {{"why", window->why}, {"retryIn", text::FormatDuration(whole)}});
    if (drop) dropTunnels();
    if (!window->drop) {
      const base::Duration wait = window->length;
      core_.goSafe("awg-retry", [this, s, token, wait] { retryLater(s, token, wait); });
    }
    return;
  }
  base::LogInfo("AmneziaWG: настройки получены", {{"awg", outcome->cfg->Text()}});
  if (restart) bridgeReady(s);
  if (applied && !applyTunnels(applied, key)) {
    std::lock_guard lock(awgMu_);
    if (st_.run == applied && st_.waitGen == waitGen) st_.run.reset();
  }
}

void Games::retryLater(const SessionPtr& s, const std::string& token, base::Duration wait) {
  if (!s->ctx.Sleep(wait)) return;
  bool running;
  {
    std::lock_guard lock(awgMu_);
    // A window of an earlier login is not this login's to retry: its own asks come with it.
    if (!needLocked(s.get()) || st_.tok != token || !mayAskLocked()) return;
    running = st_.run != nullptr;
    if (!running) fetchLocked(s, token);
  }
  if (running) refetchIfDown(s, token);
}

void Games::refreshLoop(const SessionPtr& s, uint64_t gen) {
  const base::Duration every = core_.t_.AWGRefresh;
  while (s->ctx.Sleep(every)) {
    std::lock_guard lock(awgMu_);
    if (st_.waitGen != gen) return;
    if (needLocked(s.get()) && st_.run && mayAskLocked() && st_.cfg && core_.clock_.Now() - st_.at >= every / 2) {
      fetchLocked(s, st_.tok);
    }
  }
}

void Games::waitUp(const SessionPtr& s, const std::string& token, uint64_t gen) {
  if (!s->ctx.Sleep(core_.t_.AWGUpWait)) return;
  {
    std::lock_guard lock(awgMu_);
    if (!needLocked(s.get()) || st_.waitGen != gen || st_.tok != token || !mayAskLocked()) return;
  }
  if (core_.d_.AWG->Status().Up) return;
  Fetch(s, token);
}

void Games::refetchIfDown(const SessionPtr& s, const std::string& token) {
  {
    std::lock_guard lock(awgMu_);
    if (!needLocked(s.get()) || st_.tok != token || !st_.cfg || !mayAskLocked() ||
        core_.clock_.Now() - st_.at < core_.t_.AWGRefetch) {
      return;
    }
  }
  if (core_.d_.AWG->Status().Up) return;
  Fetch(s, token);
}

void Games::onUp(bool up) {
  up_ = up;
  core_.publishStatus();
  if (up) return;
  SessionPtr owner;
  std::string tok;
  {
    std::lock_guard lock(awgMu_);
    if (!st_.run || !st_.sess || st_.sess->ctx.Ended()) return;
    owner = st_.sess;
    tok = st_.tok;
  }
  // The bridge calls this with none of its locks held, so its status can be read here.
  refetchIfDown(owner, tok);
}

void Games::ViaTunnel(const SessionPtr& s) {
  if (!core_.d_.AWG || !s || !s->connected.load()) return;
  std::lock_guard lock(awgMu_);
  if (st_.offDir && needLocked(s.get()) && !st_.run && !st_.fetching) {
    st_.off = {};
    st_.offDir = false;
    fetchLocked(s, st_.tok);
  }
}

}  // namespace app
