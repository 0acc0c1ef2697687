// The request frame: base address, headers, size cap, the answer envelope and its mapping to typed errors.
#include "core/clientapi/clientapi.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/crypto/hash.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/encoding.hpp"
#include "base/text/number.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "core/clientapi/frame.hpp"
#include "core/internal/netx/netx.hpp"
#include "net/address.hpp"
#include "net/dns/client.hpp"
#include "net/url/url.hpp"

namespace clientapi {

using namespace std::chrono_literals;
using base::Fail;
using detail::Fields;
using detail::Sentinel;

namespace detail {

// Built on first use and shared from then on; C++ makes the initialisation of a local static
// thread-safe.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Treats null like an absent member, so the typed readers below neither return it nor mark it as
// bad.
const json::Value* Fields::get(std::string_view name) const {
  if (!obj_) return nullptr;
  const json::Value* v = obj_->FindExact(name);
  return v && !v->IsNull() ? v : nullptr;
}

// Keeps null apart from absent, for readers to which the difference matters.
const json::Value* Fields::any(std::string_view name) const { return obj_ ? obj_->FindExact(name) : nullptr; }

// An absent member is fine, but a wrong type sets bad_, which stays set. A caller can read all its
// members first and check bad() once at the end.
std::optional<std::string> Fields::str(std::string_view name) {
  const auto* v = get(name);
  if (!v) return std::nullopt;
  if (!v->AsString()) {
    bad_ = true;
    return std::nullopt;
  }
  return *v->AsString();
}

std::optional<bool> Fields::boolean(std::string_view name) {
  const auto* v = get(name);
  if (!v) return std::nullopt;
  if (!v->AsBool()) {
    bad_ = true;
    return std::nullopt;
  }
  return *v->AsBool();
}

// Returns the number's text and leaves conversion to Num, Num64 or FNum. 12 and "12" both give
// "12", "" is accepted as empty, and "abc" marks the answer bad.
std::string Fields::number(std::string_view name) {
  const auto* v = get(name);
  if (!v) return {};
  if (const auto* n = v->AsNumber()) return n->text();
  if (const auto* s = v->AsString(); s && (s->empty() || json::Number::Parse(*s))) return *s;
  bad_ = true;
  return {};
}

// The child gets a bad flag of its own: a wrong type inside it does not mark the parent, so the
// child has to be checked separately.
std::optional<Fields> Fields::object(std::string_view name) {
  const auto* v = get(name);
  if (!v) return std::nullopt;
  if (!v->AsObject()) {
    bad_ = true;
    return std::nullopt;
  }
  return Fields(v);
}

// The result points into the parsed answer, which must outlive it. Null means absent, null or
// wrong type, and only the last sets bad_.
const json::Array* Fields::array(std::string_view name) {
  const auto* v = get(name);
  if (!v) return nullptr;
  if (!v->AsArray()) bad_ = true;
  return v->AsArray();
}

WallTime Fields::time(std::string_view name) {
  // Uses any() because FlexTime deals with null and absent values itself; only a malformed time
  // makes the answer bad.
  auto t = FlexTime(any(name));
  if (!t) {
    bad_ = true;
    return {};
  }
  return *t;
}

// The kind's name goes in front of the detail, as in "clientapi: непонятный ответ сервера: поля
// ответа", and the error still matches the kind through Is().
base::Error Sentinel(const base::ErrorKind& kind, std::string detail) {
  if (detail.empty()) return base::Error(kind.name(), kind);
  return base::Error(std::move(detail)).Wrap(kind.name(), kind);
}

base::Error BadFields() { return Sentinel(ErrBadResponse, "поля ответа"); }

// Status stays 0, which marks a refusal raised before any request, and IsCode works on it as on
// the backend's own refusals.
base::Error LocalRefusal(std::string code) {
  Error e{.Code = std::move(code)};
  return base::Error::WithDetail(e.Text(), e, kRefused);
}

}  // namespace detail

namespace {

constexpr auto kDefaultTimeout = 15s;
constexpr auto kMaxWait = std::chrono::milliseconds(1h);

// Codes outside this list are not passed on to callers: the HTTP status then decides the outcome,
// or "internal" stands in when the status is 200.
constexpr std::array<std::string_view, 16> kGeneralCodes = {
    "blocked",        "internal",        "forbidden",        "not_found",
    "key_in_use",     "panel_error",     "unavailable",      "bad_request",
    "not_allowed",    "invalid_name",    "rate_limited",     "unauthorized",
    "already_linked", "no_subscription", "device_not_found", "subscription_inactive"};
// Recognised on login-link paths alone; elsewhere an answer with "expired" counts as having no
// known code.
constexpr std::array<std::string_view, 6> kLinkCodes = {"gone",     "legacy",     "expired",
                                                        "disabled", "limit_full", "panel_unavailable"};

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The fallback client: IPv4 only, the system's resolver, no proxy, no time limit of its own beyond its stages.
const http::Client& fallbackClient() {
  // The stages may take 35 s together, more than the default call time, so the deadline set in Do
  // usually decides.
  static const http::Client client({
      .dial = dns::SystemIPv4Dial(10s),
      .limits = {.connect = 10s, .tls = 10s, .headers = 15s},
  });
  return client;
}

// The envelope every answer is read as first.
struct Envelope {
  // True only when the body is a JSON object and no envelope member has a wrong type;
  // {"ok":true,"error":5} is not decoded.
  bool decoded = false;
  // Has three states: mapAnswer treats an absent "ok" differently from false.
  std::optional<bool> ok;
  std::string error;
  std::string reason;
  std::string retryAfter;
  std::string used;
  std::string limit;
};

Envelope readEnvelope(const base::Result<json::Value>& parsed) {
  Envelope e;
  if (!parsed) return e;
  Fields f(&*parsed);
  if (!f.present()) return e;
  e.ok = f.boolean("ok");
  e.error = f.str("error").value_or("");
  e.reason = f.str("reason").value_or("");
  e.retryAfter = f.number("retry_after");
  e.used = f.number("used");
  e.limit = f.number("limit");
  e.decoded = !f.bad();
  return e;
}

base::Error refusal(Error e) {
  // Built before e is moved: inside one call, the order in which the arguments are evaluated is
  // not fixed.
  auto text = e.Text();
  return base::Error::WithDetail(std::move(text), std::move(e), kRefused);
}

// Passes on known pairs of code and reason only; any other reason becomes empty, so callers can
// compare against a closed set.
std::string keptReason(std::string_view code, std::string_view reason) {
  if (code == "already_linked" && reason == "no_password") return std::string(reason);
  if (code == "gone" && (reason == "expired" || reason == "used" || reason == "unknown")) return std::string(reason);
  if (code == "unavailable" && (reason == "panel" || reason == "server" || reason == "full" || reason == "busy"))
    return std::string(reason);
  return {};
}

// These paths work without a token. Do skips its token check for them, and a 401 from them does
// not mean that the user's login was rejected.
bool isRevOrLink(std::string_view path) { return path == "/rev" || path.starts_with("/login-link/"); }

bool sendsDeviceKey(std::string_view path) {
  return path == "/account" || path == "/device-name" || path == "/awg" || path.starts_with("/login-link/");
}

struct Answer {
  int status = 0;
  std::string retryHeader;
  std::string body;
};

// The status and envelope mapped to the call's outcome: the parsed body, or the error.
Result<json::Value> mapAnswer(std::string_view path, const Answer& a, WallTime now) {
  // Parsed whatever the status is, since error answers carry an envelope too. A failure here
  // matters only if the status rules below do not settle the outcome first.
  auto parsed = json::Parse(a.body);
  Envelope env = readEnvelope(parsed);
  bool linkPath = path.starts_with("/login-link/");
  std::string code;
  // Stays empty for an unknown code, and the tests below read empty as "no code".
  if (among(kGeneralCodes, env.error) || (linkPath && among(kLinkCodes, env.error))) code = env.error;
  auto http = [&](const base::ErrorKind& k) { return Fail(Sentinel(k, "HTTP " + std::to_string(a.status))); };
  auto wait = [&] { return RetryAfter(a.retryHeader, env.retryAfter, now); };

  if (a.status == 401) {
    if (isRevOrLink(path)) return http(ErrBadResponse);
    // Compares the raw error text because "signed_out" is not in the list of general codes. It
    // needs a well-formed envelope with ok false; any other 401 is "unauthorized".
    if (env.decoded && env.ok == false && env.error == "signed_out") return Fail(refusal({"signed_out", 401}));
    return Fail(refusal({"unauthorized", 401}));
  }
  if (a.status == 429) return Fail(refusal({.Code = "rate_limited", .Status = 429, .RetryAfter = wait()}));
  if (a.status == 403 && code == "blocked") return Fail(refusal({"blocked", 403}));
  // Has to stand before the known-code branch: a 400 with "bad_request" and reason "too_large"
  // must become ErrTooLarge, not a refusal.
  if (a.status == 413 || (a.status != 200 && env.reason == "too_large")) {
    return Fail(Sentinel(ErrTooLarge, "сервер не принял (HTTP " + std::to_string(a.status) + ")"));
  }
  // A 410 keeps "gone" and its reason on login-link paths only; for other endpoints it means the
  // same as a 404.
  if (a.status == 410) {
    if (linkPath && env.decoded && code == "gone") {
      std::string reason = keptReason("gone", env.reason);
      return Fail(refusal({.Code = "gone", .Status = 410, .Reason = reason}));
    }
    return Fail(refusal({"not_found", 410}));
  }
  // A known code wins over the bare status: a 503 with "unavailable" is a refusal with a wait,
  // while a 503 without a code is ErrUnreachable.
  if (a.status != 200 && !code.empty()) {
    Error e{.Code = code, .Status = a.status, .Reason = keptReason(code, env.reason)};
    if (code == "unavailable" || code == "panel_unavailable") e.RetryAfter = wait();
    if (code == "limit_full") {
      e.Used = std::max(0, Num(env.used));
      e.Limit = std::max(0, Num(env.limit));
    }
    return Fail(refusal(std::move(e)));
  }
  if (a.status >= 500) return http(ErrUnreachable);
  if (a.status == 404) return Fail(refusal({"not_found", 404}));
  if (a.status != 200) return http(ErrBadResponse);
  if (!env.decoded) return Fail(Sentinel(ErrBadResponse, "не JSON"));
  // The backend can refuse with status 200 as well. An unknown code then becomes "internal", so
  // the refusal does not go out with an empty code.
  if (env.ok == false) return Fail(refusal({code.empty() ? "internal" : code, 200}));
  // "/rev" may leave out "ok", but an explicit false has already been refused above.
  if (!env.ok && path != "/rev") return Fail(Sentinel(ErrBadResponse, "нет поля ok"));
  return std::move(*parsed);
}

base::Error transportFailure(const base::Context& call, const base::Error& e) {
  auto reason = netx::Reason(e);
  // Keeps the context's own error innermost, so a caller can tell a cancelled or timed-out call
  // from a network failure, while Is(ErrUnreachable) holds in both cases.
  if (call.Ended()) return call.Err().error().Wrap(reason).Wrap(ErrUnreachable.name(), ErrUnreachable);
  return Sentinel(ErrUnreachable, reason);
}

}  // namespace

std::string Error::Text() const { return "clientapi: " + Code + " (HTTP " + std::to_string(Status) + ")"; }

const Error* AsError(const base::Error& e) { return e.Detail<Error>(); }

// False for the sentinel failures too: they carry no refusal detail and have to be matched with
// Is().
bool IsCode(const base::Error& e, std::string_view code) {
  const auto* r = AsError(e);
  return r && r->Code == code;
}

bool LoopbackHost(std::string_view host) { return netx::IsLoopbackHost(host); }

namespace {
bool secureScheme(const url::Url& u) {
  return u.scheme == "https" || (u.scheme == "http" && LoopbackHost(u.HostName()));
}
}  // namespace

Result<std::string> Client::Endpoint(std::string_view path) const {
  std::string_view trimmed = text::TrimSpace(Base);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // A base of blanks or slashes alone also falls back to the built-in address. Trailing slashes
  // are removed because the path brings its own leading one.
  std::string base = trimmed.empty() ? product::Get().apiBase : std::string(trimmed);
  while (base.ends_with('/')) base.pop_back();
  auto u = url::Parse(base);
  // A user part is refused because the base must not carry credentials of its own.
  if (!u || u->HostName().empty() || u->userinfo) return Fail("clientapi: неверный адрес API");
  if (!secureScheme(*u)) return Fail("clientapi: API только по https");
  return base + std::string(path);
}

// The reference points into the client held by HTTP, so that member must not be replaced while a
// call is running.
const http::Client& Client::http() const { return HTTP ? *HTTP : fallbackClient(); }

Result<json::Value> Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view token, const Body& body, size_t cap) const {
  // Stops a missing or malformed token before anything is sent. Exempt endpoints must blank a bad
  // token themselves, because any non-empty one goes into the Authorization header below.
  if (!isRevOrLink(path) && !detail::patterns().token.FullMatch(token)) return Fail(Sentinel(ErrNoToken));
  auto address = Endpoint(path);
  if (!address) return Fail(address.error());

  http::Request req{.method = std::string(method), .url = *address};
  if (body.kind == Body::Kind::kRaw) req.body = body.raw;
  if (body.kind == Body::Kind::kValue) req.body = json::Write(body.value);
  auto& h = req.headers;
  h.Set("Accept", "application/json");
  h.Set("X-Client-Caps", "sublink");
  if (sendsDeviceKey(path) && !DeviceKey.empty()) h.Set("X-Device-Key", DeviceKey);
  if (path == "/cabinet-link" || path == "/renew-link") {
    h.Set("X-Accept-Cabinet", text::Join(product::Get().cabinetHosts, ","));
  }
  if (body.kind != Body::Kind::kNone) h.Set("Content-Type", "application/json");
  if (!UserAgent.empty()) h.Set("User-Agent", UserAgent);
  if (!token.empty()) h.Set("Authorization", "Bearer " + std::string(token));

  // One deadline covers connecting, headers and reading the body, and the caller's own context can
  // still end the call sooner.
  base::Context call = ctx.WithTimeout(Timeout > 0ms ? Timeout : std::chrono::milliseconds(kDefaultTimeout));
  // The client never follows a redirect: a 3xx answer comes back as it is and maps like any other status.
  auto resp = http().Start(call, req);
  if (!resp) return Fail(transportFailure(call, resp.error()));
  auto text = http::ReadCapped(call, *resp->stream, cap);
  if (!text) return Fail(Sentinel(ErrUnreachable, "ответ оборвался (" + netx::Reason(text.error()) + ")"));
  // A body of exactly cap bytes passes; a longer one is refused here instead of being cut and
  // parsed.
  if (text->size() > cap) return Fail(Sentinel(ErrBadResponse, "слишком большой ответ"));
  Answer a{.status = resp->status,
           .retryHeader = std::string(resp->headers.Get("Retry-After").value_or("")),
           .body = std::move(*text)};
  // Uses the call's clock, against which a Retry-After date is turned into a wait.
  return mapAnswer(path, a, call.clock().WallNow());
}

std::chrono::milliseconds RetryAfter(std::string_view header, std::string_view envelope, WallTime now) {
  using Ms = std::chrono::milliseconds;
  Ms wait{0};
  auto h = text::TrimSpace(header);
  // The check for "+" keeps to the header's format, which allows digits only.
  if (auto secs = text::ParseUint<uint64_t>(h); secs && !h.starts_with('+')) {
    // Compared before converting, so a huge number of seconds cannot overflow the milliseconds.
    wait = *secs >= 3600 ? kMaxWait : Ms(std::chrono::seconds(*secs));
  } else if (auto at = text::ParseHttpDate(h)) {
    wait = std::chrono::duration_cast<Ms>(*at - now);
  }
  // A zero, a past date and an unreadable header all fall through to the envelope: header "0" with
  // envelope "2.5" gives 2500 ms.
  if (wait <= Ms(0)) {
    if (auto f = text::ParseDouble(envelope); f && std::isfinite(*f) && *f > 0) {
      wait = *f >= 3600 ? kMaxWait : Ms(static_cast<int64_t>(*f * 1000));
    }
  }
  // Needed for the date branch, which can lie more than an hour ahead or in the past.
  return std::clamp(wait, Ms(0), kMaxWait);
}

bool HttpsURL(std::string_view link) {
  // Checked first, so an overlong string is not parsed at all.
  if (link.size() > 4096) return false;
  auto u = url::Parse(link);
  return u && !u->HostName().empty() && !u->userinfo && secureScheme(*u);
}

int Num(std::string_view s) {
  auto f = text::ParseDouble(s);
  // Converting a double outside int's range is undefined behaviour, so such values give 0: "3.9"
  // becomes 3, "-2" stays -2 and "3000000000" becomes 0.
  if (!f || std::isnan(*f) || *f < -2147483648.0 || *f > 2147483647.0) return 0;
  return static_cast<int>(std::trunc(*f));
}

int64_t Num64(std::string_view s) {
  // Whole numbers take this path because a double is exact only up to 2^53. Negative ones become
  // 0.
  if (auto i = text::ParseInt<int64_t>(s)) return std::max<int64_t>(*i, 0);
  auto f = text::ParseDouble(s);
  if (!f || std::isnan(*f) || *f <= 0) return 0;
  // The limit is 2^63, one more than int64_t can hold; "1e19" therefore gives the maximum instead
  // of an undefined conversion.
  if (*f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(*f);
}

double FNum(std::string_view s) {
  auto f = text::ParseDouble(s);
  // Negative, infinite, NaN and unreadable values all become 0, so sums and printed amounts stay
  // finite.
  return f && std::isfinite(*f) && *f >= 0 ? *f : 0;
}

std::string SubKey(std::string_view link) {
  // Trimmed before hashing, so the same link with stray spaces keeps the same key. The 12 digits
  // are the first 6 bytes of the digest.
  auto t = text::TrimSpace(link);
  if (t.empty()) return {};
  auto digest = crypto::Sha256(crypto::AsBytes(t));
  return text::Hex(digest).substr(0, 12);
}

std::string CleanDeviceName(std::string_view name) {
  // Controls go first, since removing one at the edge can expose a space that the trim must then
  // catch.
  auto kept = text::DropRunes(name, text::IsControl);
  auto t = text::TrimSpace(kept);
  // Trimmed again because the cut may end on a space; the result can then be shorter than 64
  // characters.
  if (text::RuneCount(t) > 64) t = text::TrimSpace(text::CutRunes(t, 64));
  // t is a view into the local kept, so the result has to be copied out.
  return std::string(t);
}

}  // namespace clientapi
