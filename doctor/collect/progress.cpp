// Progress steps, report ids, the section guard and the endpoint filter.
#include "doctor/collect/progress.hpp"

#include <algorithm>
#include <array>

#include "base/crypto/hash.hpp"
#include "base/text/encoding.hpp"
#include "base/text/time.hpp"
#include "base/text/unicode.hpp"
#include "net/address.hpp"

namespace doctor::collect {

void Progress::step(std::string_view title) {
  // Without a callback nothing is counted, so count() keeps answering zero steps done.
  if (!fn_) return;
  std::lock_guard lock(mu_);
  // A repeated title neither advances the count nor calls the callback, so several places may
  // announce the same step.
  if (seen_.contains(title)) return;
  seen_.emplace(title);
  int total = kFixedSteps + extra_;
  // More distinct titles than the total still reach the callback, but done stays at the total
  // instead of passing it.
  if (done_ < total) ++done_;
  fn_(std::string(title), done_, total);
}

std::pair<int, int> Progress::count() const {
  std::lock_guard lock(mu_);
  return {done_, kFixedSteps + extra_};
}

std::string newReportID(std::chrono::system_clock::time_point t) {
  std::array<uint8_t, 2> random{};
  (void)crypto::RandomBytes(random);
  // "2026-12-31T23:59:59Z" → "20261231" and "235959".
  std::string stamp = text::FormatRfc3339(t);
  std::string date, clock;
  for (size_t i = 0; i < stamp.size() && stamp[i] != 'T'; ++i)
    if (stamp[i] != '-') date += stamp[i];
  for (size_t i = stamp.find('T') + 1; i < stamp.size() && stamp[i] != 'Z'; ++i)
    if (stamp[i] != ':') clock += stamp[i];
  return "dr-" + date + "-" + clock + "-" + text::Hex(random);
}

void sectionSafe(Snapshot& s, std::string_view section, const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    // The text of the fault is dropped for the fixed one. Whatever the action had already stored
    // in the snapshot stays there.
    s.setErr(section, base::Error(std::string(kPanicText)));
  }
}

std::vector<Endpoint> dropIPv6Endpoints(const std::vector<Endpoint>& endpoints) {
  std::vector<Endpoint> out;
  for (const Endpoint& e : endpoints) {
    std::string_view host = text::TrimSpace(e.Host);
    // Brackets are removed for the parse alone; a kept endpoint is copied with its host as
    // written.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto ip = net::IpAddress::Parse(host);
    if (ip && ip->IsV6() && !ip->IsV4Mapped()) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace doctor::collect
