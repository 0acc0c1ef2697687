// Reading the persistent routes from their registry key.
#include "doctor/collect/persistent.hpp"

#include <bit>

#include "base/text/quote.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "doctor/collect/sys.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

// Each route is the name of a value under this key, so the collector lists value names and reads
// no value data.
constexpr std::string_view kKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\PersistentRoutes";

uint32_t bitsOf(const net::IpAddress& ip) {
  auto b = ip.bytes();
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

std::optional<int> maskBits(const net::IpAddress& ip) {
  if (!ip.IsV4()) return std::nullopt;
  uint32_t m = bitsOf(ip);
  int n = std::countl_one(m);
  uint32_t rest = n == 32 ? 0 : m << n;
  if (rest != 0) return std::nullopt;
  return n;
}

base::Result<PersistentRoute> parsePersistentRoute(std::string_view name) {
  auto bad = [&](std::string_view what) { return base::Fail(std::string(what) + " " + text::Quote(name)); };
  auto fields = text::Split(name, ",");
  // Fields after the fourth are ignored, and without a fourth the metric keeps its default.
  if (fields.size() < 3) return bad("непонятный маршрут");
  auto dest = net::IpAddress::Parse(text::TrimSpace(fields[0]));
  auto mask = net::IpAddress::Parse(text::TrimSpace(fields[1]));
  auto gateway = net::IpAddress::Parse(text::TrimSpace(fields[2]));
  if (!dest || !mask || !gateway || !dest->IsV4() || !mask->IsV4()) return bad("непонятный маршрут");
  auto bits = maskBits(*mask);
  if (!bits) return bad("непонятная маска в маршруте");
  uint32_t net = bitsOf(*dest) & (*bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits));
  auto cleared = net::IpAddress::V4(static_cast<uint8_t>(net >> 24), static_cast<uint8_t>(net >> 16),
                                    static_cast<uint8_t>(net >> 8), static_cast<uint8_t>(net));
  PersistentRoute r{.Raw = std::string(name),
                    .Dest = cleared.ToString() + "/" + std::to_string(*bits),
                    .Gateway = gateway->ToString()};
  if (fields.size() >= 4) {
    std::string metric(text::TrimSpace(fields[3]));
    // At most nine digits are accepted, so stoll cannot overflow and throw; other text counts as
    // metric 0.
    bool digits = !metric.empty() && metric.find_first_not_of("0123456789") == std::string::npos && metric.size() < 10;
    r.Metric = digits ? std::stoll(metric) : 0;
  }
  return r;
}

base::Status collectPersistentRoutes(Snapshot& s) {
  auto key = registry::Key::Open(registry::Root::kLocalMachine, kKey);
  if (!key) {
    // A missing key means that there are no persistent routes, which is a normal answer and not a
    // failure.
    if (isNotExist(key.error())) return base::Ok();
    return base::Wrap("постоянные маршруты", key.error());
  }
  auto names = key->ValueNames();
  if (!names) return base::Wrap("постоянные маршруты", names.error());
  // A name that does not parse is skipped without an error, so one odd value does not hide the
  // other routes.
  for (const std::string& name : *names)
    if (auto route = parsePersistentRoute(name)) s.PersistentRoutes.push_back(*route);
  return base::Ok();
}

}  // namespace doctor::collect
