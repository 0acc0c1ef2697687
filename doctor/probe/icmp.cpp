// The echo loop, its words, the pings of the router and resolvers, and the payload search.
#include "doctor/probe/icmp.hpp"

#include <functional>

#include "base/task.hpp"
#include "doctor/probe/env.hpp"

namespace doctor::probe {
namespace {

using std::chrono::milliseconds;

// Sends a run of echoes over one channel and reduces them to counts, times and a short Russian
// word. icmpPing hands the system's channel opener to icmpPingWith, which holds the loop. pingAll
// and probeMTU reach echoes through env.ping instead, so they return nothing when it is unset, and
// a test can replace it.
constexpr auto kPause = milliseconds(150);  // after a successful echo, unless it was the last
constexpr int kPingSize = 32;
constexpr auto kPingTimeout = milliseconds(1000);
// One reply out of the two is enough for a size to pass, so a single lost packet does not rule it
// out.
constexpr int kMTUEchoes = 2;
constexpr auto kMTUTimeout = milliseconds(1500);
// Must stay in falling order, since the search stops at the first size that passes. The largest,
// 1472, plus 8 bytes of ICMP and 20 of IP header makes 1500.
constexpr int kMTUSizes[] = {1472, 1464, 1452, 1440, 1420, 1400, 1380, 1360, 1340, 1300, 1272, 1252, 1200, 1100, 1000};

// The word is that of the latest failure, while the two flags stay set once raised, whatever
// follows.
void noteFailure(PingStat& p, uint32_t status) {
  p.Err = icmpWord(status);
  p.TooBig = p.TooBig || status == ipstatus::kPacketTooBig;
  p.NotSent = p.NotSent || status == ipstatus::kGeneralFailure;
}

}  // namespace

std::string icmpWord(uint32_t status) {
  switch (status) {
    case ipstatus::kNetUnreachable: return "сеть недоступна";
    case ipstatus::kHostUnreachable: return "узел недоступен";
    case ipstatus::kPacketTooBig: return "пакет слишком большой";
    case ipstatus::kTimedOut: return "нет ответа";
    case ipstatus::kTTLExpired: return "истекло время жизни пакета";
    case ipstatus::kGeneralFailure: return "сбой отправки";
    default: return "ошибка " + std::to_string(status);
  }
}

PingStat icmpPing(const base::Context& ctx, const std::optional<net::IpAddress>& source, std::string_view target,
                  int count, int size, bool dontFragment, milliseconds timeout) {
  return icmpPingWith(ctx, openIcmp, source, target, count, size, dontFragment, timeout);
}

PingStat icmpPingWith(const base::Context& ctx, const std::function<base::Result<std::unique_ptr<IcmpChannel>>()>& open,
                      const std::optional<net::IpAddress>& source, std::string_view target, int count, int size,
                      bool dontFragment, milliseconds timeout) {
  PingStat p{.Target = std::string(target)};
  auto ip = net::IpAddress::Parse(target);
  // Checked before the channel is opened, so a refused target leaves Sent at 0. An IPv4-mapped
  // IPv6 address is refused as well.
  if (!ip || !ip->IsV4()) {
    p.Err = "только IPv4";
    return p;
  }
  auto channel = open();
  if (!channel) {
    p.Err = "ICMP: " + channel.error().Message();
    return p;
  }
  std::string data(static_cast<size_t>(size), '\0');
  // The letters a to w repeat: in 32 bytes, index 22 is "w", 23 is "a" again and the last is "i".
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  int64_t sum = 0;
  for (int i = 0; i < count; ++i) {
    // Tested before Sent is raised, so echoes never attempted are not counted as lost.
    if (ctx.Ended()) break;
    ++p.Sent;
    EchoResult r = (*channel)->echo(source, *ip, data, dontFragment, timeout);
    if (!r.replied) {
      // Zero is also the success code, so without a reply it must not reach icmpWord.
      if (r.status == 0) {
        p.Err = "нет ответа";
      } else {
        noteFailure(p, r.status);
      }
      continue;
    }
    // A reply may carry an ICMP error from a router on the way; it counts as sent but not as
    // received.
    if (r.status != ipstatus::kSuccess) {
      noteFailure(p, r.status);
      continue;
    }
    ++p.Recv;
    sum += r.ms;
    p.MaxMs = std::max(p.MaxMs, r.ms);
    // The result can be dropped: if the context ended during the pause, the top of the loop sees
    // it.
    if (i + 1 < count) (void)ctx.Sleep(kPause);
  }
  if (p.Recv > 0) {
    p.AvgMs = sum / p.Recv;
    // One reply clears the word left by lost echoes, but TooBig and NotSent remain.
    p.Err.clear();
  }
  return p;
}

std::vector<PingStat> pingAll(const base::Context& ctx, const NetEnv& env, const std::vector<std::string>& targets,
                              const std::string& label, int count) {
  if (!env.ping || targets.empty()) return {};
  // Sized beforehand so that each task writes its own slot and the results keep the order of the
  // targets.
  std::vector<PingStat> out(targets.size());
  base::TaskGroup tasks;
  for (size_t i = 0; i < targets.size(); ++i) {
    tasks.Go("ping", [&, i] {
      out[i] = env.ping(ctx, targets[i], count, kPingSize, false, kPingTimeout);
      out[i].Label = label;
    });
  }
  // The tasks hold references to this function's locals, so it must not return before they finish.
  tasks.Wait();
  return out;
}

std::optional<MTUProbe> probeMTU(const base::Context& ctx, const NetEnv& env, const std::string& target) {
  if (!env.ping) return std::nullopt;
  MTUProbe m{.Target = target};
  for (int size : kMTUSizes) {
    PingStat p = env.ping(ctx, target, kMTUEchoes, size, true, kMTUTimeout);
    if (p.Recv > 0) {
      // Err keeps the word of the last larger size that failed, which tells why the payload is
      // below the maximum.
      m.MaxPayload = size;
      return m;
    }
    if (ctx.Ended()) break;
    m.Err = p.Err;
  }
  if (m.Err.empty()) m.Err = "большие пакеты не прошли";
  return m;
}

}  // namespace doctor::probe
