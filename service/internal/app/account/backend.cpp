// Backend calls: the route, the second attempt past the tunnel, and the translation of failures.
#include "service/internal/app/account/backend.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/health/socks.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/service.hpp"

namespace app {
namespace {

using Millis = std::chrono::milliseconds;

constexpr std::string_view kUnreachable =
    "Не удалось связаться с сервером Orvanta VPN. Проверьте интернет и попробуйте ещё раз.";

// The stages of a base without a client of its own (its dial is always replaced): the system's trust.
const http::Client& fallbackHTTP() {
  using namespace std::chrono_literals;
  // Built once at first use and kept until the program ends. It is const, and WithDial derives a
  // separate client from it, so calls can share it.
  static const http::Client client(http::ClientOptions{.limits = {.connect = 10s, .tls = 10s, .headers = 15s}});
  return client;
}

// A client that reaches every target through `dial`; the network name is not passed on.
std::shared_ptr<const http::Client> viaHTTP(
    const std::shared_ptr<const http::Client>& base,
    std::function<base::Result<base::StreamPtr>(const base::Context&, std::string_view)> dial) {
  // The lambda owns `dial`, so the client can be used after viaHTTP has returned.
  auto through = [dial = std::move(dial)](const base::Context& ctx, std::string_view, std::string_view target) {
    return dial(ctx, target);
  };
  // Without a base client the fallback supplies the settings; in both cases only the dial is
  // replaced, in a new client.
  const http::Client& from = base ? *base : fallbackHTTP();
  return std::make_shared<const http::Client>(from.WithDial(std::move(through)));
}

ipc::ErrorInfo info(std::string_view code, std::string message) { return {std::string(code), std::move(message)}; }

}  // namespace

Backend::Backend(Service& core) : core_(core) {}

APIRoute Backend::Route() { return core_.sessions().Route(); }

clientapi::Client Backend::ClientFor(const APIRoute& route) const {
  // Works on a copy, so the timeout and the HTTP client set below do not reach the shared
  // configuration. The pointer must not be null; Do checks it before calling.
  clientapi::Client c = *core_.d_.API;
  if (c.Timeout <= Millis(0)) c.Timeout = std::chrono::duration_cast<Millis>(core_.t_.APITimeout);
  // A SOCKS address takes precedence over the `tun` flag. With neither, or with `tun` but no
  // DirectDial, the configured client is used unchanged. The dial functions capture their values
  // by copy and do not depend on `route`.
  if (!route.socks.empty()) {
    c.HTTP = viaHTTP(c.HTTP, [socks = route.socks](const base::Context& ctx, std::string_view target) {
      return health::DialSocks(ctx, socks, target);
    });
  } else if (route.tun && core_.d_.DirectDial) {
    c.HTTP = viaHTTP(c.HTTP, [dial = core_.d_.DirectDial](const base::Context& ctx, std::string_view target) {
      return dial(ctx, target, true);
    });
  }
  return c;
}

base::Status Backend::Do(const base::Context& ctx, bool tunnelFirst, const Op& op) {
  if (!core_.d_.API) return base::Fail("API бота не настроен");
  // Read once: both attempts follow this snapshot, even if the session changes in between.
  APIRoute route = Route();
  if (!route.socks.empty()) {
    base::Context attempt = ctx;
    // Leaves time for the direct attempt: with 20 s left the tunnel gets 12 s. Without a deadline,
    // or when no second attempt is wanted, the context stays as it is.
    if (auto left = ctx.Remaining(); tunnelFirst && left) attempt = ctx.WithTimeout(*left * 3 / 5);
    auto st = op(attempt, ClientFor(APIRoute{route.socks, false}));
    // An answer from the backend, even a refusal, is final; only failing to reach it justifies a
    // second attempt. That also needs a live context, a service that is not stopping and, while
    // `tun` is set, a DirectDial to get past the tunnel.
    bool direct = !st && tunnelFirst && st.error().Is(clientapi::ErrUnreachable) && !ctx.Done().Fired() &&
                  !core_.stopping() && !(route.tun && !core_.d_.DirectDial);
    if (!direct) return st;
    base::LogDebug("API бота через туннель не ответил, пробуем напрямую", {{"err", st.error().Message()}});
  }
  // Reached as the second attempt or, without a SOCKS address, as the only one. The empty address
  // keeps ClientFor off the SOCKS branch.
  return op(ctx, ClientFor(APIRoute{{}, route.tun}));
}

// More than a translation: two of the codes also change the login state, so call it once per
// failure and with the token that the failed call used. Typed codes are tested first, then the
// general kinds of error; what matches neither is shown as an unreachable server.
ipc::ErrorInfo Backend::Error(std::string_view token, const base::Error& err) {
  const clientapi::Error* typed = clientapi::AsError(err);
  std::string code = typed ? typed->Code : std::string();
  if (code == "blocked") {
    return info("blocked", "Аккаунт заблокирован. Напишите в поддержку в Telegram: " + core_.d_.SupportHandle + ".");
  }
  if (code == "forbidden") return info("not_admin", "Сервер Orvanta VPN не разрешил это действие для вашего аккаунта.");
  if (code == "not_found") {
    return info("panel_unavailable",
                "Сервер Orvanta VPN пока не поддерживает эту функцию. Напишите нам через личный кабинет на сайте.");
  }
  if (code == "signed_out") {
    core_.login().BotSignedOut(std::string(token));
    return info("no_token", "Вход на этом устройстве завершён: его убрали из аккаунта. Войдите заново по QR-коду.");
  }
  if (code == "bad_request") return info("bad_params", "Сервер не принял запрос. Проверьте текст и попробуйте снова.");
  if (code == "rate_limited") {
    // `typed` is not null here, since the code came from it. A wait of 90 s is shown as "2 мин";
    // without a wait the text asks for a minute.
    if (typed->RetryAfter > Millis(0)) {
      return info("panel_unavailable", "Слишком часто. Попробуйте снова через " + HumanWait(typed->RetryAfter) + ".");
    }
    return info("panel_unavailable", "Слишком много запросов. Подождите минуту и попробуйте снова.");
  }
  if (code == "unauthorized") {
    core_.login().DropToken(token);
    return info("no_token", std::string(kReloginText));
  }
  if (code == "no_subscription") return info("expired", "Подписки нет или она закончилась. Продлите её на сайте.");
  if (err.Is(clientapi::ErrNoToken)) return info("no_token", std::string(kReloginText));
  if (err.Is(clientapi::ErrTooLarge)) return info("bad_params", "Слишком длинно.");
  return info("panel_unavailable", std::string(kUnreachable));
}

base::Result<clientapi::Rev> Backend::Rev(const base::Context& ctx, const std::string& token) {
  using namespace std::chrono_literals;
  // The limit covers both attempts: were APITimeout 10 s, the total would be 15 s, of which the
  // tunnel gets up to 9 s.
  return Call<clientapi::Rev>(ctx.WithTimeout(core_.t_.APITimeout + 5s), true,
                              [&](const base::Context& c, const clientapi::Client& api) { return api.Rev(c, token); });
}

void Backend::Logout(const std::string& token) {
  using namespace std::chrono_literals;
  if (!core_.d_.API || token.empty()) return;
  // Derived from the service's own context, not from a caller's. Of the 4 s, the attempt through
  // the tunnel gets up to 2.4 s.
  auto ctx = core_.ctx_.WithTimeout(4s);
  auto st = Call<json::Value>(ctx, true, [&](const base::Context& c, const clientapi::Client& api) {
    return api.Do(c, "POST", "/logout", token, clientapi::Body::Raw("{}"), 64 * 1024);
  });
  if (!st) {
    base::LogWarn("токен на сервере не отозван (сам истечёт или его отзовут из бота)", {{"err", st.error().Message()}});
  }
}

bool Backend::LongNow() const { return core_.diagnostics().LongNow(); }

bool Backend::WaitLongCheck() {
  using namespace std::chrono_literals;
  while (LongNow()) {
    // A sleep cut short by the stop ends the wait with false. The check after the loop covers a
    // stop when no long check was running.
    if (!core_.ctx_.Sleep(5s)) return false;
  }
  return !core_.stopping();
}

tl::expected<std::string, ipc::ErrorInfo> Backend::NeedToken() {
  std::string token;
  bool linked = false;
  {
    // Both values are read under one lock, so they describe the same moment.
    StateLock lock(core_.mu_);
    token = core_.login().Token(lock);
    linked = core_.login().LoggedIn(lock);
  }
  // The order decides the text: without a login the user is told to log in, while a login that has
  // lost its token asks for a new one. On success the token is not empty and the API is
  // configured.
  if (!linked) return tl::unexpected(info("no_subscription", std::string(kNotLoggedInText)));
  if (token.empty() || !core_.d_.API) return tl::unexpected(info("no_token", std::string(kReloginText)));
  return token;
}

// Rounds up, so the user is not told to come back too early: 1001 ms gives "2 с", 60 000 ms "1
// мин" and 61 000 ms "2 мин". Zero or less gives "1 с".
std::string HumanWait(std::chrono::milliseconds d) {
  if (d < std::chrono::minutes(1)) {
    auto seconds = std::max<int64_t>(1, (d.count() + 999) / 1000);
    return fmt::format("{} с", seconds);
  }
  return fmt::format("{} мин", static_cast<int64_t>(std::ceil(static_cast<double>(d.count()) / 60000.0)));
}

}  // namespace app
