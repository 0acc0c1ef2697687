// Reachability probes: proxies, endpoints and own sites, canaries, the tunnel.
#include "doctor/probe/reach.hpp"

#include <algorithm>
#include <semaphore>

#include "base/task.hpp"
#include "base/text/unicode.hpp"
#include "core/internal/netx/netx.hpp"
#include "doctor/probe/connect.hpp"
#include "net/dns/client.hpp"
#include "net/tls/tls.hpp"

namespace doctor::probe {
namespace {

using std::chrono::milliseconds;

constexpr auto kProxyTimeout = std::chrono::seconds(2);
constexpr auto kTLSProbeTimeout = std::chrono::seconds(8);
// The comparison is strict and msSince drops fractions, so 2500 ms still counts as "ok" and 2501
// ms is "slow".
constexpr int64_t kSlowMs = 2500;
constexpr int kEndpointSlots = 6;
constexpr auto kCanaryTimeout = milliseconds(7000);
constexpr size_t kCanaryBodyCap = 16384;
constexpr std::string_view kNoTunnelCheck = "проверка туннеля недоступна";
constexpr std::string_view kPlainAnswer = "сервер ответил не по TLS";
constexpr std::string_view kAlertAnswer = "сервер ответил отказом TLS";

int64_t msSince(base::TimePoint start) {
  return std::chrono::duration_cast<milliseconds>(base::Clock::System().Now() - start).count();
}

// Takes over the connection, so a caller that needs something from it, such as its remote address,
// must read that first. The certificate is not verified, because these probes ask only whether a
// handshake gets through to the host.
base::Result<tls::ConnPtr> hello(const base::Context& ctx, base::StreamPtr conn, std::string_view sni) {
  return tls::Client(ctx, std::move(conn),
                     {.serverName = std::string(sni), .alpn = {"h2", "http/1.1"}, .verify = tls::Verify::kNone});
}

// Shared by both tunnel probes. It leaves the stall-test fields alone, so they keep their unset
// state until probeTunnel fills them.
void copyHealth(TunnelProbe& p, const health::Result& r) {
  p.Verdict = r.Verdict;
  p.HTTPms = r.HTTPms;
  p.SitesOK = r.SitesOK;
  p.Sites = r.Sites;
  p.Kbps = r.Kbps;
  p.Detail = r.Detail;
}

}  // namespace

std::vector<ProxyProbe> probeProxies(const base::Context& ctx, const NetEnv& env,
                                     const std::vector<std::string>& addrs) {
  // Sized up front so that each task writes only its own element: no lock is needed, and the
  // results keep the order of addrs.
  std::vector<ProxyProbe> out(addrs.size());
  base::TaskGroup tasks;
  for (size_t i = 0; i < addrs.size(); ++i) {
    // The index is captured by value because the loop changes it while tasks run; the captured
    // references stay valid because Wait comes before the return.
    tasks.Go("proxy probe", [&, i] {
      out[i].Addr = addrs[i];
      auto hp = net::SplitHostPort(addrs[i]);
      // An address that does not split into host and port goes to the ordinary dialer. Its failed
      // dial, like a refusal or a timeout, simply ends as not listening.
      const ProbeDialer& d = hp && netx::IsLoopbackHost(hp->host) ? env.local : env.dialer;
      auto conn = d.dial(ctx.WithTimeout(kProxyTimeout), "tcp", addrs[i]);
      out[i].Listening = conn.has_value();
      if (conn) (*conn)->Close();
    });
  }
  tasks.Wait();
  return out;
}

bool plainHTTPReply(const base::Error& err) { return err.Is(tls::kPlainHttp); }

// Repeats dial and handshake to find out how an earlier attempt failed. An empty answer covers a
// failed dial, a completed handshake and any other error alike, so callers can act only on the two
// filled cases.
helloAnswer secondHello(const base::Context& ctx, const NetEnv& env, std::string_view host, int port,
                        std::string_view sni) {
  auto c = ctx.WithTimeout(kTLSProbeTimeout);
  auto conn = env.dialer.dialTcp(c, net::JoinHostPort(host, static_cast<uint16_t>(port)));
  if (!conn) return {};
  // Read before the connection is moved into hello, since it cannot be used afterwards.
  std::string reached = (*conn)->RemoteEndpoint().ip.ToString();
  auto t = hello(c, std::move(*conn), sni);
  if (t) {
    (*t)->Close();
    return {};
  }
  if (plainHTTPReply(t.error())) return {.plainFrom = reached};
  return {.alert = t.error().Is(tls::kAlert)};
}

std::string plainReplyFrom(const base::Context& ctx, const NetEnv& env, std::string_view host, int port,
                           std::string_view sni) {
  return secondHello(ctx, env, host, port, sni).plainFrom;
}

std::pair<std::string, bool> plainFrom(const base::Context& ctx, const NetEnv& env, std::string_view host, int port,
                                       std::string_view sni) {
  std::string addr = plainReplyFrom(ctx, env, host, port, sni);
  return {addr, !addr.empty()};
}

namespace {

// The TCP step that both server probes begin with, under the probe's context: the connection and its time, or the
// verdict that the dial's failure gives.
struct dialed {
  // Null exactly when the dial failed, and then the verdict is final. Otherwise the verdict holds
  // only tcpMs, and the caller still has to fill in its text.
  std::unique_ptr<net::TcpStream> conn;
  TLSVerdict verdict;
};

dialed dialStep(const base::Context& c, const NetEnv& env, std::string_view host, int port) {
  auto start = base::Clock::System().Now();
  auto conn = env.dialer.dialTcp(c, net::JoinHostPort(host, static_cast<uint16_t>(port)));
  if (!conn) {
    const base::Error& e = conn.error();
    if (e.Is(kDenied)) return {.verdict = {.verdict = "denied"}};
    // On a bound environment a failed name lookup becomes "error" instead of "tcp", so it is not
    // counted as a failed connection step; tellServerStep, for one, draws no conclusion from it.
    // Unbound, the same failure falls through to "tcp".
    if (env.bound && e.Is(dns::kDns))
      return {.verdict = {.verdict = "error", .detail = std::string(kNoAddressPastVPN)}};
    return {.verdict = {.verdict = "tcp", .detail = shortErr(e)}};
  }
  // The dial can fail on name lookup, so this time covers the lookup as well as the connect.
  return {.conn = std::move(*conn), .verdict = {.tcpMs = msSince(start)}};
}

}  // namespace

TLSVerdict tlsProbe(const base::Context& ctx, const NetEnv& env, std::string_view host, int port,
                    std::string_view sni) {
  // One deadline spans both steps: after a 5 s dial, the handshake has at most 3 s left.
  auto c = ctx.WithTimeout(kTLSProbeTimeout);
  auto [conn, v] = dialStep(c, env, host, port);
  if (!conn) return v;
  auto handshakeStart = base::Clock::System().Now();
  auto t = hello(c, std::move(conn), sni);
  v.tlsMs = msSince(handshakeStart);
  if (!t) {
    const base::Error& e = t.error();
    // An alert proves that the hello reached a TLS server and a reply came back, so the path is
    // good although the handshake failed. The slow limit is not applied here.
    if (e.Is(tls::kAlert)) {
      v.verdict = "ok";
      v.detail = std::string(kAlertAnswer);
    } else {
      v.verdict = "tls";
      v.detail = plainHTTPReply(e) ? std::string(kPlainAnswer) : shortErr(e);
    }
    return v;
  }
  (*t)->Close();
  // The sum of both steps is judged: 1500 ms and 1200 ms make 2700, which is "slow", though
  // neither step alone passes the limit.
  v.verdict = v.tcpMs + v.tlsMs > kSlowMs ? "slow" : "ok";
  return v;
}

TLSVerdict serverStep(const base::Context& ctx, const NetEnv& env, std::string_view host, int port,
                      std::string_view sni, bool speaksTLS) {
  if (speaksTLS) return tlsProbe(ctx, env, host, port, sni);
  auto c = ctx.WithTimeout(kTLSProbeTimeout);
  auto [conn, v] = dialStep(c, env, host, port);
  if (!conn) return v;
  conn->Close();
  v.verdict = v.tcpMs > kSlowMs ? "slow" : "ok";
  return v;
}

std::vector<EndpointProbe> probeEndpoints(const base::Context& ctx, const NetEnv& env,
                                          const std::vector<collect::Endpoint>& endpoints) {
  // A slot left empty marks a refused endpoint. The final loop drops those and keeps the rest in
  // input order, whichever task ends first.
  std::vector<std::optional<EndpointProbe>> slots(endpoints.size());
  std::counting_semaphore<kEndpointSlots> inFlight(kEndpointSlots);
  base::TaskGroup tasks;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    tasks.Go("endpoint probe", [&, i] {
      const collect::Endpoint& e = endpoints[i];
      // Taken inside the task, so every task may start but only six get past this point together.
      inFlight.acquire();
      struct Release {
        std::counting_semaphore<kEndpointSlots>& s;
        // Releasing in a destructor returns the permit on the early "denied" return and on an
        // exception too; otherwise six refused endpoints would leave the remaining tasks waiting
        // forever.
        ~Release() { s.release(); }
      } release{inFlight};
      EndpointProbe p{.Name = e.Name,
                      .Host = e.Host,
                      .Port = e.Port == 0 ? 443 : static_cast<int>(e.Port),
                      .SNI = e.SNI.empty() ? e.Host : e.SNI,
                      .CDN = e.CDN};
      bool checked = false;
      // The supplied check is used only when the environment is not bound. If it throws or returns
      // an empty verdict, checked stays false and the direct probe runs instead.
      if (!env.bound && env.endpoint) {
        auto [r, ok] = safe<health::Result>([&] { return env.endpoint(ctx, p.Host, p.Port, p.SNI, !e.NoTLS); });
        if (ok && !r.Verdict.empty()) {
          p.Verdict = r.Verdict;
          p.TCPms = r.TCPms;
          p.TLSms = r.TLSms;
          p.Detail = r.Detail;
          checked = true;
        }
      }
      if (!checked) {
        TLSVerdict v = serverStep(ctx, env, p.Host, p.Port, p.SNI, !e.NoTLS);
        p.Verdict = v.verdict;
        p.TCPms = v.tcpMs;
        p.TLSms = v.tlsMs;
        p.Detail = v.detail;
      }
      if (p.Verdict == "denied") return;
      // Only failures that came back with something are asked again; after a timeout or no answer,
      // a second hello could cost another full wait.
      if (p.Verdict == "tls" && p.Detail.find("таймаут") == std::string::npos && p.Detail != "нет ответа") {
        helloAnswer again = secondHello(ctx, env, p.Host, p.Port, p.SNI);
        if (!again.plainFrom.empty()) {
          // The verdict stays "tls" here, so the neutral-name retry below still runs for a
          // plain-HTTP answer.
          p.PlainFrom = again.plainFrom;
          p.Detail = kPlainAnswer;
        } else if (again.alert) {
          // The endpoint check calls any failed handshake "tls"; an alert from the server itself says that the
          // path carried the hello there, as the direct probe judges it: nothing to retry with a neutral name.
          p.Verdict = "ok";
          p.Detail = kAlertAnswer;
        }
      }
      if (p.Verdict == "tls") {
        // When the endpoint's own name is already the neutral one, ignoring case, a retry would
        // send the same hello again, so Neutral stays empty.
        if (!env.urls.NeutralSNI.empty() && !text::EqualFold(env.urls.NeutralSNI, p.SNI)) {
          p.Neutral = tlsProbe(ctx, env, p.Host, p.Port, env.urls.NeutralSNI).verdict;
        }
      }
      slots[i] = std::move(p);
    });
  }
  tasks.Wait();
  std::vector<EndpointProbe> out;
  for (auto& s : slots) {
    if (s && !s->Host.empty()) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<EndpointProbe> probeOwnSites(const base::Context& ctx, const NetEnv& env,
                                         const std::vector<std::string>& hosts) {
  std::vector<collect::Endpoint> sites;
  sites.reserve(hosts.size());
  for (const std::string& h : hosts) sites.push_back({.Name = h, .Host = h, .Port = 443, .SNI = h});
  // Works on a copy, so the caller keeps its endpoint check while the sites are forced through the
  // direct probe.
  NetEnv direct = env;
  direct.endpoint = nullptr;
  return probeEndpoints(ctx, direct, sites);
}

std::vector<CanaryProbe> probeCanaries(const base::Context& ctx, const NetEnv& env) {
  std::vector<std::pair<std::string, std::string>> jobs;
  for (const std::string& u : env.urls.CanaryRU) jobs.emplace_back("ru", u);
  for (const std::string& u : env.urls.CanaryForeign) jobs.emplace_back("foreign", u);
  std::vector<CanaryProbe> out(jobs.size());
  base::TaskGroup tasks;
  for (size_t i = 0; i < jobs.size(); ++i) {
    tasks.Go("canary", [&, i] {
      CanaryProbe& p = out[i];
      p.Kind = jobs[i].first;
      p.Target = hostOf(jobs[i].second);
      auto c = ctx.WithTimeout(kCanaryTimeout);
      http::Request req{.url = jobs[i].second};
      req.headers.Set("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
      auto start = base::Clock::System().Now();
      auto r = env.httpClient({}, kCanaryTimeout).Start(c, req);
      if (!r) {
        p.Err = shortErr(r.error());
        p.Plain = plainHTTPReply(r.error());
        return;
      }
      (void)http::ReadCapped(c, *r->stream, kCanaryBodyCap);
      // The outcome of the body read is ignored: once a response has started, the site counts as
      // reached, even if the body breaks off.
      p.OK = true;
      // Includes reading up to 16384 bytes of body, not just the wait for the response.
      p.Ms = msSince(start);
    });
  }
  tasks.Wait();
  return out;
}

TunnelProbe probeTunnel(const base::Context& ctx, const NetEnv& env, std::string_view socks) {
  TunnelProbe p;
  auto [r, ok] = safe<health::Result>([&] {
    // Throwing inside safe sends an unset check down the same path as one that throws: the caller
    // gets an "error" verdict, not an exception.
    if (!env.viaSocks) throw std::bad_function_call();
    return env.viaSocks(ctx, socks, health::Tests{});
  });
  if (!ok) return TunnelProbe{.Verdict = "error", .Detail = std::string(kNoTunnelCheck)};
  copyHealth(p, r);
  // The stall test needs a tunnel that carries data, so other verdicts return with Frozen unset,
  // which means not measured, as opposed to false.
  if (p.Verdict != "ok" && p.Verdict != "slow") return p;
  using Frozen = base::Result<health::Frozen>;
  auto [f, fok] = safe<std::optional<Frozen>>([&]() -> std::optional<Frozen> {
    if (!env.freeze) throw std::bad_function_call();
    return env.freeze(ctx, socks, env.urls.Freeze);
  });
  // A stall test that is unset or throws leaves the tunnel's verdict as it is and records nothing;
  // one that runs but returns an error is told through FreezeErr.
  if (!fok || !f) return p;
  if (!*f) {
    p.FreezeErr = shortErr(f->error());
  } else {
    p.Frozen = (*f)->frozen;
    p.Got = (*f)->got;
  }
  return p;
}

TunnelProbe probeTunnelVia(const base::Context& ctx, const std::function<health::Result(const base::Context&)>& check) {
  auto [r, ok] = safe<health::Result>([&] { return check(ctx); });
  if (!ok) return TunnelProbe{.Verdict = "error", .Detail = std::string(kNoTunnelCheck)};
  TunnelProbe p;
  copyHealth(p, r);
  return p;
}

void tellServerStep(const base::Context& ctx, const NetEnv& env, TunnelProbe& p,
                    const std::vector<collect::Endpoint>& servers, const std::vector<EndpointProbe>& probed) {
  if (p.Verdict != health::verdict::kZombie || servers.empty()) return;
  // Each server's step: the endpoint probe's where it probed the same endpoint, a probe of its own otherwise.
  std::vector<TLSVerdict> steps(servers.size());
  base::TaskGroup tasks;
  for (size_t i = 0; i < servers.size(); ++i) {
    const collect::Endpoint& e = servers[i];
    // Port and name get the same defaults as in probeEndpoints, 443 and the host, or the search
    // below would miss an endpoint already probed.
    int port = e.Port > 0 && e.Port <= 65535 ? static_cast<int>(e.Port) : 443;
    std::string sni = e.SNI.empty() ? e.Host : e.SNI;
    auto same = std::find_if(probed.begin(), probed.end(), [&](const EndpointProbe& q) {
      return text::EqualFold(q.Host, e.Host) && q.Port == port && text::EqualFold(q.SNI, sni);
    });
    if (same != probed.end()) {
      steps[i] = {.verdict = same->Verdict, .detail = same->Detail};
      continue;
    }
    // port and sni are locals of this iteration and must be copied, since the task may outlive it.
    tasks.Go("tunnel server step",
             [&, i, port, sni] { steps[i] = serverStep(ctx, env, servers[i].Host, port, sni, !servers[i].NoTLS); });
  }
  tasks.Wait();
  // Starts at "tcp" and rises to "tls" if any step got that far: "tcp" and "tls" together give
  // "tls", while "tcp" and "ok" return with the tunnel's verdict and detail untouched.
  std::string verdict(health::verdict::kTCP), detail;
  for (const TLSVerdict& v : steps) {
    if (v.verdict != health::verdict::kTCP && v.verdict != health::verdict::kTLS) return;
    if (v.verdict == health::verdict::kTLS) verdict = v.verdict;
    if (detail.empty()) detail = v.detail;
  }
  p.Verdict = verdict;
  if (!detail.empty()) p.Detail = (p.Detail.empty() ? "" : p.Detail + "; ") + "до сервера напрямую: " + detail;
}

}  // namespace doctor::probe
