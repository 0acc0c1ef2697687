// Account actions: the caller's right to the account, the checks of the input, one backend call each, and their
// failures as the user sees them.
#include "service/internal/app/account/actions.hpp"

#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/rights.hpp"
#include "service/internal/app/account/unixtime.hpp"
#include "service/internal/app/service.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// One deadline covers the whole action, a second attempt included. With a call that goes through
// the tunnel first, Backend::Do gives that attempt 3/5 of the 20 s, so 12 s, and about 8 s stay
// for the direct one.
constexpr auto kActionLimit = 20s;
// Counted in code points after trimming, not in bytes: 50 Cyrillic letters take 100 bytes and
// still pass. The number is also written out in kNameTooLong, so the two change together; the same
// holds for kMessageMax and its text in SupportSend.
constexpr size_t kNameMax = 50;
constexpr size_t kMessageMax = 2000;
constexpr size_t kTicketMax = 3 * 1024 * 1024;
// The starting value of the estimate in FitTicket: an allowance for the part of the encoded ticket
// around its messages.
constexpr size_t kTicketFrame = 256;

constexpr std::string_view kNameTooLong = "Название длиннее 50 символов. Сократите его.";

tl::unexpected<ipc::ErrorInfo> fail(std::string_view code, std::string_view message) {
  return tl::unexpected(ipc::ErrorInfo{std::string(code), std::string(message), {}, {}});
}

// Gives an empty string when the error is not a typed answer of the backend. The comparisons with
// known codes then all fail, and the caller ends in the general translation of Backend::Error.
std::string backendCode(const base::Error& e) {
  const clientapi::Error* typed = clientapi::AsError(e);
  return typed ? typed->Code : std::string();
}

}  // namespace

AccountActions::AccountActions(Service& core) : core_(core) {}

// Gives nullopt when the caller may go on. The owner is copied under the state lock, so the rights
// check and the log line run after the lock is released.
std::optional<ipc::ErrorInfo> AccountActions::ownerOnly(const peer::Info* caller, bool strict) {
  std::string owner;
  {
    StateLock lock(core_.mu_);
    owner = core_.login().Owner(lock);
  }
  // The two checks part when no owner is known: the strict one then refuses an unelevated caller,
  // the other lets the caller pass.
  auto refused = strict ? OwnerStrict(caller, owner) : OwnerOnly(caller, owner);
  if (!refused) return std::nullopt;
  base::LogWarn(refused->logLine, {{"session", caller ? caller->Session : 0}});
  return refused->error;
}

tl::expected<ipc::DeviceRenameResult, ipc::ErrorInfo> AccountActions::DeviceRename(const base::Context& ctx,
                                                                                   const peer::Info* caller,
                                                                                   std::string_view name) {
  if (auto refused = ownerOnly(caller, false)) return tl::unexpected(*refused);
  // Trimming comes before the count, so spaces at the ends do not use up the limit: 50 letters and
  // three trailing spaces are accepted as 50.
  name = text::TrimSpace(name);
  if (!text::IsValidUtf8(name) || text::RuneCount(name) > kNameMax) return fail("bad_params", kNameTooLong);
  // This copy of the token serves the call, the translation of its failure and the update of the
  // cache. All three therefore speak of the same login, even if the current token changes while
  // the request runs.
  auto token = core_.backend().NeedToken();
  if (!token) return tl::unexpected(token.error());

  auto named = core_.backend().Call<std::string>(
      ctx.WithTimeout(kActionLimit), true,
      [&](const base::Context& c, const clientapi::Client& api) { return api.RenameDevice(c, *token, name); });
  if (!named) {
    base::LogWarn("устройство не переименовано", {{"err", named.error().Message()}});
    std::string code = backendCode(named.error());
    // The codes handled here need a text about renaming. Backend::Error does not know
    // "device_not_found", for one, and would report it as a server that cannot be reached.
    if (code == "device_not_found") {
      return fail("device_not_found", "Подключитесь один раз, тогда можно будет переименовать.");
    }
    if (code == "invalid_name" || named.error().Is(clientapi::ErrTooLarge)) {
      return fail("bad_params", kNameTooLong);
    }
    if (code == "panel_error") {
      return fail("panel_unavailable", "Сервер сейчас не отвечает. Попробуйте переименовать через минуту.");
    }
    return tl::unexpected(core_.backend().Error(*token, named.error()));
  }
  base::LogInfo("устройство переименовано");
  // The name used from here on is the one the backend answered with, not the input. When no cached
  // record took it, a background refresh fetches the record, and the reply to the user does not
  // wait for that.
  if (!core_.account().NoteRename(*token, *named)) {
    core_.goSafe("account-refresh", [this] { core_.account().Refresh(); });
  }
  return ipc::DeviceRenameResult{*named};
}

tl::expected<ipc::RenewLinkResult, ipc::ErrorInfo> AccountActions::CabinetLink(const base::Context& ctx,
                                                                               const peer::Info* caller,
                                                                               std::string_view open) {
  // An unknown page is refused before the rights, the token and the network are touched, so past
  // this line `open` is one of three known words.
  if (open != "renew" && open != "email" && open != "support") {
    return fail("bad_params", "Неизвестный экран кабинета: нужен «renew», «email» или «support».");
  }
  if (auto refused = ownerOnly(caller, open == "email")) return tl::unexpected(*refused);
  auto token = core_.backend().NeedToken();
  if (!token) return tl::unexpected(token.error());

  clientapi::RenewLink link;
  // Uses Do because one operation may make two requests. A second attempt past the tunnel runs the
  // whole operation again, from the cabinet link on; `link` is written only on success.
  auto st = core_.backend().Do(ctx.WithTimeout(kActionLimit), true,
                               [&](const base::Context& c, const clientapi::Client& api) -> base::Status {
                                 auto r = api.CabinetLink(c, *token, open);
                                 // Only the renewal page has another endpoint to fall back to. For
                                 // "email" and "support" a "not_found" stays a failure, which
                                 // Backend::Error turns into "panel_unavailable".
                                 if (!r && open == "renew" && clientapi::IsCode(r.error(), "not_found")) {
                                   r = api.RenewLink(c, *token);
                                 }
                                 if (!r) return base::Fail(r.error());
                                 link = std::move(*r);
                                 return base::Ok();
                               });
  if (!st) {
    base::LogWarn("ссылка в кабинет не получена", {{"open", open}, {"err", st.error().Message()}});
    std::string code = backendCode(st.error());
    if (code == "already_linked") {
      // The answer says that the account already has an e-mail login, which the cached record may
      // not show yet. A limit of zero makes that record due at once.
      core_.account().Expire(*token, 0s);
      // The pointer is not null here: backendCode gives a non-empty code only for a typed error.
      if (clientapi::AsError(st.error())->Reason == "no_password") {
        return fail("not_admin",
                    "Почта у аккаунта уже есть, а пароля нет. Задайте пароль в личном кабинете в боте — тогда "
                    "сможете входить на сайте.");
      }
      return fail("bad_params", "Вход на сайте уже подключён: откройте сайт и войдите по почте и паролю.");
    }
    if (code == "forbidden") {
      return fail("not_admin",
                  "Для этого аккаунта привязать почту из приложения нельзя. Привяжите её в личном кабинете в боте.");
    }
    return tl::unexpected(core_.backend().Error(*token, st.error()));
  }
  base::LogInfo("ссылка в кабинет выдана", {{"open", open}, {"link", link.Text()}});
  // The user may now change the account on the opened page, so the cached record is kept for at
  // most 30 s more.
  if (open == "email") core_.account().Expire(*token, 30s);
  return ipc::RenewLinkResult{link.URL, link.ExpiresIn};
}

tl::expected<ipc::SupportGetResult, ipc::ErrorInfo> AccountActions::SupportGet(const base::Context& ctx,
                                                                               const peer::Info* caller) {
  if (auto refused = ownerOnly(caller, false)) return tl::unexpected(*refused);
  auto token = core_.backend().NeedToken();
  if (!token) return tl::unexpected(token.error());
  // Two levels of absence: a failed call is an error, while a successful call with an empty
  // optional means that there is no ticket, and the reply carries null.
  auto ticket = core_.backend().Call<std::optional<clientapi::Ticket>>(
      ctx.WithTimeout(kActionLimit), true,
      [&](const base::Context& c, const clientapi::Client& api) { return api.Support(c, *token); });
  if (!ticket) {
    base::LogWarn("переписка с поддержкой не загружена", {{"err", ticket.error().Message()}});
    return tl::unexpected(core_.backend().Error(*token, ticket.error()));
  }
  return ipc::SupportGetResult{TicketIPC(*ticket)};
}

tl::expected<ipc::SupportGetResult, ipc::ErrorInfo> AccountActions::SupportSend(const base::Context& ctx,
                                                                                const peer::Info* caller,
                                                                                std::string_view text) {
  if (auto refused = ownerOnly(caller, false)) return tl::unexpected(*refused);
  text = text::TrimSpace(text);
  if (!text::IsValidUtf8(text) || text.empty()) return fail("bad_params", "Напишите сообщение.");
  // Kept for the log below, which records the length of the message and not its text.
  size_t length = text::RuneCount(text);
  if (length > kMessageMax) {
    return fail("bad_params", "Сообщение длиннее 2000 символов — разделите его на несколько.");
  }
  auto token = core_.backend().NeedToken();
  if (!token) return tl::unexpected(token.error());
  // Sent once: a second attempt past the tunnel could deliver the message twice.
  auto ticket = core_.backend().Call<clientapi::Ticket>(
      ctx.WithTimeout(kActionLimit), false,
      [&](const base::Context& c, const clientapi::Client& api) { return api.SupportSend(c, *token, text); });
  if (!ticket) {
    base::LogWarn("сообщение в поддержку не отправлено", {{"err", ticket.error().Message()}});
    return tl::unexpected(core_.backend().Error(*token, ticket.error()));
  }
  base::LogInfo("сообщение в поддержку отправлено", {{"len", static_cast<int64_t>(length)}});
  return ipc::SupportGetResult{TicketIPC(*ticket)};
}

std::optional<ipc::SupportTicket> TicketIPC(const std::optional<clientapi::Ticket>& t) {
  if (!t) return std::nullopt;
  ipc::SupportTicket out{t->ID, t->Status, {}};
  out.messages.reserve(t->Messages.size());
  for (const auto& m : t->Messages) out.messages.push_back({m.ID, m.From, m.Text, UnixSeconds(m.At)});
  // Taken before FitTicket shortens the list, because the log line derives the number of messages
  // left from it.
  size_t total = out.messages.size();
  if (size_t cut = FitTicket(out, kTicketMax); cut > 0) {
    base::LogInfo("переписка длинная — окну без самых старых сообщений",
                  {{"cut", static_cast<int64_t>(cut)}, {"left", static_cast<int64_t>(total - cut)}});
  }
  return out;
}

// Estimates the encoded size as the frame plus the share of each message, then drops messages from
// the front, which must be the oldest. With three shares of 100 bytes and a limit of 460, the
// estimate is 556; one removal brings it to 456, and the result is 1.
size_t FitTicket(ipc::SupportTicket& t, size_t limit) {
  std::vector<size_t> shares;
  shares.reserve(t.messages.size());
  size_t estimate = kTicketFrame;
  for (const auto& m : t.messages) {
    // The extra byte stands for the comma between messages.
    shares.push_back(json::Encode(m).size() + 1);
    estimate += shares.back();
  }
  // The estimate cannot wrap below zero, since it still holds the frame and the shares not yet
  // removed. When the limit is smaller than the frame, the loop ends with every message cut.
  size_t cut = 0;
  while (estimate > limit && cut < t.messages.size()) estimate -= shares[cut++];
  if (cut == 0) return 0;
  // The remaining tail is moved into a new vector, which is complete before it replaces the old
  // one; the texts are not copied.
  t.messages =
      std::vector<ipc::SupportMessage>(std::make_move_iterator(t.messages.begin() + static_cast<std::ptrdiff_t>(cut)),
                                       std::make_move_iterator(t.messages.end()));
  return cut;
}

}  // namespace app
