// The ten measurements of the long test. Each appends one row for every attempt; nothing here fails as a whole: a
// failure is a row's outcome and detail.
#include "doctor/longcheck/sections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/regex/regex.hpp"
#include "base/task.hpp"
#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "core/health/socks.hpp"
#include "core/internal/netx/netx.hpp"
#include "doctor/probe/dns.hpp"
#include "doctor/probe/reach.hpp"
#include "net/http/client.hpp"
#include "net/url/url.hpp"
#include "os/proc/proc.hpp"

namespace doctor::longcheck {
namespace {

using namespace std::chrono_literals;

constexpr auto kSiteTimeout = 10s;
constexpr auto kProviderTimeout = 8s;
constexpr auto kVersionTimeout = 10s;

int64_t millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string hostOf(std::string_view address) {
  auto u = url::Parse(address);
  return u ? u->host : std::string(address);
}

// The word of a failed connection or request.
std::string failWord(const base::Error& e) {
  if (netx::IsTimeout(e)) return std::string(kOutTimeout);
  return std::string(kOutError);
}

// The server's TLS settings object (TLS or REALITY), where a fingerprint is set; none for a plain stream.
json::Object* tlsSettings(json::Value& outbound) {
  json::Value* stream = outbound.Find("streamSettings");
  if (!stream) return nullptr;
  for (const char* kind : {"tlsSettings", "realitySettings"}) {
    if (json::Value* t = stream->Find(kind); t && t->AsObject()) return t->AsObject();
  }
  return nullptr;
}

}  // namespace

Transfer longTransfer(const base::Context& ctx, net::DialFunc dial, const std::string& address,
                      base::Duration stallAfter, int64_t cap) {
  Transfer t;
  // The stall timer and the section's context bound it.
  http::Client client(
      {.dial = std::move(dial), .protocol = http::Protocol::kHttp1, .limits = http::kContextBound, .gzip = false});
  const auto start = std::chrono::steady_clock::now();
  auto response = client.Start(ctx.WithTimeout(stallAfter), {.method = "GET", .url = address});
  if (!response) {
    t.out = failWord(response.error());
    t.detail = netx::Reason(response.error());
    return t;
  }
  if (response->status != 200) {
    t.out = std::string(kOutError);
    t.detail = fmt::format("HTTP {}", response->status);
    if (response->stream) response->stream->Close();
    return t;
  }
  auto carried = [&] {
    const int64_t ms = std::max<int64_t>(1, millis(std::chrono::steady_clock::now() - start));
    t.out = std::string(kOutOK);
    t.detail = fmt::format("{} байт за {} мс, {} кбит/с", t.got, ms, t.got * 8 / ms);
  };
  std::vector<char> sink(32 * 1024);
  while (response->stream) {
    // Each read has the stall timer: a transfer that stops moving ends here and is told apart from a slow one.
    auto n = response->stream->Read(ctx.WithTimeout(stallAfter), sink);
    if (n) {
      t.got += static_cast<int64_t>(*n);
      if (cap > 0 && t.got >= cap) break;  // enough for a metered network
      continue;
    }
    if (http::BodyEnded(n.error())) break;
    response->stream->Close();
    if (ctx.Ended() && t.got > 0) {
      // Still receiving when the section's time ran out: a slow link, not a broken one. It counts what it carried.
      carried();
      t.detail += ctx.Err().error().Is(base::errc::kDeadline) ? ", время вышло" : ", проверка прервана";
    } else if (ctx.Ended()) {
      t.out = std::string(kOutError);
      t.detail = "проверка прервана";
    } else if (netx::IsTimeout(n.error())) {
      t.out = std::string(kOutStalled);
      t.detail = std::to_string(t.got);
    } else {
      t.out = std::string(kOutError);
      t.detail = fmt::format("{} после {} байт", netx::Reason(n.error()), t.got);
    }
    return t;
  }
  if (response->stream) response->stream->Close();
  carried();
  return t;
}

Sections::Sections(probe::NetEnv env, const update::Options& options, const longTuning& tuning,
                   const collect::Snapshot& snapshot, std::function<int64_t()> elapsedMs)
    : env_(std::move(env)),
      options_(options),
      tuning_(tuning),
      snapshot_(snapshot),
      elapsedMs_(std::move(elapsedMs)),
      plan_(probe::deepPlan(options.Profiles)),
      kyrgyzHosts_(probe::kyrgyzHosts(options.Profiles)) {}

void Sections::add(ipc::LongRow row) {
  row.tMs = elapsedMs_();
  std::lock_guard lock(mu_);
  rows_.push_back(std::move(row));
}

std::vector<ipc::LongRow> Sections::takeRows() {
  std::lock_guard lock(mu_);
  std::vector<ipc::LongRow> rows = std::move(rows_);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ipc::LongRow& a, const ipc::LongRow& b) { return a.tMs < b.tMs; });
  return rows;
}

void Sections::fillEnv(ipc::LongEnv& e) const {
  std::lock_guard lock(mu_);
  e.xray = xray_;
  e.osVersion = snapshot_.OSVersion;
  e.bound = !snapshot_.Net.BoundIf.empty();
  e.vpnSign = snapshot_.Net.ViaVPN;
  e.providers = providers_;
  e.bytes = bytes_;
  e.targets = static_cast<int64_t>(plan_.servers.size());
  e.cdn =
      std::count_if(plan_.servers.begin(), plan_.servers.end(), [](const probe::DeepServer& s) { return s.probe.CDN; });
  for (const collect::Adapter& a : snapshot_.Adapters) {
    if (a.Name == snapshot_.Net.BoundIf && a.MTU > 0) e.mtu = a.MTU;
  }
}

std::vector<probe::DeepServer> Sections::servers(bool cdn) const {
  std::vector<probe::DeepServer> out;
  for (const probe::DeepServer& s : plan_.servers)
    if (s.probe.CDN == cdn) out.push_back(s);
  return out;
}

void Sections::run(const base::Context& ctx, std::string_view section) {
  if (section == kEnv) return env(ctx);
  if (section == kDNS) return dns(ctx);
  if (section == kRawCore) return raw(ctx, kRawCore, "", tuning_.RawTries);
  if (section == kRawCore2) return raw(ctx, kRawCore2, "", std::max(1, tuning_.RawTries / 2));
  if (section == kTunnelWait) return tunnel(ctx, kTunnelWait, servers(false), {"direct"});
  if (section == kCDN) return tunnel(ctx, kCDN, servers(true), {"cdn"});
  if (section == kTunnelAB) return tunnelAB(ctx);
  if (section == kAuto) return balancers(ctx);
  if (section == kRawExt) return raw(ctx, kRawExt, tuning_.NeutralSNI, std::max(1, tuning_.RawTries / 2));
  if (section == kControl) return control(ctx);
  if (section == kPath) return path(ctx);
}

void Sections::skip(std::string_view section, std::string_view reason) {
  add({.sec = std::string(section), .out = std::string(kOutSkipped), .detail = std::string(reason)});
}

// ENV: the versions of the client and the core, and what the IP information services say of this network.
void Sections::env(const base::Context& ctx) {
  add({.sec = std::string(kEnv),
       .target = "client",
       .var = "version",
       .out = std::string(kOutOK),
       .detail = product::Get().version});
  if (!options_.XrayPath.empty()) {
    static const regex::Pattern kVersion(R"(^Xray\s+([0-9][0-9A-Za-z.+-]*))");
    auto out = proc::Run(ctx.WithTimeout(kVersionTimeout), {.program = options_.XrayPath, .args = {"version"}});
    auto m = out ? kVersion.Find(out->out) : std::nullopt;
    if (m) {
      std::lock_guard lock(mu_);
      xray_ = std::string(m->Group(1));
    }
    add({.sec = std::string(kEnv),
         .target = "xray",
         .var = "version",
         .out = std::string(m ? kOutOK : kOutError),
         .detail = m     ? std::string(m->Group(1))
                   : out ? "версия не разобрана"
                         : out.error().Message()});
  }
  base::TaskGroup g;
  for (const std::string& address : tuning_.Providers) {
    g.Go("provider", [&, address] {
      ipc::LongRow row{.sec = std::string(kEnv), .target = hostOf(address), .var = "ip"};
      auto r = env_.httpClient({}, kProviderTimeout).Start(ctx.WithTimeout(kProviderTimeout), {.url = address});
      std::string body;
      bool cut = false;
      if (r && r->status == 200 && r->stream) {
        std::vector<char> buf(16 * 1024);
        while (body.size() < 64 * 1024) {
          auto n = r->stream->Read(ctx, buf);
          if (!n) {
            cut = !n.error().Is(base::errc::kEof);
            break;
          }
          body.append(buf.data(), *n);
        }
        r->stream->Close();
      }
      auto parsed = json::Parse(body);
      if (!r || r->status != 200 || !parsed || !parsed->AsObject()) {
        row.out = r ? std::string(kOutError) : failWord(r.error());
        // A 200 that failed says how: the answer was cut, or it was no JSON object.
        std::string why = !r || r->status != 200 ? "" : cut ? ", ответ оборван" : ", ответ не JSON";
        row.detail = r ? fmt::format("HTTP {}{}", r->status, why) : netx::Reason(r.error());
        return add(std::move(row));
      }
      auto field = [&](std::initializer_list<const char*> names) {
        for (const char* n : names) {
          const json::Value* v = parsed->Find(n);
          if (v && v->AsString() && !v->AsString()->empty()) return *v->AsString();
          if (v && v->AsNumber()) return std::string(v->AsNumber()->text());
        }
        return std::string();
      };
      ipc::LongProvider p{.source = row.target,
                          .asn = field({"asn", "as"}),
                          .org = field({"org", "organization", "isp", "asn_org"}),
                          .country = field({"country_code", "country", "countryCode"})};
      row.out = std::string(kOutOK);
      row.detail = fmt::format("{} {} {}", p.asn, p.org, p.country);
      {
        std::lock_guard lock(mu_);
        providers_.push_back(std::move(p));
      }
      add(std::move(row));
    });
  }
  g.Wait();
}

// DNS: each name through the system's resolver and through DNS over HTTPS, and whether the two agree.
void Sections::dns(const base::Context& ctx) {
  std::vector<std::string> names = tuning_.DNSNames;
  for (const std::string& d : options_.OwnDomains) names.push_back(d);
  for (const std::string& name : names) {
    if (ctx.Ended()) return;
    std::set<std::string> system, over;
    auto sys = env_.lookup ? env_.lookup(ctx.WithTimeout(5s), name)
                           : base::Result<std::vector<net::IpAddress>>(base::Fail(std::string("нет резолвера")));
    if (sys) {
      for (const net::IpAddress& ip : *sys) system.insert(ip.ToString());
    }
    add({.sec = std::string(kDNS),
         .target = name,
         .var = "system",
         .out = sys && !system.empty() ? std::string(kOutOK)
                : sys                  ? std::string(kOutError)
                                       : failWord(sys.error()),
         .detail = sys ? fmt::format("{}", fmt::join(system, " ")) : sys.error().Message()});
    auto d = probe::doh(ctx, env_, name);
    if (d) over.insert(d->begin(), d->end());
    add({.sec = std::string(kDNS),
         .target = name,
         .var = "doh",
         .out = d && !over.empty() ? std::string(kOutOK)
                : d                ? std::string(kOutError)
                                   : failWord(d.error()),
         .detail = d ? fmt::format("{}", fmt::join(over, " ")) : d.error().Message()});
    if (!system.empty() && !over.empty()) {
      std::vector<std::string> common;
      std::set_intersection(system.begin(), system.end(), over.begin(), over.end(), std::back_inserter(common));
      add({.sec = std::string(kDNS),
           .target = name,
           .var = "compare",
           .out = std::string(common.empty() ? kOutDiffer : kOutSame)});
    }
  }
}

// RAW_CORE, RAW_CORE2 and RAW_EXT: TCP and a TLS hello to every endpoint, tries spread over the section, with the
// endpoint's own server name or, for RAW_EXT, a neutral one. An endpoint without TLS has its TCP step alone, which
// RAW_EXT leaves out.
void Sections::raw(const base::Context& ctx, std::string_view section, std::string_view sni, int tries) {
  const std::vector<collect::Endpoint>& endpoints = options_.Endpoints;
  if (endpoints.empty()) return;
  for (int t = 1; t <= tries; ++t) {
    base::TaskGroup g;
    for (const collect::Endpoint& e : endpoints) {
      // A server without TLS has no hello to send, with its own name or a neutral one: its TCP step is the row.
      if (e.NoTLS && !sni.empty()) continue;
      g.Go("raw", [&, t] {
        std::string name = sni.empty() ? e.SNI : std::string(sni);
        probe::TLSVerdict v = probe::serverStep(ctx, env_, e.Host, static_cast<int>(e.Port), name, !e.NoTLS);
        std::string measured =
            e.NoTLS ? fmt::format("TCP {} мс", v.tcpMs) : fmt::format("TCP {} мс, TLS {} мс", v.tcpMs, v.tlsMs);
        add({.sec = std::string(section),
             .target = e.Host,
             .port = e.Port,
             .var = e.NoTLS       ? "tcp"
                    : sni.empty() ? "tls"
                                  : "tls:" + std::string(sni),
             .tryNo = t,
             .out = v.verdict,
             .detail = v.detail.empty() ? measured : v.detail});
      });
    }
    g.Wait();
    if (t < tries && !ctx.Sleep(tuning_.RawGap)) return;
  }
}

void Sections::tunnel(const base::Context& ctx, std::string_view section, std::vector<probe::DeepServer> servers,
                      std::vector<std::string> vars) {
  if (servers.empty()) return;
  auto row = [&](size_t i, std::string out, std::string detail) {
    add({.sec = std::string(section),
         .target = servers[i].probe.Host,
         .port = servers[i].probe.Port,
         .var = vars[std::min(i, vars.size() - 1)],
         .out = std::move(out),
         .detail = std::move(detail)});
  };
  auto skipAll = [&](const std::string& why) {
    for (size_t i = 0; i < servers.size(); ++i) row(i, std::string(kOutSkipped), why);
  };
  if (tuning_.WaitURL.empty() || (!options_.LongCore && options_.XrayPath.empty()))
    return skipAll("нет xray для проверки");
  if (options_.LongCore) {
    // The host's own core opens each server alone, on the configuration of our check without its inbound.
    base::TaskGroup g;
    for (size_t i = 0; i < servers.size(); ++i) {
      g.Go("transfer", [&, i] {
        probe::DeepPlan one{.servers = {servers[i]}};
        auto dialer = openHostCore(ctx, probe::deepConfig(one, {0}, "", ""));
        if (!dialer) return row(i, std::string(kOutSkipped), dialer.error().Message());
        Transfer t = transfer(ctx, collect::DialThrough(*dialer));
        (*dialer)->Close();
        row(i, t.out, t.detail);
      });
    }
    g.Wait();
    return;
  }
  probe::DeepPlan plan{.servers = servers};
  std::vector<int> ports;
  for (size_t i = 0; i < servers.size(); ++i) {
    auto port = probe::freeLoopbackPort();
    if (!port) return skipAll("нет свободного порта");
    ports.push_back(*port);
  }
  const std::string user = probe::deepLogin(), pass = probe::deepLogin();
  auto core = env_.startXray ? env_.startXray(ctx, options_.XrayPath, options_.XrayAssets,
                                              probe::deepConfig(plan, ports, user, pass), ports)
                             : probe::startXray(ctx, options_.XrayPath, options_.XrayAssets,
                                                probe::deepConfig(plan, ports, user, pass), ports);
  if (!core) return skipAll(core.error().Message());
  base::TaskGroup g;
  for (size_t i = 0; i < servers.size(); ++i) {
    g.Go("transfer", [&, i] {
      Transfer t =
          transfer(ctx, dialSocks(health::SocksAddrWithAuth("127.0.0.1:" + std::to_string(ports[i]), user, pass)));
      row(i, t.out, t.detail);
    });
  }
  g.Wait();
}

Transfer Sections::transfer(const base::Context& ctx, net::DialFunc dial) {
  const int64_t cap = options_.LongNet == "cellular" ? tuning_.CellularBytes : 0;
  Transfer t = longTransfer(ctx, std::move(dial), tuning_.WaitURL, tuning_.StallAfter, cap);
  std::lock_guard lock(mu_);
  bytes_ += t.got;
  return t;
}

base::Result<collect::CoreDialerPtr> Sections::openHostCore(const base::Context& ctx, const std::string& config) {
  auto parsed = json::Parse(config);
  if (!parsed || !parsed->AsObject()) return base::Fail(std::string("конфигурация не разобрана"));
  std::string tag;
  if (const json::Value* in = parsed->Find("inbounds"); in && in->AsArray() && !in->AsArray()->empty())
    if (const json::Value* t = in->AsArray()->front().Find("tag"); t && t->AsString()) tag = *t->AsString();
  parsed->AsObject()->Set("inbounds", json::Array{});
  auto dialer = options_.LongCore(ctx, json::Write(*parsed), tag);
  if (!dialer) return base::Fail(dialer.error());
  if (!*dialer) return base::Fail(std::string("ядро не ответило"));
  return std::move(*dialer);
}

net::DialFunc Sections::dialSocks(const std::string& socks) {
  return [socks](const base::Context& c, std::string_view, std::string_view target) {
    return health::DialSocks(c, socks, target);
  };
}

// TUNNEL_AB: the same transfer through each TLS server under each of the core's fingerprints.
void Sections::tunnelAB(const base::Context& ctx) {
  std::vector<probe::DeepServer> variants;
  std::vector<std::string> vars;
  for (probe::DeepServer s : servers(false)) {
    if (!tlsSettings(s.outbound)) continue;
    for (const std::string& fp : tuning_.Fingerprints) {
      probe::DeepServer v = s;
      tlsSettings(v.outbound)->Set("fingerprint", fp);
      variants.push_back(std::move(v));
      vars.push_back("fp:" + fp);
    }
  }
  tunnel(ctx, kTunnelAB, std::move(variants), std::move(vars));
}

namespace {

std::string tagOf(const json::Value& v) {
  const json::Value* tag = v.Find("tag");
  return tag && tag->AsString() ? *tag->AsString() : std::string();
}

// Takes out of a profile's configuration the outbounds to a server that the test never reaches, and a balancer's
// fallback to one of them; the tags taken out are returned.
std::set<std::string> dropUnreachable(json::Object& config,
                                      const std::function<bool(const std::string&)>& unreachable) {
  std::set<std::string> dropped;
  json::Value* outbounds = config.Find("outbounds");
  if (!outbounds || !outbounds->AsArray()) return dropped;
  std::erase_if(*outbounds->AsArray(), [&](const json::Value& o) {
    std::vector<std::string> hosts = probe::outboundHosts(o);
    if (std::none_of(hosts.begin(), hosts.end(), unreachable)) return false;
    dropped.insert(tagOf(o));
    return true;
  });
  json::Value* routing = config.Find("routing");
  json::Value* balancers = routing ? routing->Find("balancers") : nullptr;
  if (balancers && balancers->AsArray()) {
    for (json::Value& b : *balancers->AsArray()) {
      const json::Value* fallback = b.Find("fallbackTag");
      if (b.AsObject() && fallback && fallback->AsString() && dropped.contains(*fallback->AsString()))
        b.AsObject()->Erase("fallbackTag");
    }
  }
  return dropped;
}

// Whether an outbound that the balancer selects (its selectors are tag prefixes), or without one the outbound
// "proxy", is still in the configuration.
bool hasTarget(const json::Object& config, const json::Value* balancer) {
  const json::Value* outbounds = config.Find("outbounds");
  if (!outbounds || !outbounds->AsArray()) return false;
  const json::Value* selector = balancer ? balancer->Find("selector") : nullptr;
  return std::any_of(outbounds->AsArray()->begin(), outbounds->AsArray()->end(), [&](const json::Value& o) {
    const std::string tag = tagOf(o);
    if (!balancer) return tag == "proxy";
    if (!selector || !selector->AsArray()) return false;
    return std::any_of(selector->AsArray()->begin(), selector->AsArray()->end(), [&](const json::Value& prefix) {
      return prefix.AsString() && tag.starts_with(*prefix.AsString());
    });
  });
}

}  // namespace

// The row of a balancing profile whose turn never came: the section's time ran out, or the test was cancelled.
constexpr std::string_view kNotReached = "не дошла очередь: время раздела вышло";
constexpr std::string_view kNotReachedCanceled = "не дошла очередь: проверка прервана";

// What AUTO runs of one balancing profile: its configuration without the outbounds to servers the test never reaches,
// its inbounds replaced by ours, whose traffic goes to its first balancer, else to its outbound "proxy". A reason
// to skip it instead when nothing would be measured.
base::Result<std::string> Sections::autoConfig(const collect::ProfileConfig& profile, int port, const std::string& user,
                                               const std::string& pass) const {
  auto parsed = profile.Config.Parse();
  json::Object* config = parsed ? parsed->AsObject() : nullptr;
  if (!config) return base::Fail(std::string("конфигурация не разобрана"));
  const std::set<std::string> dropped = dropUnreachable(*config, [&](const std::string& host) {
    return kyrgyzHosts_.contains(host) || deniedHost(tuning_.DenyHosts, host);
  });
  json::Value* routing = config->Find("routing");
  const json::Value* balancers = routing ? routing->Find("balancers") : nullptr;
  const json::Value* balancer =
      balancers && balancers->AsArray() && !balancers->AsArray()->empty() ? &balancers->AsArray()->front() : nullptr;
  std::string balancerTag = balancer ? tagOf(*balancer) : std::string();
  if (balancerTag.empty()) balancer = nullptr;
  // A balancer left with no server would send the transfer to the configuration's first outbound, whatever it is.
  if (!dropped.empty() && !hasTarget(*config, balancer))
    return base::Fail(std::string("остались только серверы, которые проверка обходит"));
  json::Object rule{{"type", "field"}, {"inboundTag", json::Array{"long-auto"}}};
  if (!balancerTag.empty()) {
    rule.Set("balancerTag", balancerTag);
  } else {
    rule.Set("outboundTag", "proxy");
  }
  json::Array rules{rule};
  if (routing && routing->AsObject()) {
    if (json::Value* old = routing->Find("rules"); old && old->AsArray())
      for (json::Value& r : *old->AsArray()) rules.push_back(r);
    routing->AsObject()->Set("rules", std::move(rules));
  } else {
    config->Set("routing", json::Object{{"rules", std::move(rules)}});
  }
  // Set last: a member added to the object may move the others, routing among them.
  config->Set("inbounds",
              json::Array{json::Object{
                  {"tag", "long-auto"},
                  {"protocol", "socks"},
                  {"listen", "127.0.0.1"},
                  {"port", port},
                  {"settings", json::Object{{"auth", "password"},
                                            {"accounts", json::Array{json::Object{{"user", user}, {"pass", pass}}}},
                                            {"udp", false}}}}});
  return json::Write(*parsed);
}

// AUTO: each balancing profile as a whole, its own balancer choosing the server, behind one inbound of ours. The plan
// names the balancing profiles; each is found again in the options by the plan's own record of where it came from.
// The profiles share the section's time, each the same part of what is left, so that a slow one cannot take the
// others' turn; one that still gets none has a row that says so.
void Sections::balancers(const base::Context& section) {
  size_t left = 0;
  for (const collect::ProfileProbe& p : plan_.profiles) left += p.Balancer ? 1 : 0;
  for (size_t k = 0; k < plan_.profiles.size(); ++k) {
    if (!plan_.profiles[k].Balancer) continue;
    const collect::ProfileConfig& profile = options_.Profiles[plan_.from[k]];
    ipc::LongRow row{.sec = std::string(kAuto), .target = profile.Name, .var = "balancer"};
    auto skipRow = [&](std::string why) {
      row.out = std::string(kOutSkipped);
      row.detail = std::move(why);
      add(std::move(row));
    };
    if (section.Ended()) {
      skipRow(std::string(section.Err().error().Is(base::errc::kDeadline) ? kNotReached : kNotReachedCanceled));
      continue;
    }
    const auto remaining = section.Remaining();
    const base::Context ctx = remaining ? section.WithTimeout(*remaining / static_cast<int64_t>(left)) : section;
    --left;
    if ((!options_.LongCore && options_.XrayPath.empty()) || tuning_.WaitURL.empty()) {
      skipRow("нет xray для проверки");
      continue;
    }
    auto free = probe::freeLoopbackPort();
    if (!free) {
      skipRow("нет свободного порта");
      continue;
    }
    const int port = *free;
    const std::string user = probe::deepLogin(), pass = probe::deepLogin();
    auto text = autoConfig(profile, port, user, pass);
    if (!text) {
      skipRow(text.error().Message());
      continue;
    }
    Transfer t;
    if (options_.LongCore) {
      auto dialer = openHostCore(ctx, *text);
      if (!dialer) {
        skipRow(dialer.error().Message());
        continue;
      }
      t = transfer(ctx, collect::DialThrough(*dialer));
      (*dialer)->Close();
    } else {
      auto core = env_.startXray ? env_.startXray(ctx, options_.XrayPath, options_.XrayAssets, *text, {port})
                                 : probe::startXray(ctx, options_.XrayPath, options_.XrayAssets, *text, {port});
      if (!core) {
        skipRow(core.error().Message());
        continue;
      }
      t = transfer(ctx, dialSocks(health::SocksAddrWithAuth("127.0.0.1:" + std::to_string(port), user, pass)));
    }
    row.out = t.out;
    row.detail = t.detail;
    add(std::move(row));
  }
}

// CONTROL: each control site directly, with its answer time.
void Sections::control(const base::Context& ctx) {
  base::TaskGroup g;
  for (const std::string& site : tuning_.Control) {
    g.Go("control", [&, site] {
      ipc::LongRow row{.sec = std::string(kControl), .target = hostOf(site), .var = "https"};
      const auto start = std::chrono::steady_clock::now();
      auto r = env_.httpClient({}, kSiteTimeout).Start(ctx.WithTimeout(kSiteTimeout), {.method = "GET", .url = site});
      if (!r) {
        row.out = failWord(r.error());
        row.detail = netx::Reason(r.error());
      } else {
        if (r->stream) r->stream->Close();
        row.out = r->status < 500 ? std::string(kOutOK) : std::string(kOutError);
        row.detail = fmt::format("HTTP {}, {} мс", r->status, millis(std::chrono::steady_clock::now() - start));
      }
      add(std::move(row));
    });
  }
  g.Wait();
}

std::vector<std::string> parseHops(std::string_view output) {
  static const regex::Pattern kHop(R"(^\s*(\d{1,2})\s)");
  static const regex::Pattern kIPv4(R"(\b(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\b)");
  std::vector<std::string> hops;
  size_t at = 0;
  while (at <= output.size()) {
    size_t end = output.find('\n', at);
    std::string_view line = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? output.size() + 1 : end + 1;
    auto hop = kHop.Find(line);
    if (!hop) continue;
    int n = std::stoi(std::string(hop->Group(1)));
    auto ip = kIPv4.Find(line);
    hops.push_back(std::to_string(n) + ":" + (ip ? std::string(ip->Group(1)) : "*"));
  }
  return hops;
}

// PATH: the route to the first server, as the system's route tracer sees it.
void Sections::path(const base::Context& ctx) {
  std::string host = !plan_.servers.empty()        ? plan_.servers.front().probe.Host
                     : !options_.Endpoints.empty() ? options_.Endpoints.front().Host
                                                   : "";
  if (host.empty() || !tuning_.Trace) return;
  ipc::LongRow row{.sec = std::string(kPath), .target = host, .var = "trace"};
  collect::CmdResult r = tuning_.Trace(ctx, host, tuning_.PathHops);
  row.hops = parseHops(r.out);
  if (!row.hops.empty()) {
    row.out = std::string(kOutOK);
    row.detail = fmt::format("{} узлов", row.hops.size());
  } else {
    row.out = std::string(kOutError);
    row.detail = r.status ? "маршрут не разобран" : r.status.error().Message();
  }
  add(std::move(row));
}

}  // namespace doctor::longcheck
