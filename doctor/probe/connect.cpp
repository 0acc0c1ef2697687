// Connectivity, web request, captive portal and clock probes.
#include "doctor/probe/connect.hpp"

#include <algorithm>
#include <set>

#include "base/task.hpp"
#include "base/text/strings.hpp"
#include "base/text/time.hpp"
#include "base/text/unicode.hpp"
#include "doctor/collect/kv.hpp"
#include "net/url/url.hpp"

namespace doctor::probe {
namespace {

using std::chrono::milliseconds;

constexpr auto kInternetTimeout = std::chrono::seconds(4);
constexpr auto kHTTPTimeout = milliseconds(8000);
constexpr auto kCaptiveTimeout = milliseconds(6000);
constexpr auto kClockTimeout = milliseconds(6000);
// A longer body is cut here, and probeCaptive then compares only this first part.
constexpr size_t kCaptiveBodyCap = 4096;
constexpr size_t kClockBodyCap = 8192;
// The limit is inclusive: skews exactly 5000 ms apart still agree.
constexpr int64_t kAgreeSpreadMs = 5000;

int64_t msSince(base::TimePoint start) {
  return std::chrono::duration_cast<milliseconds>(base::Clock::System().Now() - start).count();
}

// Reads at most cap bytes of a started response's body and closes it.
std::string readSome(const base::Context& ctx, http::Response& r, size_t cap) {
  std::string body;
  // Without a stream the body is already in memory, so there is nothing to read or close.
  if (!r.stream) return r.body.substr(0, cap);
  std::vector<char> buf(cap);
  // Each read asks only for the room left, so the result never exceeds cap: after 3000 of 4096
  // bytes the next read asks for at most 1096. A read error ends the loop like the end of the body
  // does, and what came so far is returned.
  while (body.size() < cap) {
    auto n = r.stream->Read(ctx, std::span<char>(buf.data(), cap - body.size()));
    if (!n || *n == 0) break;
    body.append(buf.data(), *n);
  }
  r.stream->Close();
  return body;
}

// A verification at the middle of the leaf's validity, which passes when only our clock made the chain fail.
base::Status verifyAt(const NetEnv& env, const std::vector<std::string>& chain, const std::string& host,
                      base::WallTime at) {
  // An empty chain counts as a failure whatever the time, and its message does not read as a
  // validity-period error.
  if (chain.empty()) return base::Fail("нет сертификата");
  return tls::VerifyChain(chain, {.name = host, .at = at, .rootsPem = env.rootsPem});
}

// Half the span is added to the start, since two time points cannot be summed: a leaf valid for 90
// days gives day 45. The leaf is the first entry of the chain.
std::optional<base::WallTime> midValidity(const std::vector<std::string>& chain) {
  if (chain.empty()) return std::nullopt;
  auto v = tls::CertValidity(chain.front());
  if (!v) return std::nullopt;
  return v->notBefore + (v->notAfter - v->notBefore) / 2;
}

// The server's time from a trace line, else from the Date header plus half a second (it has whole seconds only).
std::optional<base::WallTime> serverTime(const http::Response& r, std::string_view body) {
  if (auto ms = collect::parseTraceTS(body)) return base::WallTime{} + milliseconds(*ms);
  if (auto date = r.headers.Get("Date")) {
    // A header of 12:00:00 can stand for any moment up to 12:00:00.999, so the added half second
    // keeps the rounding error to about 500 ms either way. A date that does not parse leaves no
    // time at all.
    if (auto t = text::ParseHttpDate(text::TrimSpace(*date))) return *t + milliseconds(500);
  }
  return std::nullopt;
}

}  // namespace

std::vector<TCPProbe> probeInternet(const base::Context& ctx, const NetEnv& env) {
  // The vector gets its full size before any task starts, so each task writes its own element
  // without a lock and nothing is reallocated. The index is captured by value because the loop
  // moves on; the references hold because Wait comes before the return.
  std::vector<TCPProbe> out(env.urls.Internet.size());
  base::TaskGroup tasks;
  for (size_t i = 0; i < out.size(); ++i) {
    tasks.Go("probe internet", [&, i] {
      TCPProbe& p = out[i];
      p.Target = env.urls.Internet[i];
      auto start = base::Clock::System().Now();
      auto conn = env.dialer.dial(ctx.WithTimeout(kInternetTimeout), "tcp", p.Target);
      if (!conn) {
        p.Err = shortErr(conn.error());
        return;
      }
      (*conn)->Close();
      p.OK = true;
      p.Ms = msSince(start);
    });
  }
  tasks.Wait();
  return out;
}

std::optional<TCPProbe> probeHTTP(const base::Context& ctx, const NetEnv& env) {
  if (env.urls.HTTP.empty()) return std::nullopt;
  TCPProbe p{.Target = hostOf(env.urls.HTTP)};
  auto start = base::Clock::System().Now();
  auto r =
      env.httpClient({}, kHTTPTimeout).Start(ctx.WithTimeout(kHTTPTimeout), {.method = "HEAD", .url = env.urls.HTTP});
  if (!r) {
    p.Err = shortErr(r.error());
    return p;
  }
  // Receiving a response is the whole test, so the stream is closed unread.
  if (r->stream) r->stream->Close();
  p.OK = true;
  p.Ms = msSince(start);
  return p;
}

std::optional<CaptiveProbe> probeCaptive(const base::Context& ctx, const NetEnv& env) {
  if (env.urls.Captive.empty()) return std::nullopt;
  CaptiveProbe p;
  auto c = ctx.WithTimeout(kCaptiveTimeout);
  auto r = env.httpClient({}, kCaptiveTimeout).Start(c, {.url = env.urls.Captive});
  if (!r) {
    p.Err = shortErr(r.error());
    return p;
  }
  std::string body = readSome(c, *r, kCaptiveBodyCap);
  p.Checked = true;
  p.Status = r->status;
  if (r->status >= 300 && r->status <= 399) {
    p.Captive = true;
  } else if (r->status == 200) {
    // The received body is trimmed, so a trailing line break does not pass for a portal; the
    // expected text is compared as configured.
    p.Captive = text::TrimSpace(body) != env.urls.CaptiveBody;
  } else {
    p.Checked = false;  // the answer proves nothing
  }
  return p;
}

ClockSample clockSample(const base::Context& ctx, const NetEnv& env, std::string_view url) {
  ClockSample s{.Source = hostOf(url)};
  auto parsed = url::Parse(url);
  if (!parsed) {
    s.Err = shortErr(parsed.error());
    return s;
  }
  bool https = text::EqualAsciiFold(parsed->scheme, "https");
  std::string host = parsed->HostName();
  // The chain is judged here, not by the handshake: at our time first, then, when only the validity period failed,
  // at the middle of the leaf's validity, so that a clock far off still gets the source's time.
  tls::ClientConfig tlsConfig{.serverName = host, .verify = tls::Verify::kNone};
  auto c = ctx.WithTimeout(kClockTimeout);
  // Taken before the request; it pairs with t1 after the body and is also the time of the first
  // chain check.
  base::WallTime t0 = env.now();
  auto r = env.httpClient(tlsConfig, kClockTimeout).Start(c, {.url = std::string(url)});
  if (!r) {
    s.Err = shortErr(r.error());
    return s;
  }
  std::vector<std::string> chain;
  if (https) {
    chain = r->peerChain;
    auto st = verifyAt(env, chain, host, t0);
    if (!st) {
      auto mid = midValidity(chain);
      // Both conditions are needed: the error must concern the validity period, and the same chain
      // must pass at mid-validity. Otherwise the source is given up before its time is read.
      if (isCertTimeErr(st.error()) && mid && verifyAt(env, chain, host, *mid)) {
        s.TimeErr = true;
      } else {
        // readSome closes the stream on the normal path; this early return has to do it itself.
        if (r->stream) r->stream->Close();
        s.Err = shortErr(st.error());
        return s;
      }
    }
  }
  std::string body = readSome(c, *r, kClockBodyCap);
  base::WallTime t1 = env.now();
  // The server is taken to have answered halfway through the exchange. With t0 at 1000 ms and t1
  // at 1400 ms, local is 1200; a server time of 700 gives a skew of 500, positive when our clock
  // is ahead.
  base::WallTime local = t0 + (t1 - t0) / 2;
  auto server = serverTime(*r, body);
  if (!server) {
    s.Err = "сервер не сообщил время";
    return s;
  }
  s.OK = true;
  s.SkewMs = std::chrono::duration_cast<milliseconds>(local - *server).count();
  // The chain must also hold at the time the source claims. A failure here leaves OK and the skew
  // in place, but agreedSkew ignores the sample.
  if (https) s.Verified = static_cast<bool>(verifyAt(env, chain, host, *server));
  return s;
}

ClockProbe probeClock(const base::Context& ctx, const NetEnv& env) {
  ClockProbe p;
  for (const std::string& url : env.urls.Clock) {
    ClockSample s = clockSample(ctx, env, url);
    // Sticky across sources: a validity-period failure at one source stays recorded even if a
    // later one gives the time.
    p.TLSTimeError = p.TLSTimeError || s.TimeErr;
    if (s.OK) {
      p.OK = true;
      // Drops the error of an earlier source that failed; if none answers, the last source's error
      // remains.
      p.Err.clear();
      p.Source = s.Source;
      p.SkewMs = s.SkewMs;
      p.Verified = s.Verified;
      break;
    }
    p.Err = s.Err;
  }
  return p;
}

std::vector<ClockSample> clockSamples(const base::Context& ctx, const NetEnv& env) {
  std::vector<ClockSample> out(env.urls.Clock.size());
  base::TaskGroup tasks;
  for (size_t i = 0; i < out.size(); ++i) {
    // The samples run side by side, so env.now and env.httpClient are called from several tasks at
    // once.
    tasks.Go("clock sample", [&, i] { out[i] = clockSample(ctx, env, env.urls.Clock[i]); });
  }
  tasks.Wait();
  return out;
}

std::pair<int64_t, bool> agreedSkew(const std::vector<ClockSample>& samples) {
  std::set<std::string> hosts;
  std::vector<int64_t> skews;
  for (const ClockSample& s : samples) {
    // The order matters: a host is recorded only for a usable sample, so a failed or unverified
    // one does not block a later good one from the same host.
    if (!s.OK || !s.Verified || !hosts.insert(s.Source).second) continue;
    skews.push_back(s.SkewMs);
  }
  if (skews.size() < 2) return {0, false};
  std::sort(skews.begin(), skews.end());
  if (skews.back() - skews.front() > kAgreeSpreadMs) return {0, false};
  // With an even count this is the upper of the two middle values: for two skews, index 1.
  return {skews[skews.size() / 2], true};
}

bool isCertTimeErr(const base::Error& err) {
  if (err.Is(tls::kBadTime)) return true;
  // Errors that do not carry the code are recognised by their wording, in any letter case.
  std::string lower = text::ToLower(err.Message());
  return lower.find("has expired or is not yet valid") != std::string::npos ||
         lower.find("not yet valid") != std::string::npos;
}

std::string hostOf(std::string_view textIn) {
  if (textIn.find("://") == std::string_view::npos) {
    // Without a scheme a bare name has no host; anything with a colon does not read as a URL at all.
    return textIn.find(':') == std::string_view::npos ? std::string() : std::string(textIn);
  }
  auto u = url::Parse(textIn);
  // Text with a scheme that still fails to parse is returned whole, so the result keeps a name to
  // show.
  if (!u) return std::string(textIn);
  return u->HostName();
}

}  // namespace doctor::probe
