// The subscription download: device headers, safe redirects that never carry the device to another host, the
// panel's headers, and its refusals as typed errors with the link masked.
#include <algorithm>
#include <cmath>

#include "base/text/number.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "core/internal/netx/netx.hpp"
#include "core/sub/sub.hpp"
#include "net/dns/client.hpp"
#include "net/url/url.hpp"

namespace sub {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Fail;

constexpr size_t kMaxBody = 16 * 1024 * 1024;
constexpr size_t kDrain = 64 * 1024;
constexpr size_t kMaxRequests = 5;  // the first and four redirects
constexpr std::string_view kDefaultAgent = "Happ/4.12.0/Windows/2609151";
constexpr const char* kDeviceHeaders[] = {"x-hwid", "x-device-os", "x-ver-os", "x-device-model"};

inline constexpr base::ErrorKind kTooManyRedirects{"слишком много переадресаций"};
inline constexpr base::ErrorKind kRedirectToHTTP{"переадресация на http"};

const http::Client& ownClient() {
  static const http::Client client({
      .dial = dns::SystemIPv4Dial(10s, 30s),
      .limits = {.connect = 10s, .tls = 10s, .headers = 20s, .total = 30s, .maxBody = kMaxBody + 1},
  });
  return client;
}

bool secure(const url::Url& u) {
  return u.scheme == "https" || (u.scheme == "http" && netx::IsLoopbackHost(u.HostName()));
}

// The error's text with the masked link after it, keeping the kind.
Error withLink(const Error& e, const base::ErrorKind& kind, const std::string& masked) {
  return Error(e.Message() + " (" + masked + ")", kind);
}
Error sentinel(const base::ErrorKind& kind, const std::string& detail, const std::string& masked) {
  return Error(detail + " (" + masked + ")").Wrap(kind.name(), kind);
}

Error fetchErr(const base::Context& ctx, const Error& e, const std::string& masked) {
  std::string reason = e.Is(kTooManyRedirects) ? std::string(kTooManyRedirects.name())
                       : e.Is(kRedirectToHTTP) ? std::string(kRedirectToHTTP.name())
                                               : netx::Reason(e);
  if (ctx.Ended()) {
    return ctx.Err().error().Wrap(reason + " (" + masked + ")").Wrap(ErrPanelUnavailable.name(), ErrPanelUnavailable);
  }
  return sentinel(ErrPanelUnavailable, reason, masked);
}

// Where a Location points from the current address.
std::string resolve(const url::Url& from, std::string_view location) {
  if (auto abs = url::Parse(location); abs && !abs->scheme.empty()) return std::string(location);
  std::string authority = from.scheme + "://" + from.host + (from.port ? ":" + *from.port : "");
  if (location.starts_with("//")) return from.scheme + ":" + std::string(location);
  if (location.starts_with('/')) return authority + std::string(location);
  auto dir = from.path.substr(0, from.path.rfind('/') + 1);
  return authority + (dir.empty() ? "/" : dir) + std::string(location);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The whole seconds after 1970 that the wall clock holds.
constexpr int64_t kClockSeconds = std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count();

bool headerTrue(std::optional<std::string_view> v) {
  auto t = text::AsciiLower(text::TrimSpace(v.value_or("")));
  return t == "true" || t == "1" || t == "yes";
}

void applyUserinfo(std::string_view header, Subscription& s) {
  for (auto part : text::Split(header, ";")) {
    auto kv = text::Cut(part, "=");
    if (!kv) continue;
    auto key = text::AsciiLower(text::TrimSpace(kv->first));
    auto value = text::ParseDouble(text::TrimSpace(kv->second));
    if (!value || std::isnan(*value) || *value < 0 || *value > 4611686018427387904.0) continue;
    auto whole = static_cast<int64_t>(*value);
    // An end beyond the clock's range (a far date, or milliseconds) would wrap to another century: no end.
    if (key == "expire" && *value > 0 && *value < static_cast<double>(kClockSeconds)) {
      s.ExpiresAt = WallTime{std::chrono::seconds(whole)};
    }
    if (key == "upload") s.UploadBytes = whole;
    if (key == "download") s.DownloadBytes = whole;
    if (key == "total") s.TotalBytes = whole;
  }
}

void drain(const base::Context& ctx, http::Response& r) {
  char buf[16 * 1024];
  for (size_t read = 0; read < kDrain;) {
    auto n = r.stream->Read(ctx, buf);
    if (!n) break;
    read += *n;
  }
  r.stream->Close();
}

// The answer of a status 200: the profiles, or the account state the panel tells.
Result<Subscription> readAnswer(const base::Context& ctx, http::Response& r, const std::string& masked) {
  auto body = http::ReadCapped(ctx, *r.stream, kMaxBody);
  if (!body) return Fail(fetchErr(ctx, body.error(), masked));
  if (body->size() > kMaxBody) return Fail(sentinel(ErrNotXrayJSON, "ответ больше 16 МБ", masked));
  Subscription s{.FetchedAt = ctx.clock().WallNow()};
  applyUserinfo(r.headers.Get("subscription-userinfo").value_or(""), s);
  auto refused = [&](const base::ErrorKind& kind, const Error& why) {
    return Fail(Error::WithDetail(why.Message() + " (" + masked + ")", s, kind));
  };
  if (headerTrue(r.headers.Get("x-hwid-max-devices-reached"))) {
    return refused(ErrNoDeviceSlot, Error(ErrNoDeviceSlot.name()));
  }
  auto parsed = detail::Parse(*body);
  if (!parsed) {
    if (headerTrue(r.headers.Get("x-hwid-not-supported"))) {
      return Fail(sentinel(ErrNotXrayJSON, "панель не приняла HWID", masked));
    }
    return Fail(withLink(parsed.error(), ErrNotXrayJSON, masked));
  }
  if (!parsed->profiles.empty()) {
    s.Profiles = std::move(parsed->profiles);
    return s;
  }
  Error err = detail::ClassifyStubs(parsed->stubs);
  if (&err.Kind() == &ErrNotXrayJSON) {
    if (s.ExpiresAt != WallTime{} && s.ExpiresAt < s.FetchedAt) {
      err = Error(ErrExpired.name(), ErrExpired);
    } else if (s.TotalBytes > 0 && s.UploadBytes + s.DownloadBytes >= s.TotalBytes) {
      err = Error(ErrTrafficLimit.name(), ErrTrafficLimit);
    }
  }
  for (const auto* kind : {&ErrNoDeviceSlot, &ErrExpired, &ErrTrafficLimit}) {
    if (err.Is(*kind)) return refused(*kind, err);
  }
  return Fail(withLink(err, err.Kind(), masked));
}

}  // namespace

const Subscription* UsageOf(const base::Error& e) { return e.Detail<Subscription>(); }

Result<Subscription> Client::Fetch(const base::Context& ctx, std::string_view link) const {
  std::string masked = Mask(link);
  auto first = url::Parse(text::TrimSpace(link));
  if (!first || (first->scheme != "https" && first->scheme != "http") || first->HostName().empty()) {
    return Fail("sub: неверная ссылка подписки (" + masked + ")");
  }
  if (!secure(*first)) return Fail("sub: ссылка подписки только https (" + masked + ")");

  http::Request req{.url = std::string(text::TrimSpace(link))};
  req.headers.Set("User-Agent", UserAgent.empty() ? std::string(kDefaultAgent) : UserAgent);
  req.headers.Set("Accept", "*/*");
  const std::string* values[] = {&Device.HWID, &Device.OS, &Device.OSVersion, &Device.Model};
  for (size_t i = 0; i < 4; ++i) {
    auto v = text::TrimSpace(*values[i]);
    if (!v.empty()) req.headers.Set(kDeviceHeaders[i], std::string(v));
  }
  const http::Client& client = HTTP ? *HTTP : ownClient();

  // Redirects are followed here, one by one, so that each is judged before anything is sent to it.
  url::Url current = *first;
  for (size_t requests = 1;; ++requests) {
    auto resp = client.Start(ctx, req);
    if (!resp) return Fail(fetchErr(ctx, resp.error(), masked));
    if (auto status = resp->headers.Get("x-subscription-status");
        status && text::AsciiLower(text::TrimSpace(*status)) == "not-found") {
      drain(ctx, *resp);
      return Fail(sentinel(ErrLinkGone, "метка not-found", masked));
    }
    auto location = resp->headers.Get("Location");
    if (isRedirect(resp->status) && location) {
      std::string next = resolve(current, *location);
      drain(ctx, *resp);
      auto to = url::Parse(next);
      if (requests >= kMaxRequests) return Fail(fetchErr(ctx, Error("", kTooManyRedirects), masked));
      if (!to || (first->scheme == "https" && to->scheme != "https") || !secure(*to)) {
        return Fail(fetchErr(ctx, Error("", kRedirectToHTTP), masked));
      }
      // The device is described only to the panel the user's link names.
      if (!text::EqualAsciiFold(to->HostName(), first->HostName())) {
        for (const char* h : kDeviceHeaders) req.headers.Remove(h);
      }
      req.url = next;
      current = *to;
      continue;
    }
    if (resp->status == 200) return readAnswer(ctx, *resp, masked);
    drain(ctx, *resp);
    const auto& kind = resp->status == 404 || resp->status == 410 ? ErrLinkGone : ErrPanelUnavailable;
    return Fail(sentinel(kind, "HTTP " + std::to_string(resp->status), masked));
  }
}

std::string Mask(std::string_view link) {
  std::string t(text::TrimSpace(link));
  if (t.find("://") == std::string::npos) t = "https://" + t;
  auto u = url::Parse(t);
  if (!u || u->HostName().empty()) return "sub…";
  std::string host = u->HostName();
  std::string_view longest;
  for (auto seg : text::Split(u->path, "/")) {
    if (seg.size() > longest.size()) longest = seg;
  }
  if (longest.empty()) return host;
  size_t runes = text::RuneCount(longest);
  size_t keep = runes < 6 ? 0 : runes < 12 ? 2 : 4;
  return host + "/" + std::string(text::CutRunes(longest, keep)) + "…";
}

}  // namespace sub
