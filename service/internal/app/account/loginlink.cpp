// Login by a one-time code from the web cabinet: what the code would sign into, and its redeem, whose result the
// pairing login's completion stores. Off on this platform: the control channel's gate refuses both methods.
#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/log.hpp"
#include "base/text/encoding.hpp"
#include "core/clientapi/loginlink.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/service.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Bounds a whole preview or redeem; in a redeem the tries and the pauses between them share these
// 45 s.
constexpr auto kLinkLimit = 45s;
constexpr int kRedeemTries = 3;

// Builds the error side of a result, with the last two ErrorInfo fields left empty.
tl::unexpected<ipc::ErrorInfo> fail(std::string_view code, std::string message) {
  return tl::unexpected(ipc::ErrorInfo{std::string(code), std::move(message), {}, {}});
}

// Accepts 32 to 64 characters, both ends included, from the URL-safe Base64 alphabet without
// padding: 31 letters are refused, 32 pass.
bool codeShape(std::string_view code) {
  if (code.size() < 32 || code.size() > 64) return false;
  return code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
         std::string_view::npos;
}

// The digest stands for the code in linkKey_, so the one-time code itself is not kept between
// calls. It is 64 hex digits, so it never equals the empty linkKey_ that means nothing to repeat.
std::string linkKey(std::string_view code) {
  auto d = crypto::Sha256(crypto::ByteView(reinterpret_cast<const uint8_t*>(code.data()), code.size()));
  return text::Hex(std::span<const uint8_t>(d.data(), d.size()));
}

// 18 random bytes give exactly 24 URL-safe characters (18 / 3 * 4), so no padding is lost. A
// failure of the random source is returned, and the redeem then stops before any request.
base::Result<std::string> newLinkRetry() {
  uint8_t bytes[18];
  if (auto ok = crypto::RandomBytes(bytes); !ok) return base::Fail(ok.error());
  return text::Base64(std::span<const uint8_t>(bytes, sizeof bytes), text::Base64Alphabet::kUrl,
                      text::Base64Padding::kUnpadded);
}

// Turns a failed call into the code and text the user gets. An error with a backend code is sorted
// by that code; one without it can only be told apart as unreachable or not.
ipc::ErrorInfo linkError(const base::Error& e, std::string_view support) {
  const clientapi::Error* typed = clientapi::AsError(e);
  auto info = [](std::string_view code, std::string message) {
    return ipc::ErrorInfo{std::string(code), std::move(message), {}, {}};
  };
  const std::string failed = "Не получилось войти. Попробуйте ещё раз.";
  if (!typed) {
    if (e.Is(clientapi::ErrUnreachable)) return info("link_busy", "Сервер сейчас занят, попробуйте через минуту.");
    return info("link_failed", failed);
  }
  const std::string& c = typed->Code;
  if (c == "gone") {
    return info("link_gone",
                "Ссылка больше не действует. Вернитесь в личный кабинет и нажмите «Войти в приложение» ещё раз.");
  }
  if (c == "legacy") {
    return info("link_legacy",
                "Этот аккаунт на старой схеме подписки, приложение Orvanta VPN с ней не работает. Напишите в "
                "поддержку " +
                    std::string(support) + ".");
  }
  if (c == "blocked")
    return info("link_blocked", "Аккаунт заблокирован. Напишите в поддержку " + std::string(support) + ".");
  if (c == "expired" || c == "no_subscription") {
    return info("link_no_subscription", "У этого аккаунта нет действующей подписки. Продлите её в личном кабинете.");
  }
  if (c == "disabled" || c == "forbidden" || c == "not_found") {
    return info("link_disabled", "Вход по ссылке из кабинета пока недоступен. Войдите по коду — «Открыть Telegram».");
  }
  if (c == "limit_full") {
    // The numbers are shown only with a positive limit: Used 3 and Limit 3 give "(3 из 3)".
    // Otherwise the text goes without them.
    if (typed->Limit > 0) {
      return info("link_limit_full",
                  fmt::format("В подписке заняты все места ({} из {}). Отключите ненужное устройство в личном "
                              "кабинете и нажмите «Повторить».",
                              typed->Used, typed->Limit));
    }
    return info("link_limit_full",
                "В подписке заняты все места. Отключите ненужное устройство в личном кабинете и нажмите «Повторить».");
  }
  if (c == "rate_limited") return info("link_rate_limited", "Слишком много попыток, подождите несколько минут.");
  if (c == "panel_unavailable") return info("link_busy", "Сервер сейчас занят, попробуйте через минуту.");
  // A backend code not listed above ends in the same general failure as an untyped error.
  return info("link_failed", failed);
}

}  // namespace

// Checks shared by preview and redeem, made before any lock or request; nullopt means go on. The
// API check must stay ahead of the backend calls, and a malformed code costs no request.
std::optional<ipc::ErrorInfo> Login::linkPrecheck(std::string_view code) {
  if (core_.backend().LongNow())
    return ipc::ErrorInfo{"long_running", "Сначала дождитесь конца проверки сети.", {}, {}};
  if (!core_.d_.API) {
    return ipc::ErrorInfo{
        "link_disabled", "Вход по ссылке из кабинета пока недоступен. Войдите по коду — «Открыть Telegram».", {}, {}};
  }
  if (!codeShape(code)) return ipc::ErrorInfo{"link_failed", "Не получилось войти. Попробуйте ещё раз.", {}, {}};
  return std::nullopt;
}

tl::expected<ipc::LoginLinkPreviewResult, ipc::ErrorInfo> Login::LinkPreview(const base::Context& ctx,
                                                                             std::string_view code) {
  if (auto refused = linkPrecheck(code)) return tl::unexpected(*refused);
  std::string token;
  {
    // The token is copied under the state lock, which is released before the network call. It
    // stays empty when nobody is logged in or a sign-out mark is set.
    StateLock lock(core_.mu_);
    if (!subURL_.empty() && !signedOut_) token = token_;
  }
  auto preview = core_.backend().Call<clientapi::LinkPreview>(
      ctx.WithTimeout(kLinkLimit), true,
      [&](const base::Context& c, const clientapi::Client& api) { return api.LoginLinkPreview(c, code, token); });
  if (!preview) {
    base::LogInfo("предпросмотр ссылки входа не удался", {{"err", preview.error().Message()}});
    return tl::unexpected(linkError(preview.error(), core_.d_.SupportHandle));
  }
  // Same has three states: absent means the backend did not say, which differs from false, another
  // account.
  std::string_view same = !preview->Same ? "не сказал" : *preview->Same ? "тот же" : "другой";
  base::LogInfo("ссылка входа из кабинета разобрана ботом", {{"same", same}});
  return ipc::LoginLinkPreviewResult{preview->Label, preview->Same, preview->ExpiresIn};
}

tl::expected<std::string, ipc::ErrorInfo> Login::LinkRedeem(const base::Context& ctx, std::string_view code) {
  if (auto refused = linkPrecheck(code)) return tl::unexpected(*refused);
  // Held through the network tries and the completion, so a second redeem waits and then sees the
  // linkKey_ and linkRetry_ this one left.
  std::lock_guard link(linkMu_);
  std::string key = linkKey(code);
  std::string retry;
  // A repeat of the last unsettled code sends the same retry token again; another code gets a
  // fresh one.
  if (linkKey_ == key) {
    retry = linkRetry_;
  } else if (auto fresh = newLinkRetry()) {
    retry = *fresh;
  } else {
    base::LogError("вход по ссылке: метка повтора не создана");
    return fail("link_failed", "Не получилось войти. Попробуйте ещё раз.");
  }

  auto limit = ctx.WithTimeout(kLinkLimit);
  clientapi::LoginLinkResult result;
  base::Status st = base::Ok();
  for (int i = 0; i < kRedeemTries; ++i) {
    if (i > 0) {
      auto pause = core_.t_.LoginRetry;
      // The pause is cut to the time left: with 2 s remaining, a longer LoginRetry sleeps 2 s.
      if (auto left = limit.Remaining(); left && *left < pause) pause = std::chrono::duration_cast<Dur>(*left);
      static_cast<void>(limit.Sleep(pause));
    }
    st = core_.backend().Do(limit, true, [&](const base::Context& c, const clientapi::Client& api) -> base::Status {
      auto r = api.LoginLinkRedeem(c, code, retry);
      if (!r) return base::Fail(r.error());
      result = std::move(*r);
      return base::Ok();
    });
    // Only an unreachable backend is worth another try, with the same retry token. Success, any
    // other error, the end of the time limit or a stopping service leaves the loop.
    if (st || !st.error().Is(clientapi::ErrUnreachable) || limit.Done().Fired() || core_.stopping()) break;
  }
  if (!st) {
    // The call failed, yet its error carries an issued token. That token will not be stored, so it
    // is logged out at the backend, and the retry pair is forgotten.
    if (const clientapi::LoginLinkResult* issued = clientapi::IssuedToken(st.error());
        issued && !issued->ClientToken.empty()) {
      linkKey_.clear();
      linkRetry_.clear();
      core_.backend().Logout(issued->ClientToken);
    } else if (st.error().Is(clientapi::ErrUnreachable) || st.error().Is(clientapi::ErrBadResponse)) {
      // No usable answer came, so whether the code was redeemed is unknown. The pair is kept for
      // the user's next attempt with this code.
      linkKey_ = key;
      linkRetry_ = retry;
    } else {
      linkKey_.clear();
      linkRetry_.clear();
    }
    base::LogInfo("обмен ссылки входа не удался", {{"err", st.error().Message()}});
    return tl::unexpected(linkError(st.error(), core_.d_.SupportHandle));
  }
  linkKey_.clear();
  linkRetry_.clear();
  // A returned value means failure here. There is no caller or pairing session to pass, hence the
  // two nulls. The pair is put back on failure, so the same code can be redeemed again with the
  // same retry token.
  if (completeLogin(nullptr, nullptr, result.SubURL, result.ClientToken, {.viaLink = true})) {
    linkKey_ = key;
    linkRetry_ = retry;
    return fail("link_failed", "Не получилось войти. Попробуйте ещё раз.");
  }
  return std::string("approved");
}

}  // namespace app
