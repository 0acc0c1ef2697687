// Tries run one after another, never in parallel, so that each measured connect has the path to itself.
#include "core/health/ping.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/syserr.hpp"
#include "base/text/duration.hpp"
#include "base/text/unicode.hpp"
#include "core/internal/netx/netx.hpp"
#include "net/address.hpp"
#include "net/dns/client.hpp"

namespace health {
namespace {

using namespace std::chrono_literals;
namespace win = base::win;

// Times TCP connects to one server and turns them into a Result. TCPPing wraps tcpPing, which
// cleans the host, settles on at most two IPv4 addresses and calls connectOnce for each attempt.
// connectOnce marks the expiry of its own limit with kPingTimeout; that mark later separates a
// silent server from a refusal or a local fault, which go to DialFailed.
inline constexpr base::ErrorKind kPingTimeout{"ping: no answer in time"};

Result verdictOf(std::string_view v, std::string detail) {
  return {.Verdict = std::string(v), .Detail = std::move(detail)};
}

// Rounds to the nearest 100 ms for display: 120 gives 170 / 100 * 100 = 100, and 150 gives 200.
base::Duration toTenths(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::chrono::milliseconds((ms + 50) / 100 * 100);
}

// Faults on this machine's side. They say nothing about the server, and another address would meet
// them too, so they end the walk over addresses and are not relabelled as time-outs.
bool pingLocal(const base::Error& e) {
  return e.Is(dns::kDns) || e.Is(netx::kLocalFault) ||
         netx::IsErrno(e, {win::kWsaNetUnreachable, win::kWsaNetDown, win::kWsaAddrNotAvail, win::kWsaAccess,
                           win::kAccessDenied});
}

base::Result<int64_t> connectOnce(const base::Context& ctx, const net::DialFunc& dial, const net::LookupFunc& lookup,
                                  const std::string& address, int port, base::Duration perTry) {
  // One limit covers both the look-up and the connect, so a slow look-up leaves less time for
  // dialling.
  const base::Context tctx = ctx.WithTimeout(perTry);
  // The look-up refreshes whatever the dialer caches, outside the measured time; its answer is not used.
  if (lookup) (void)lookup(tctx, address);
  const auto start = std::chrono::steady_clock::now();
  auto conn = dial(tctx, "tcp4", net::JoinHostPort(address, static_cast<uint16_t>(port)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!conn) {
    // Counts as silence just when the try's limit ended and the caller's context did not; a
    // cancelled caller keeps the original error.
    if (tctx.Ended() && !ctx.Ended() && !pingLocal(conn.error())) {
      return base::Fail("нет ответа за " + text::FormatDuration(perTry), kPingTimeout);
    }
    return base::Fail(conn.error());
  }
  (*conn)->Close();
  // A connect that rounds to 0 ms is reported as 1.
  return std::max<int64_t>(1, Millis(elapsed));
}

Result tcpPing(const base::Context& ctx, const net::DialFunc& dialIn, const net::LookupFunc& lookup,
               std::string_view rawHost, int port, int tries, base::Duration perTry) {
  std::string host(text::TrimSpace(rawHost));
  while (host.starts_with('[')) host.erase(0, 1);
  while (host.ends_with(']')) host.pop_back();
  if (host.empty() || port < 1 || port > 65535) return verdictOf(verdict::kError, "неверный адрес сервера");
  if (tries <= 0) tries = 3;
  if (perTry <= base::Duration::zero()) perTry = 3s;
  const net::DialFunc dial = dialIn ? dialIn : PlainDialer();

  std::vector<std::string> addresses;
  if (auto ip = net::IpAddress::Parse(host)) {
    if (!ip->IsV4() && !ip->IsV4Mapped()) return verdictOf(verdict::kError, "TCP не проверить: адрес не IPv4");
    addresses.push_back(ip->Unmap().ToString());
  } else if (!lookup) {
    // With no look-up function the name goes to the dialer unresolved.
    addresses.push_back(host);
  } else {
    auto found = lookup(ctx.WithTimeout(perTry), host);
    if (!found || found->empty()) {
      // Checked first, or an interrupted look-up would read as a missing name.
      if (ctx.Ended()) return verdictOf(verdict::kError, "проверка прервана");
      return verdictOf(verdict::kError, "TCP не проверить: имя сервера не найдено (" +
                                            (found ? std::string("нет адресов") : netx::Reason(found.error())) + ")");
    }
    for (const auto& a : *found) {
      if (!a.IsV4() && !a.IsV4Mapped()) continue;
      std::string text = a.Unmap().ToString();
      // Duplicates are dropped before the limit of two applies, so a repeated address cannot take
      // the second place.
      if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
      if (addresses.size() == 2) break;
    }
    if (addresses.empty()) return verdictOf(verdict::kError, "TCP не проверить: у имени нет IPv4-адресов");
  }

  std::vector<int64_t> times;
  std::optional<base::Error> last;
  std::optional<std::string> chosen;
  for (int i = 0; i < tries && !ctx.Ended(); ++i) {
    // After the first success the ping stays with that address, so the median does not mix two
    // servers. Later failures lower the count but cause no switch.
    if (chosen) {
      auto t = connectOnce(ctx, dial, lookup, *chosen, port, perTry);
      if (t) {
        times.push_back(*t);
      } else {
        last = t.error();
      }
      continue;
    }
    for (const auto& a : addresses) {
      auto t = connectOnce(ctx, dial, lookup, a, port, perTry);
      if (t) {
        times.push_back(*t);
        chosen = a;
        break;
      }
      last = t.error();
      if (ctx.Ended() || pingLocal(t.error())) break;
    }
    if (!chosen) break;  // nothing answered: no further tries
  }

  // One success is enough for ok; the detail shows the ratio, such as 2 of 3.
  if (!times.empty()) {
    Result r = verdictOf(verdict::kOk, fmt::format("TCP: {} из {} соединений", times.size(), tries));
    r.TCPms = Median(times);
    return r;
  }
  if (ctx.Ended()) return verdictOf(verdict::kError, "проверка прервана");
  if (last && last->Is(kPingTimeout)) {
    return verdictOf(verdict::kTCP, "TCP: нет ответа за " + text::FormatDuration(toTenths(perTry)));
  }
  return DialFailed(ctx, last.value_or(base::Error("нет ответа")));
}

}  // namespace

int64_t Median(std::vector<int64_t> times) {
  // An empty list gives 0, the one result below 1.
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  size_t n = times.size();
  int64_t m = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  return std::max<int64_t>(1, m);
}

Result TCPPing(const base::Context& ctx, const net::DialFunc& dial, const net::LookupFunc& lookup,
               std::string_view host, int port, int tries, base::Duration perTry) {
  const auto start = std::chrono::steady_clock::now();
  Result r = tcpPing(ctx, dial, lookup, host, port, tries, perTry);
  r.Detail = LimitDetail(std::move(r.Detail));
  // Total time, look-ups and failed tries included, unlike TCPms.
  r.Duration = std::chrono::steady_clock::now() - start;
  return r;
}

}  // namespace health
