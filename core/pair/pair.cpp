// Pairing requests: one POST each, never redirected, answers read up to 64 KiB, statuses and reason words mapped.
#include "core/pair/pair.hpp"

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/take.hpp"
#include "base/json/write.hpp"
#include "base/regex/regex.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "core/internal/netx/netx.hpp"
#include "net/dns/client.hpp"
#include "net/url/url.hpp"

namespace pair {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Fail;

// A body of exactly 65536 bytes still passes; post refuses one byte more.
constexpr size_t kMaxAnswer = 65536;
// Used by New when the server sends no life, or one of zero or less.
constexpr auto kDefaultLife = 600s;
// A pairing session lives minutes; a longer life from the server is cut to this, which keeps its end on the clock.
constexpr int64_t kMaxLife = 86400;
// The chat service's public short-link host.
constexpr std::string_view kBotHost = "t.me";

// New and BotLink put the id into links unescaped, so only characters that need no escaping may
// pass. The pattern is built once, on first use.
const regex::Pattern& sessionID() {
  static const regex::Pattern p("^[A-Za-z0-9_-]{8,40}$");
  return p;
}
// Lowercase only: Check lowers the token before matching it.
const regex::Pattern& clientToken() {
  static const regex::Pattern p("^[0-9a-f]{64}$");
  return p;
}
// One letter and 4 to 31 more characters, so 5 to 32 in all. BotLink puts the name into its link
// unescaped.
const regex::Pattern& botName() {
  static const regex::Pattern p("^[A-Za-z][A-Za-z0-9_]{4,31}$");
  return p;
}

// The kind stays in the error, so callers can test it with Is, while a detail is added after its
// text: the kind's words, then ": HTTP 502".
Error sentinel(const base::ErrorKind& kind, std::string detail = {}) {
  if (detail.empty()) return Error(kind.name(), kind);
  return Error(std::move(detail)).Wrap(kind.name(), kind);
}

// One client shared by every Client whose HTTP is empty, built on first use.
const http::Client& ownClient() {
  static const http::Client client({
      .dial = dns::SystemIPv4Dial(10s),
      .limits = {.connect = 10s, .tls = 10s, .headers = 15s, .total = 15s},
  });
  return client;
}

// Plain http passes only to this machine itself. The rule holds for the base address and for the
// subscription link in an approval.
bool secure(const url::Url& u) {
  return u.scheme == "https" || (u.scheme == "http" && netx::IsLoopbackHost(u.HostName()));
}

// The members the pairing answers use, by their exact names.
struct Answer {
  // Optional, so that a missing member differs from false; New and BotLink demand true, and a
  // missing one fails them as well.
  std::optional<bool> ok;
  std::string id, code, secret, url, error, state, subURL, token, bot;
  std::optional<int64_t> expiresIn;
  bool tokenRetry = false;
};

// False when the body is no JSON object or a member has the wrong type.
bool decode(std::string_view body, Answer& a) {
  auto v = json::Parse(body);
  if (!v || !v->AsObject()) return false;
  const auto& o = *v->AsObject();
  // &= does not stop at the first bad member, so the rest are still filled in. The reason word of
  // an error answer thus survives a wrong type elsewhere.
  bool good = true;
  good &= json::TakeString(o, "id", a.id);
  good &= json::TakeString(o, "code", a.code);
  good &= json::TakeString(o, "secret", a.secret);
  good &= json::TakeString(o, "url", a.url);
  good &= json::TakeString(o, "error", a.error);
  good &= json::TakeString(o, "state", a.state);
  good &= json::TakeString(o, "sub_url", a.subURL);
  good &= json::TakeString(o, "client_token", a.token);
  good &= json::TakeString(o, "bot", a.bot);
  good &= json::TakeBool(o, "ok", a.ok);
  good &= json::TakeBool(o, "client_token_retry", a.tokenRetry);
  if (const auto* m = json::Present(o, "expires_in")) {
    // A value that is no number, or that Int64 refuses, spoils the answer; the "-" error is only a
    // marker and is never shown.
    auto n = m->AsNumber() ? m->AsNumber()->Int64() : base::Result<int64_t>(Fail("-"));
    if (n)
      a.expiresIn = *n;
    else
      good = false;
  }
  return good;
}

// The status is weighed before the reason word: 500 with "busy" is unavailable, 400 with "busy" is
// busy. What matches nothing, such as a 302, is a bad response.
Error statusErr(int status, std::string_view reason) {
  if (status == 429) return sentinel(errTooManyTries);
  if (status == 404) return sentinel(errCodeLoginOff);
  if (status == 503) return sentinel(errLoginBusy);
  // Must stay below the 503 line, which would otherwise never be reached.
  if (status >= 500) return sentinel(errLoginUnavailable, "HTTP " + std::to_string(status));
  if (reason == "busy") return sentinel(errLoginBusy);
  if (reason == "disabled") return sentinel(errCodeLoginOff);
  if (reason == "rate_limited") return sentinel(errTooManyTries);
  return sentinel(errLoginBadResponse, "HTTP " + std::to_string(status));
}

// Leaves exactly one slash at the seam: "base//" and "/pair/api/new" give "base/pair/api/new".
std::string join(std::string base, std::string_view path) {
  while (base.ends_with('/')) base.pop_back();
  while (path.starts_with('/')) path.remove_prefix(1);
  return base + "/" + std::string(path);
}

}  // namespace

WallTime Session::ExpiresAt() const {
  std::lock_guard lock(mu_);
  return expiresAt_;
}

void Session::SetExpiresAt(WallTime t) {
  std::lock_guard lock(mu_);
  expiresAt_ = t;
}

// Shows four characters of the id at most. ExpiresAt takes the lock, so Text must not be called
// with mu_ held.
std::string Session::Text() const { return "сеанс " + ID.substr(0, 4) + "… до " + text::FormatRfc3339(ExpiresAt()); }

std::string_view Name(State s) {
  switch (s) {
    case State::kWaiting: return "waiting";
    case State::kApproved: return "approved";
    case State::kDenied: return "denied";
    case State::kGone: return "gone";
    case State::kExpired: return "expired";
  }
  return "waiting";
}

std::string Outcome::Text() const {
  // The link and the token are shown only as present or absent.
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "вход: " + std::string(Name(State)) + ", ссылка " + flag(!SubURL.empty()) + ", токен " +
         flag(!ClientToken.empty()) + ", повторить за токеном " + flag(ClientTokenRetry);
}

Result<std::string> Client::BaseURL() const {
  std::string_view t = text::TrimSpace(Base);
  while (t.ends_with('/')) t.remove_suffix(1);
  // A Base of nothing but blanks, or nothing but slashes, counts as empty here and falls back to
  // the product's address.
  std::string base = t.empty() ? product::Get().pairBase : std::string(t);
  while (base.ends_with('/')) base.pop_back();
  auto u = url::Parse(base);
  if (!u || u->HostName().empty()) return Fail("pair: неверный адрес сервера входа");
  if (!secure(*u)) return Fail("pair: сервер входа только по https");
  return base;
}

namespace {

struct Posted {
  int status = 0;
  Answer answer;
};

// One POST of a JSON record; the answer decoded (a decoding failure counts only with status 200).
Result<Posted> post(const Client& c, const base::Context& ctx, std::string_view path, const json::Value& request) {
  // The address is checked on each call, so a bad Base fails before anything is sent.
  auto base = c.BaseURL();
  if (!base) return Fail(base.error());
  http::Request req{.method = "POST", .url = join(*base, path), .body = json::Write(request)};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  req.headers.Set("X-Client-Caps", "sublink");
  if (!c.UserAgent.empty()) req.headers.Set("User-Agent", c.UserAgent);

  // A redirect is never followed: its answer is taken as final, and it is no 200.
  auto resp = (c.HTTP ? *c.HTTP : ownClient()).Start(ctx, req);
  if (!resp) {
    auto reason = netx::Reason(resp.error());
    // When the context has ended, its own error is kept in the chain, so a caller can tell its
    // cancel or deadline from a server fault; errLoginUnavailable is there in both cases.
    if (ctx.Ended()) return Fail(ctx.Err().error().Wrap(reason).Wrap(errLoginUnavailable.name(), errLoginUnavailable));
    return Fail(sentinel(errLoginUnavailable, reason));
  }
  auto body = http::ReadCapped(ctx, *resp->stream, kMaxAnswer);
  if (!body) return Fail(sentinel(errLoginUnavailable, "ответ оборвался (" + netx::Reason(body.error()) + ")"));
  // The size is judged before the status, so an oversized error page is a bad response too.
  if (body->size() >= kMaxAnswer + 1) return Fail(sentinel(errLoginBadResponse, "слишком большой ответ"));
  Posted out{.status = resp->status};
  // Every answer is decoded, because error statuses may carry a reason word. Outside 200 a failed
  // decode is ignored and the status decides.
  if (!decode(*body, out.answer) && out.status == 200) return Fail(sentinel(errLoginBadResponse, "не JSON"));
  return out;
}

}  // namespace

Result<SessionPtr> Client::New(const base::Context& ctx) const {
  auto r = post(*this, ctx, "/pair/api/new", json::Object{});
  if (!r) return Fail(r.error());
  const auto& a = r->answer;
  if (r->status != 200) return Fail(statusErr(r->status, a.error));
  // The id is checked before it goes into the QR link below; the secret must have 1 to 200 bytes.
  if (a.ok != true || !sessionID().FullMatch(a.id) || a.secret.empty() || a.secret.size() > 200) {
    return Fail(sentinel(errLoginBadResponse, "нет id или секрета сеанса"));
  }
  std::string qr;
  if (auto link = text::TrimSpace(a.url); !link.empty()) {
    auto u = url::Parse(link);
    if (!u || (u->scheme != "https" && u->scheme != "http") || u->HostName().empty()) {
      return Fail(sentinel(errLoginBadResponse, "плохая ссылка для QR"));
    }
    qr = std::string(link);
  } else {
    // BaseURL can be dereferenced unchecked: post has already succeeded with the same Base.
    qr = join(*BaseURL(), "p/" + a.id);
  }
  auto now = ctx.clock().WallNow();
  // 0 gives 600 s, 60 gives 60 s, 100000000000 gives 86400 s. The cut comes before the addition,
  // so the sum cannot overflow.
  auto life = a.expiresIn && *a.expiresIn > 0 ? std::chrono::seconds(std::min(*a.expiresIn, kMaxLife)) : kDefaultLife;
  return std::make_shared<Session>(a.id, std::string(text::TrimSpace(a.code)), qr, now + life, a.secret);
}

Poll Client::Check(const base::Context& ctx, const SessionPtr& session) const {
  // Gone together with an error: this session cannot lead to a login any more, and the status says
  // why.
  auto gone = [](Error e) { return Poll{{.State = State::kGone}, base::Fail(std::move(e))}; };
  if (!session || session->ID.empty() || session->secret().empty()) return gone(Error("pair: сеанс не начат"));
  auto r = post(*this, ctx, "/pair/api/state", json::Object{{"id", session->ID}, {"secret", session->secret()}});
  // The default state is waiting, so a failed request does not end the session; the caller sees
  // the error and may poll again.
  if (!r) return Poll{{}, base::Fail(r.error())};
  auto now = ctx.clock().WallNow();
  // Taken before statusErr, which would read a 404 as code login switched off. The session's
  // stored end tells a session that ran out from one that vanished early.
  if (r->status == 404) return Poll{{.State = now > session->ExpiresAt() ? State::kExpired : State::kGone}, {}};
  const auto& a = r->answer;
  if (r->status != 200) return Poll{{}, base::Fail(statusErr(r->status, a.error))};

  // Unlike in New, zero is valid here and ends the session now. A missing or negative value leaves
  // the end as it was.
  if (a.expiresIn && *a.expiresIn >= 0) {
    session->SetExpiresAt(now + std::chrono::seconds(std::min(*a.expiresIn, kMaxLife)));
  }
  // Only the part before a colon counts: "denied:by user" becomes "denied". Without a colon find
  // gives npos and the whole word stays.
  auto word = a.state.substr(0, a.state.find(':'));
  if (word == "denied" || word == "failed") return Poll{{.State = State::kDenied}, {}};
  // Words this client does not know count as waiting, so polling goes on.
  if (word != "approved") return Poll{};

  auto link = text::TrimSpace(a.subURL);
  auto u = url::Parse(link);
  if (link.empty() || !u || u->HostName().empty()) {
    return gone(sentinel(errLoginBadResponse, "вход подтверждён, но ссылка подписки не пришла"));
  }
  if (!secure(*u)) return gone(sentinel(errLoginBadResponse, "ссылка подписки не https"));
  Outcome out{.State = State::kApproved, .SubURL = std::string(link)};
  // Lowered first, so 64 letters 'C' are accepted as 64 'c'. A malformed token does not undo the
  // approval: the link stands, and the server's retry flag is passed on instead.
  auto token = text::AsciiLower(text::TrimSpace(a.token));
  if (clientToken().FullMatch(token))
    out.ClientToken = token;
  else
    out.ClientTokenRetry = a.tokenRetry;
  return Poll{out, {}};
}

Result<std::string> Client::BotLink(const base::Context& ctx, const SessionPtr& session) const {
  // Session has a public constructor, so an id that did not come through New is checked again
  // before it enters the link.
  if (!session || !sessionID().FullMatch(session->ID)) return Fail("pair: сеанс не начат");
  auto r = post(*this, ctx, "/pair/api/state", json::Object{{"id", session->ID}});
  if (!r) return Fail(r.error());
  // A 200 without ok set to true matches no rule in statusErr and comes out as a bad response.
  if (r->status != 200 || r->answer.ok != true) return Fail(statusErr(r->status, ""));
  auto name = text::TrimSpace(r->answer.bot);
  if (name.starts_with('@')) name.remove_prefix(1);
  if (!botName().FullMatch(name)) return Fail(sentinel(errLoginBadResponse, "нет имени бота"));
  return "https://" + std::string(kBotHost) + "/" + std::string(name) + "?start=pair_" + session->ID;
}

}  // namespace pair
