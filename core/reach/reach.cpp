// The reachability check: all probes at once, counted under one lock, cancelled together once the verdict is set.
#include "core/reach/reach.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/task.hpp"
#include "core/health/health.hpp"
#include "core/health/public.hpp"
#include "net/dns/client.hpp"

namespace reach {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultTimeout = 4s;
// The whole check outlives a single probe's limit by this much, so probes run into their own limit
// first: 4 s for a probe, 4.5 s for the check.
constexpr base::Duration kGrace = 500ms;
constexpr size_t kMaxHeaders = 64 * 1024;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 "
    "Safari/537.36";

template <size_t N>
std::vector<std::string> listOf(const std::array<std::string_view, N>& sites) {
  // Copies the views into owned strings, so built-in and caller lists have one type from here on.
  return {sites.begin(), sites.end()};
}

// The counters of one check; every change is made under `mu`.
struct tally {
  std::mutex mu;
  Result r;

  // Whether the verdict can only be "open" now.
  bool settledLocked() const { return r.ForeignOK > 0 && (r.Servers == 0 || r.ServersOK > 0); }
};

// The order decides. With ForeignOK 1 and ServersOK 0 of 2 the first test gives "servers"; with no
// servers given it is passed over and the next gives "open". A server that answers is enough for
// "open" even when no foreign site did.
std::string_view decide(const Result& r) {
  if (r.ForeignOK > 0 && r.Servers > 0 && r.ServersOK == 0) return verdict::kServers;
  if (r.ForeignOK > 0) return verdict::kOpen;
  if (r.ServersOK > 0) return verdict::kOpen;
  if (r.RUOK > 0) return verdict::kRestricted;
  return verdict::kOffline;
}

}  // namespace

std::string Result::String() const {
  return fmt::format("{}: ru {}/{}, зарубежные {}/{}, наши {}/{}", Verdict, RUOK, RU, ForeignOK, Foreign, ServersOK,
                     Servers);
}

bool get(const base::Context& ctx, const http::Client& client, std::string_view url) {
  http::Request request{.url = std::string(url)};
  request.headers.Set("User-Agent", kUserAgent);
  auto answer = client.Start(ctx, request);
  if (!answer) return false;
  answer->stream->Close();  // any status is an answer; the body is not needed
  return true;
}

Result Check(const base::Context& ctx, const net::DialFunc& dial, const std::optional<std::vector<std::string>>& home,
             const std::optional<std::vector<std::string>>& foreign, std::span<const Server> servers,
             base::Duration timeout, const std::optional<std::string>& rootsPem) {
  const auto started = std::chrono::steady_clock::now();
  // An empty list that is present means no probes of that kind; the built-in one stands in just
  // for an absent list.
  const std::vector<std::string> homeSites = home ? *home : listOf(health::kHomeSites);
  const std::vector<std::string> foreignSites = foreign ? *foreign : listOf(health::kForeignSites);
  // Cut before the totals are set, so the verdict and the counts speak of the servers really
  // probed: six given, four counted.
  servers = servers.first(std::min(servers.size(), kMaxServers));
  if (timeout <= base::Duration::zero()) timeout = kDefaultTimeout;
  // Derived from the caller's context, so a caller that ends also ends the probes.
  base::Context check = ctx.WithTimeout(timeout + kGrace);

  // Every probe opens its own connection; nothing is followed, decompressed or proxied.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  net::DialFunc dialer = dial ? dial : dns::SystemIPv4Dial(timeout);
  http::ClientOptions options{
      .dial = dialer,
      .protocol = http::Protocol::kAuto,
      .limits = {.connect = limit, .tls = limit, .headers = limit, .total = limit, .maxHeaderBytes = kMaxHeaders},
      .gzip = false};
  if (rootsPem) options.tls.verifyOptions.rootsPem = *rootsPem;
  const http::Client client(std::move(options));

  tally t;
  // The totals are written before any probe starts, because settledLocked reads Servers to judge
  // whether the verdict is set.
  t.r.RU = static_cast<int>(homeSites.size());
  t.r.Foreign = static_cast<int>(foreignSites.size());
  t.r.Servers = static_cast<int>(servers.size());
  // Counts one success and tests the verdict under the same lock, then cancels outside it. With no
  // servers, the first foreign answer settles "open"; probes still running may or may not be
  // counted, so the other counters can come out lower than a full run would give.
  auto count = [&](int Result::*counter) {
    bool settled = false;
    {
      std::lock_guard lock(t.mu);
      ++(t.r.*counter);
      settled = t.settledLocked();
    }
    if (settled) check.Cancel();  // the other probes end at once
  };
  // A probe that fails inside ends without a count.
  auto guarded = [](const std::function<void()>& probe) {
    try {
      probe();
    } catch (...) {
    }
  };

  {
    // Each task copies its own url or server and borrows the rest by reference, so Wait must
    // return before those locals go away.
    base::TaskGroup probes;
    for (const auto& url : homeSites) {
      probes.Go("reach-ru", [&, url] {
        guarded([&] {
          if (get(check, client, url)) count(&Result::RUOK);
        });
      });
    }
    for (const auto& url : foreignSites) {
      probes.Go("reach-foreign", [&, url] {
        guarded([&] {
          if (get(check, client, url)) count(&Result::ForeignOK);
        });
      });
    }
    for (const Server& s : servers) {
      probes.Go("reach-server", [&, s] {
        guarded([&] {
          // Bounded by the plain timeout, without the grace; a verdict other than kOk adds
          // nothing.
          auto r = health::EndpointVia(check.WithTimeout(timeout), dialer, s.Host, s.Port, s.SNI, s.SpeaksTLS);
          if (r.Verdict == health::verdict::kOk) count(&Result::ServersOK);
        });
      });
    }
    probes.Wait();
  }

  check.Cancel();
  // Read without the lock: Wait has returned, so no probe can change the counters any more.
  Result r = t.r;
  r.Verdict = std::string(decide(r));
  r.Duration = std::chrono::steady_clock::now() - started;
  return r;
}

}  // namespace reach
