// DNS comparison and DNS server probes.
#include "doctor/probe/dns.hpp"

#include <array>
#include <cctype>

#include "base/crypto/hash.hpp"
#include "base/json/record.hpp"
#include "base/task.hpp"
#include "base/text/strings.hpp"
#include "net/address.hpp"

namespace doctor::probe {
namespace {

using std::chrono::milliseconds;

// Checks name resolution in two ways: probeDNS sets the system's answer for each name beside that
// of DNS over HTTPS, and probeDNSServers times a raw UDP question to each server. Both size the
// result vector first, let each task write only its own slot and wait before returning, so they
// need no lock and keep the input order. doh fetches a filled URL template and gives the body to
// parseDoHJSON; queryDNS sends what dnsQuery builds and recognises the reply by its id.
constexpr auto kSystemTimeout = std::chrono::seconds(5);
// Each template gets this limit anew, so two silent templates can hold one name for about 10 s,
// after up to 5 s spent on the system's answer.
constexpr auto kDoHTimeout = milliseconds(5000);
constexpr size_t kDoHBodyCap = 64 * 1024;
constexpr auto kQueryTimeout = std::chrono::seconds(3);
constexpr size_t kDatagram = 1500;
constexpr int kTypeA = 1;

// The JSON answer of a DNS-over-HTTPS endpoint, read only. Member names match whatever their letter case, other
// members are ignored, and a member of the wrong type fails the whole answer.
struct dohRecord {
  int64_t type = 0;
  std::string data;
  static constexpr auto kJson =
      json::Record(json::Member("type", &dohRecord::type), json::Member("data", &dohRecord::data));
};
struct dohAnswer {
  int64_t status = 0;  // the DNS response code
  std::vector<dohRecord> answer;
  static constexpr auto kJson =
      json::Record(json::Member("Status", &dohAnswer::status), json::Member("Answer", &dohAnswer::answer));
};

// As a URL's query writes it: letters, digits and "-_.~" stay, a space is "+", every other byte is %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 127 non-negative, as isalnum requires, and the two hex indexes
  // within 0 to 15: byte 0xC3 gives 12 and 3, written %C3.
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string fill(std::string_view tmpl, std::string_view value) {
  std::string out(tmpl);
  // Only the first %s is replaced, and the inserted value is not searched again; a template
  // without one comes back unchanged.
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::vector<std::string> ipv4Of(const std::vector<net::IpAddress>& ips) {
  std::vector<std::string> out;
  for (const net::IpAddress& ip : ips) {
    if (ip.IsV4()) out.push_back(ip.ToString());
  }
  return out;
}

}  // namespace

std::vector<DNSCompare> probeDNS(const base::Context& ctx, const NetEnv& env, const std::vector<std::string>& names,
                                 const std::string& control) {
  std::vector<std::string> all = names;
  if (!control.empty()) all.push_back(control);
  std::vector<DNSCompare> out(all.size());
  base::TaskGroup tasks;
  for (size_t i = 0; i < all.size(); ++i) {
    // i is copied because the loop goes on changing it; the rest is held by reference and must
    // live until Wait returns.
    tasks.Go("dns compare", [&, i] {
      DNSCompare& c = out[i];
      c.Domain = all[i];
      // Compared by text, so a control name that is also in names is marked in both of its
      // records.
      c.Control = !control.empty() && c.Domain == control;
      if (env.lookup) {
        auto sys = env.lookup(ctx.WithTimeout(kSystemTimeout), c.Domain);
        if (sys) {
          c.System = ipv4Of(*sys);
        } else {
          c.SystemErr = shortErr(sys.error());
        }
      }
      auto answer = doh(ctx, env, c.Domain);
      if (answer) {
        c.DoH = std::move(*answer);
      } else {
        c.DoHErr = shortErr(answer.error());
      }
    });
  }
  tasks.Wait();
  return out;
}

base::Result<std::vector<std::string>> doh(const base::Context& ctx, const NetEnv& env, std::string_view name) {
  base::Error last("DoH не настроен");
  for (const std::string& tmpl : env.urls.DoH) {
    auto c = ctx.WithTimeout(kDoHTimeout);
    http::Request req{.url = fill(tmpl, queryEscape(name))};
    req.headers.Set("Accept", "application/dns-json");
    auto r = env.httpClient({}, kDoHTimeout).Start(c, req);
    if (!r) {
      last = r.error();
      continue;
    }
    auto body = http::ReadCapped(c, *r->stream, kDoHBodyCap);
    if (!body) {
      last = body.error();
      continue;
    }
    if (r->status != 200) {
      last = base::Error("DoH: HTTP " + std::to_string(r->status));
      continue;
    }
    auto list = parseDoHJSON(body->substr(0, kDoHBodyCap));
    // An empty list is a success too and ends the loop; a non-zero DNS code is an error, so the
    // next template is tried.
    if (list) return list;
    last = list.error();
  }
  return base::Fail(last);
}

base::Result<std::vector<std::string>> parseDoHJSON(std::string_view body) {
  auto answer = json::Decode<dohAnswer>(body);
  if (!answer) return base::Wrap("ответ DoH", answer.error());
  if (answer->status != 0) return base::Fail("DoH: код " + std::to_string(answer->status));
  std::vector<std::string> out;
  for (const dohRecord& rec : answer->answer) {
    if (rec.type != kTypeA) continue;
    if (auto ip = net::IpAddress::Parse(rec.data)) out.push_back(ip->ToString());
  }
  return out;
}

std::vector<DNSServerProbe> probeDNSServers(const base::Context& ctx, const NetEnv& env,
                                            const std::vector<DNSTarget>& targets, std::string_view name) {
  std::vector<DNSServerProbe> out(targets.size());
  base::TaskGroup tasks;
  for (size_t i = 0; i < targets.size(); ++i) {
    tasks.Go("dns server",
             [&, i] { out[i] = queryDNS(ctx, env, targets[i].Adapter, targets[i].Server, name, targets[i].Via); });
  }
  tasks.Wait();
  return out;
}

DNSServerProbe queryDNS(const base::Context& ctx, const NetEnv& env, std::string_view adapter, std::string_view server,
                        std::string_view name, uint32_t via) {
  DNSServerProbe p{.Adapter = std::string(adapter), .Server = std::string(server)};
  // One limit covers the dial, the send and every receive, so unrelated datagrams cannot prolong
  // the wait.
  auto c = ctx.WithTimeout(kQueryTimeout);
  auto ip = net::IpAddress::Parse(server);
  // Probes bound past a VPN leave by one uplink; another uplink's server may answer only on its own network, where
  // the system asks it.
  ProbeDialer dialer = ip && ip->IsLoopback() ? env.local : env.dialer;
  // dialer is a copy, so the change stays within this query. One whose bindIndex is 0 remains
  // unbound even when via is set.
  if (env.bound && via != 0 && dialer.bindIndex != 0) dialer.bindIndex = via;
  int port = env.dnsPort == 0 ? 53 : env.dnsPort;
  auto start = base::Clock::System().Now();
  auto sock = dialer.dialUdp(c, net::JoinHostPort(server, static_cast<uint16_t>(port)));
  if (!sock) {
    p.Err = shortErr(sock.error());
    return p;
  }
  auto [query, id] = dnsQuery(name);
  if (auto st = (*sock)->Send(c, query); !st) {
    p.Err = shortErr(st.error());
    (*sock)->Close();
    return p;
  }
  std::array<char, kDatagram> buf{};
  while (true) {
    auto n = (*sock)->Receive(c, buf);
    // A datagram larger than the buffer is no failure here: the header check needs just its first
    // bytes, so it counts as a full buffer.
    if (!n && !n.error().Is(base::errc::kTooLarge)) {
      p.Err = shortErr(n.error());
      break;
    }
    size_t got = n ? *n : buf.size();
    auto byte = [&](size_t i) { return static_cast<uint8_t>(buf[i]); };
    // A DNS header takes 12 bytes. The id must match and the top bit of byte 2 must mark a
    // response; other datagrams are ignored until the limit ends the loop. The response code is
    // not examined, so a REFUSED reply still proves that the server answers.
    if (got >= 12 && ((byte(0) << 8) | byte(1)) == id && (byte(2) & 0x80) != 0) {
      p.OK = true;
      p.Ms = std::chrono::duration_cast<milliseconds>(base::Clock::System().Now() - start).count();
      break;
    }
  }
  (*sock)->Close();
  return p;
}

std::pair<std::string, uint16_t> dnsQuery(std::string_view name) {
  std::array<uint8_t, 2> rnd{};
  (void)crypto::RandomBytes(rnd);
  uint16_t id = static_cast<uint16_t>((rnd[0] << 8) | rnd[1]);
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  // Flags 0x0100 ask for recursion, then come the counts: one question, no other records. The
  // length is given because the literal holds zero bytes, where a plain C string would end.
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  if (name.ends_with('.')) name.remove_suffix(1);
  for (std::string_view label : text::Split(name, ".")) {
    if (label.empty() || label.size() >= 64) continue;
    q += static_cast<char>(label.size());
    q += label;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return {q, id};
}

}  // namespace doctor::probe
