// The tunnel probe: HTTPS requests through a core's local SOCKS5 inbound, each on a fresh connection, judged by
// what came back: data flows (ok), flows slowly (slow), or connects and delivers nothing or stalls (zombie).
#include <algorithm>

#include <fmt/format.h>

#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "core/health/health.hpp"
#include "core/health/public.hpp"
#include "core/health/socks.hpp"
#include "core/internal/netx/netx.hpp"
#include "net/http/client.hpp"
#include "net/url/url.hpp"

namespace health {
namespace {

using namespace std::chrono_literals;

// Sends a short series of GETs through a given dialer and judges the replies. fetch is the shared
// step: it reads one reply to its end and records status, size, completeness and error in a
// FetchRes. viaSocks runs the probe address, the sites and an optional download in that order, and
// returns early once a local failure or a zombie is certain. ViaDial adds the length limit, the
// duration and the handling of an ended context; FreezeVia uses a single fetch to tell whether a
// transfer froze early.
constexpr base::Duration kProbeTimeout = 12s;
constexpr base::Duration kSiteTimeout = 10s;
constexpr base::Duration kDownloadTimeout = 40s;
constexpr base::Duration kSlowAnswer = 3s;
constexpr int64_t kSlowKbps = 500;
// A transfer that breaks at or below 64 KiB counts as stalled; one that breaks later has proved
// that data flows and is at worst slow.
constexpr int64_t kStallLimit = 64 * 1024;
// Counted in runes, since Cyrillic letters take two bytes each in UTF-8.
constexpr size_t kDetailLimit = 200;
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36";

// The outcome of one probe request.
struct FetchRes {
  // Stays 0 until a status arrives, which the judging code reads as "no answer".
  int code = 0;
  int64_t size = 0;
  // -1 means no usable Content-Length.
  int64_t clen = -1;
  base::Duration dur{};
  bool done = false;
  bool timeout = false;
  std::optional<base::Error> local;  // the core's inbound did not take the request
  std::optional<base::Error> err;

  // The error comes before the status, so a 200 that broke off in the body is explained by the
  // break.
  std::string reason() const {
    if (err) return netx::Reason(*err);
    if (code != 0) return "HTTP " + std::to_string(code);
    return "нет ответа";
  }
};

// Rounds to the nearest KiB: 1500 bytes give 1, 1536 give 2.
int64_t kib(int64_t bytes) { return (bytes + 512) / 1024; }
int64_t wholeSeconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

bool validProbeUrl(std::string_view text) {
  auto u = url::Parse(text);
  return u && (u->scheme == "https" || u->scheme == "http") && !u->HostName().empty();
}

net::DialFunc throughSocks(std::string_view socksAddr) {
  // The lambda keeps its own copy of the address, because the client may call it after the
  // caller's view has gone.
  return [socks = std::string(socksAddr)](const base::Context& ctx, std::string_view, std::string_view address) {
    return DialSocks(ctx, socks, address);
  };
}

// Each request's own context bounds it.
http::Client newClient(net::DialFunc dial) {
  // With gzip off, the bytes that fetch counts can be compared with Content-Length.
  http::ClientOptions options{.dial = std::move(dial),
                              .protocol = http::Protocol::kAuto,
                              .limits = http::kContextBound,
                              .gzip = false,
                              .userAgent = std::string(kUserAgent)};
  return http::Client(std::move(options));
}

FetchRes fetch(const base::Context& ctx, const http::Client& client, const std::string& address,
               base::Duration timeout) {
  FetchRes res;
  const auto start = std::chrono::steady_clock::now();
  // One deadline spans connecting, headers and the whole body.
  const base::Context rctx = ctx.WithTimeout(timeout);
  auto finish = [&] {
    res.dur = std::chrono::steady_clock::now() - start;
    return res;
  };
  if (!validProbeUrl(address)) {
    res.err = base::Error("неверный адрес проверки");
    return finish();
  }
  http::Request request{.method = "GET", .url = address};
  request.headers.Set("User-Agent", std::string(kUserAgent));
  request.headers.Set("Accept", "*/*");
  auto response = client.Start(rctx, request);
  if (!response) {
    // A refusal by the local inbound says nothing about the tunnel, so it is kept out of err.
    if (response.error().Is(kSocksLocal)) {
      res.local = response.error();
    } else {
      res.err = response.error();
      res.timeout = netx::IsTimeout(response.error());
    }
    return finish();
  }
  res.code = response->status;
  if (auto length = response->headers.Get("Content-Length")) {
    int64_t n = 0;
    bool digits = !length->empty();
    // One non-digit spoils the whole value: "12x" leaves clen at -1, whatever n has become.
    for (char c : *length) digits = digits && c >= '0' && c <= '9', n = n * 10 + (c - '0');
    if (digits) res.clen = n;
  }
  std::vector<char> sink(32 * 1024);
  while (response->stream) {
    auto n = response->stream->Read(rctx, sink);
    if (n) {
      res.size += static_cast<int64_t>(*n);
      continue;
    }
    // The normal end of a body also arrives as an error from Read and must not count as a failure.
    if (!http::BodyEnded(n.error())) {
      res.err = n.error();
      res.timeout = netx::IsTimeout(n.error());
    }
    break;
  }
  if (response->stream) response->stream->Close();
  if (!res.err) {
    // Without a length, a normal end counts as complete. With one, 60 bytes of a promised 100
    // become an unexpected end of data.
    res.done = res.clen == -1 || res.size >= res.clen;
    if (!res.done) res.err = base::Error("неожиданный конец данных", base::errc::kEof);
  }
  return finish();
}

Result localFailure(const FetchRes& f, int64_t sites) {
  return {.Verdict = std::string(verdict::kError),
          .Sites = sites,
          .Detail = "не проверить туннель: xray не принял соединение (" + netx::Reason(*f.local) + ")",
          .Local = true};
}

Result viaSocks(const base::Context& ctx, const http::Client& client, const Tests& tests) {
  const std::string probeUrl = tests.ProbeURL.empty() ? std::string(kProbeURL) : tests.ProbeURL;
  // An unset list means the default sites; a list that is set but empty means none.
  const std::vector<std::string> sites =
      tests.Sites ? *tests.Sites : std::vector<std::string>(kSites.begin(), kSites.end());
  const bool own = tests.Timeout > base::Duration::zero();
  const base::Duration probeTimeout = own ? tests.Timeout : kProbeTimeout;
  const base::Duration siteTimeout = own ? tests.Timeout : kSiteTimeout;
  // The download gets four times the caller's limit, so 5 s becomes 20 s.
  const base::Duration downloadTimeout = own ? 4 * tests.Timeout : kDownloadTimeout;

  Result r{.Sites = static_cast<int64_t>(sites.size())};
  FetchRes probe = fetch(ctx, client, probeUrl, probeTimeout);
  // One repeat, and just when no status came, so a single lost connection does not condemn the
  // tunnel.
  if (probe.code == 0 && !probe.local && !ctx.Ended() && !tests.Once)
    probe = fetch(ctx, client, probeUrl, probeTimeout);
  if (probe.local) return localFailure(probe, r.Sites);
  const bool probeAnswered = probe.done && (probe.code == 200 || probe.code == 204);
  if (probeAnswered) r.HTTPms = Millis(probe.dur);

  std::vector<FetchRes> fetched;
  for (const auto& site : sites) {
    FetchRes f = fetch(ctx, client, site, siteTimeout);
    if (f.local) return localFailure(f, r.Sites);
    fetched.push_back(f);
    // A dead tunnel costs the probe address and one site, not every site's time-out.
    if (ctx.Ended() || (probe.code == 0 && f.code == 0 && f.timeout)) break;
  }
  // Redirects and 4xx count too: the site did answer through the tunnel, even if it refused the
  // page.
  r.SitesOK = std::count_if(fetched.begin(), fetched.end(),
                            [](const FetchRes& f) { return f.done && f.code >= 200 && f.code <= 499; });

  const bool anyStatus =
      probe.code != 0 || std::any_of(fetched.begin(), fetched.end(), [](const FetchRes& f) { return f.code != 0; });
  if (!anyStatus) {
    r.Verdict = verdict::kZombie;
    r.Detail = "данных через туннель нет: " + probe.reason();
    return r;
  }

  const FetchRes* firstStalled = nullptr;
  int64_t stalledMax = 0;
  bool allStalled = true, anyAnswered = false, anySlowSite = false;
  for (const auto& f : fetched) {
    // Sites with no status, and complete but empty replies, tell nothing about stalling.
    if (f.code == 0 || (f.done && f.size == 0)) continue;
    anyAnswered = true;
    // Broken at 16 KiB means stalled; broken at 70 KiB counts as a slow site and clears
    // allStalled.
    const bool stalled = !f.done && f.size <= kStallLimit;
    anySlowSite = anySlowSite || (!f.done && f.size > kStallLimit);
    if (!stalled) {
      allStalled = false;
      continue;
    }
    if (!firstStalled) firstStalled = &f;
    stalledMax = std::max(stalledMax, f.size);
  }
  // One site that did not stall is enough to avoid this verdict. anyAnswered is needed because
  // allStalled starts out true, even with no sites.
  if (anyAnswered && allStalled) {
    r.Verdict = verdict::kZombie;
    r.Detail =
        fmt::format("данные встают после ~{} КБ: сайты оборвались ({})", kib(stalledMax), firstStalled->reason());
    return r;
  }

  std::vector<std::string> notes;
  if (!probeAnswered) notes.push_back("проверочный адрес: " + probe.reason());
  if (anySlowSite) notes.push_back(fmt::format("сайт не догрузился за {} с", wholeSeconds(siteTimeout)));

  bool measured = false;
  if (!tests.DownloadURL.empty()) {
    FetchRes d = fetch(ctx, client, tests.DownloadURL, downloadTimeout);
    if (d.local) return localFailure(d, r.Sites);
    // A stalled download makes the tunnel a zombie even if the sites loaded.
    if (d.code == 200 && !d.done && d.size <= kStallLimit) {
      r.Verdict = verdict::kZombie;
      r.Detail = fmt::format("данные встают после ~{} КБ: замер скорости оборвался ({})", kib(d.size), d.reason());
      return r;
    }
    if (d.code != 0 || d.size > 0) {
      measured = true;
      double seconds = std::chrono::duration<double>(d.dur).count();
      // Bytes to kilobits per second: 1,000,000 bytes in 4 s give 2000.
      r.Kbps = seconds > 0 ? static_cast<int64_t>(8.0 * static_cast<double>(d.size) / seconds / 1000.0) : 0;
      if (!d.done) {
        notes.push_back(
            fmt::format("скорость: не докачал за {} с ({} КБ)", wholeSeconds(downloadTimeout), kib(d.size)));
      }
    } else {
      notes.push_back("скорость: " + d.reason());
    }
  }

  std::vector<std::string> slow;
  if (probeAnswered && probe.dur > kSlowAnswer) slow.push_back(fmt::format("ответ {} мс", r.HTTPms));
  // Without the measured flag, a skipped or unanswered download would leave Kbps unmeasured and
  // look slow.
  if (measured && r.Kbps < kSlowKbps) slow.push_back(fmt::format("скорость {} кбит/с", r.Kbps));
  r.Verdict = slow.empty() ? verdict::kOk : verdict::kSlow;
  // Notes join after the verdict is set, so an odd probe status or an unfinished site is mentioned
  // without turning ok into slow.
  slow.insert(slow.end(), notes.begin(), notes.end());
  r.Detail = text::Join(slow, "; ");
  return r;
}

}  // namespace

std::string LimitDetail(std::string detail) {
  if (text::RuneCount(detail) <= kDetailLimit) return detail;
  // 199 runes and the ellipsis make exactly 200.
  return std::string(text::CutRunes(detail, kDetailLimit - 1)) + "…";
}

int64_t Millis(base::Duration d) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(d).count();
  // Rounds halves away from zero: 1.5 ms gives 2, -1.5 ms gives -2.
  return (ns >= 0 ? ns + 500'000 : ns - 500'000) / 1'000'000;
}

base::Result<Frozen> Freeze16K(const base::Context& ctx, std::string_view socksAddr, std::string_view url) {
  return FreezeVia(ctx, throughSocks(socksAddr), url);
}

base::Result<Frozen> FreezeVia(const base::Context& ctx, const net::DialFunc& dial, std::string_view url) {
  http::Client client = newClient(dial);
  FetchRes f = fetch(ctx, client, std::string(url), kDownloadTimeout);
  if (f.local) return base::Fail("health: xray не принял соединение (" + netx::Reason(*f.local) + ")");
  // Just a cancelled context stops here; a deadline that ran out is judged by what was fetched.
  if (auto ended = ctx.Err(); !ended && ended.error().Is(base::errc::kCanceled))
    return base::Fail("health: проверка прервана");
  if (f.code == 0) return base::Fail("health: нет ответа: " + f.reason());
  if (f.code != 200) return base::Fail(fmt::format("health: HTTP {}", f.code));
  // A break at 16 KiB is reported as frozen, one at 100 KiB as not frozen.
  if (!f.done) return Frozen{.frozen = f.size <= kStallLimit, .got = f.size};
  // A complete file this small cannot show whether a larger one would freeze, so it is an error
  // and not a pass.
  if (f.size <= kStallLimit) return base::Fail(fmt::format("health: файл в {} байт мал для проверки", f.size));
  return Frozen{.frozen = false, .got = f.size};
}

Result ViaSocks(const base::Context& ctx, std::string_view socksAddr, const Tests& tests) {
  return ViaDial(ctx, throughSocks(socksAddr), tests);
}

Result ViaDial(const base::Context& ctx, const net::DialFunc& dial, const Tests& tests) {
  const auto start = std::chrono::steady_clock::now();
  http::Client client = newClient(dial);
  Result r = viaSocks(ctx, client, tests);
  // An interruption can look like a dead tunnel, so a bad verdict is replaced; ok and slow rest on
  // data that did arrive and stand.
  if (ctx.Ended() && r.Verdict != verdict::kOk && r.Verdict != verdict::kSlow) {
    r.Verdict = verdict::kError;
    r.Detail = "проверка прервана";
  }
  r.Detail = LimitDetail(std::move(r.Detail));
  r.Duration = std::chrono::steady_clock::now() - start;
  return r;
}

}  // namespace health
