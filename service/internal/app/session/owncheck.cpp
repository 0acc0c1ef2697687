// The own proxy's end-to-end check past the tunnel, and what its verdicts tell the user: the test result of
// proxy.test, the connection error of a session through the proxy, and the error after such a run failed.
#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "core/health/ownproxy.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/run.hpp"
#include "service/internal/app/session/session.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Bounds one full check, whether proxy.test asked for it or a failed run did. The limit is set on
// the context that Check hands to ProxyCheck.
constexpr auto kCheckLimit = 20s;

// The map compares with std::less<>, so titleOf can look up a string_view without building a
// std::string. The "error" entry has to stay: titleOf falls back to it with at(), which throws
// when the key is missing.
const std::map<std::string, std::string, std::less<>>& titles() {
  static const std::map<std::string, std::string, std::less<>> kTitles = {
      {"dns", "Не нашли адрес прокси"},
      {"tcp", "Прокси не отвечает"},
      {"auth", "Прокси не принял логин или пароль"},
      {"protocol", "Не тот тип прокси"},
      {"upstream", "Прокси не пускает в интернет"},
      {"timeout", "Прокси долго не отвечает"},
      {"error", "Не удалось проверить прокси"},
  };
  return kTitles;
}

// A verdict without an entry, such as "strange", gets the title of "error".
std::string titleOf(std::string_view verdict) {
  auto it = titles().find(verdict);
  return it == titles().end() ? titles().at("error") : it->second;
}

// Auth, protocol and upstream failures name the proxy's own reason, once.
std::string withDetail(std::string message, const health::ProxyResult& r) {
  // Other verdicts drop the detail from the user's text: for "tcp" with "refused" the message
  // comes back unchanged.
  if (r.Verdict != "auth" && r.Verdict != "protocol" && r.Verdict != "upstream") return message;
  // Trimmed once here and once after the dots go, because removing a dot can expose a space: " bad
  // . " becomes "bad .", then "bad ", then "bad". The dots go because the sentence gets its own at
  // the end.
  std::string detail(text::TrimSpace(r.Detail));
  while (!detail.empty() && detail.back() == '.') detail.pop_back();
  detail = std::string(text::TrimSpace(detail));
  // The comparison ignores case, so a detail that the message already contains is not said twice.
  if (detail.empty() || text::ToLower(message).find(text::ToLower(detail)) != std::string::npos) return message;
  return message + " Подробнее: " + detail + ".";
}

// The messages that the connection error and the test dialog word alike; auth and timeout differ.
std::string commonMessage(std::string_view type, std::string_view verdict) {
  if (verdict == "dns") return "Не нашли адрес прокси. Проверьте, правильно ли он записан.";
  if (verdict == "tcp") {
    return "Прокси не отвечает. Проверьте адрес и порт; если они верные — прокси сейчас недоступен из вашей сети.";
  }
  if (verdict == "protocol") {
    // Any type other than "http" is worded as SOCKS5.
    return std::string("Прокси отвечает не как ") + (type == "http" ? "HTTP" : "SOCKS5") +
           "-прокси. Проверьте тип прокси и порт.";
  }
  if (verdict == "upstream") {
    return "Прокси принял соединение, но не пускает дальше в интернет. Проверьте, не закончились ли у прокси трафик "
           "или срок.";
  }
  // The fallback for "error" and for unknown verdicts. Both callers handle "auth" and "timeout"
  // themselves before they come here.
  return "Не удалось проверить прокси: нет сети у компьютера или соединение запретил фаервол.";
}

}  // namespace

// Starts from the table's title and replaces it in one case only, when the proxy asks for a login
// that it was not given in an accepted form: there the verdict is "auth" too, but NeedAuth is set.
ipc::ErrorInfo errOwnProxy(std::string_view type, const health::ProxyResult& r) {
  const std::string& v = r.Verdict;
  std::string title = titleOf(v), message;
  // Has to come before the plain "auth" branch, which would otherwise catch this case as well.
  if (v == "auth" && r.NeedAuth) {
    title = "Прокси просит логин и пароль";
    message = "Прокси просит логин и пароль. Впишите их в настройках своего прокси.";
  } else if (v == "auth") {
    message = "Прокси не принял логин или пароль. Проверьте их в настройках своего прокси.";
  } else if (v == "timeout") {
    message =
        "Прокси соединился, но не ответил вовремя: он перегружен или долго соединяется с сайтами. Пробуем снова; если "
        "повторяется — нажмите «Проверить» в настройках своего прокси.";
  } else {
    message = commonMessage(type, v);
  }
  return ipc::ErrorInfo{"proxy_failed", withDetail(std::move(message), r), std::move(title)};
}

// Branches like errOwnProxy, but the advice fits the test dialog: it points to the fields above
// and promises no new attempt.
std::string ownTestMessage(std::string_view type, const health::ProxyResult& r) {
  const std::string& v = r.Verdict;
  std::string message;
  if (v == "auth" && r.NeedAuth) {
    message = "Прокси просит логин и пароль — впишите их выше.";
  } else if (v == "auth") {
    message = "Прокси не принял логин или пароль. Проверьте их.";
  } else if (v == "timeout") {
    message =
        "Прокси соединился, но не ответил вовремя: он перегружен или долго соединяется с сайтами. Проверьте ещё раз "
        "чуть позже; не помогает — проверьте тип прокси.";
  } else {
    message = commonMessage(type, v);
  }
  return withDetail(std::move(message), r);
}

// The error side is for a check that could not begin: a bad draft, no stored proxy, or a long
// measurement in progress. A check that ran and failed is an ordinary result, with ok left unset
// and the reason, title and message filled in.
tl::expected<ipc::ProxyTestResult, ipc::ErrorInfo> OwnProxy::Test(const base::Context& ctx,
                                                                  const std::optional<ipc::ProxyConfig>& draft) {
  auto stored = Current();
  OwnRecord target;
  if (draft) {
    // The routes do not matter to the check: a draft's half-chosen routes are no reason to refuse it.
    ipc::ProxyConfig bare = *draft;
    bare.routes.clear();
    bare.routesProfileId.clear();
    // The stored record is passed along so that a draft with an empty password can borrow the
    // stored one. Nothing is saved here.
    auto rec = FromParams(stored, bare);
    if (!rec) return tl::unexpected(rec.error());
    target = std::move(*rec);
  } else if (stored) {
    target = *stored;
  } else {
    return tl::unexpected(OwnNotConfigured());
  }
  // Asked only after the target is known, so a bad draft is reported as such even during a long
  // measurement.
  if (core_.backend().LongNow()) {
    return tl::unexpected(ipc::ErrorInfo{"long_running", std::string(kLongMeasureText)});
  }
  // The host goes in as written, possibly as a name; Check supplies the lookup for it.
  auto r = Check(ctx.WithTimeout(kCheckLimit), false, TunSession(), target);
  base::LogInfo("проверка своего прокси",
                {{"type", target.Type}, {"verdict", r.Verdict}, {"ms", r.Ms}, {"detail", r.Detail}});
  ipc::ProxyTestResult out;
  if (r.Verdict == "ok") {
    out.ok = true;
    out.ms = r.Ms;
    out.ip = r.IP;
    out.country = r.Country;
    return out;
  }
  out.reason = r.Verdict;
  // Only the title is taken from the connection error, so both places name a failure alike.
  out.title = errOwnProxy(target.Type, r).title;
  out.message = ownTestMessage(target.Type, r);
  return out;
}

// Picks the resolver by preference. With a tunnel DirectLookup comes first and Resolve second;
// without one the order is reversed. The last DirectLookup call is reached only without a tunnel,
// hence the false.
net::LookupFunc OwnProxy::lookup(bool tunnel) {
  const Deps& d = core_.deps();
  if (tunnel && d.DirectLookup) return d.DirectLookup(true);
  if (d.Resolve) return d.Resolve;
  if (d.DirectLookup) return d.DirectLookup(false);
  return nullptr;
}

// Turns whatever is thrown while preparing or running the check into the "error" verdict, so
// callers handle only verdicts.
health::ProxyResult OwnProxy::Check(const base::Context& ctx, bool quick, bool tunnel, const OwnRecord& target) {
  const Deps& d = core_.deps();
  try {
    health::ProxyCheck opts;
    if (d.DirectDial) {
      // The dialer is copied so that the lambda owns it and does not depend on the reference d.
      auto dial = d.DirectDial;
      opts.Dial = [dial, tunnel](const base::Context& c, std::string_view, std::string_view address) {
        return dial(c, address, tunnel);
      };
    }
    opts.Lookup = lookup(tunnel);
    opts.Quick = quick;
    health::ProxyTarget t{target.Type, target.Host, static_cast<int>(target.Port), target.User, target.Pass};
    return d.ProxyCheck(ctx, opts, t);
  } catch (const std::exception& e) {
    base::LogError("сбой проверки своего прокси", {{"panic", e.what()}});
  } catch (...) {
    base::LogError("сбой проверки своего прокси", {{"panic", "неизвестное исключение"}});
  }
  health::ProxyResult failed;
  failed.Verdict = "error";
  // withDetail adds no detail for "error", so this text reaches the callers' log lines but not the
  // user.
  failed.Detail = "сбой проверки";
  return failed;
}

ipc::ErrorInfo OwnProxy::Failure(const std::shared_ptr<Session>& s, const ipc::ErrorInfo& err) {
  // Only an untitled xray_failed of a session that has not ended is worth a check. Any other error
  // passes through unchanged.
  if (err.code != "xray_failed" || !err.title.empty() || s->Ended()) return err;
  auto rec = Current();
  if (!rec) return OwnNotConfigured();
  const bool tunnel = s->mode == ipc::mode::kTun;
  OwnRecord target = *rec;
  // A name is replaced by its first resolved address. If nothing resolves, the name stays and the
  // check has to look it up itself, which lets it report the failure.
  if (!net::IpAddress::Parse(target.Host)) {
    auto addrs = resolve(s->ctx, target.Host, tunnel);
    if (!addrs.empty()) target.Host = addrs.front();
  }
  auto r = Check(s->ctx.WithTimeout(kCheckLimit), false, tunnel, target);
  base::LogInfo("свой прокси: проверка напрямую после неудачной попытки",
                {{"verdict", r.Verdict}, {"detail", r.Detail}});
  // The proxy passes the check directly although the run through it failed, so the error says that
  // the data does not get through instead of blaming the address or the login.
  if (r.Verdict == "ok") {
    return ipc::ErrorInfo{"proxy_failed",
                          "Прокси отвечает, но данные через него не идут. Пробуем снова; если повторится — нажмите "
                          "«Проверить» в настройках прокси.",
                          "Через прокси не идут данные"};
  }
  return errOwnProxy(rec->Type, r);
}

}  // namespace app
