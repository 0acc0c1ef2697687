// The first questions of a diagnosis: does TCP reach the internet, does a plain web request pass, does a captive
// portal catch plain HTTP, and is the clock right. The time repair reuses the clock samples and their agreement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/probe/env.hpp"

namespace doctor::probe {

using collect::CaptiveProbe;
using collect::ClockProbe;
using collect::TCPProbe;

// One connection to each Internet target, all at once, in target order.
std::vector<TCPProbe> probeInternet(const base::Context& ctx, const NetEnv& env);
// A HEAD request for the HTTP address, whatever status it gets; none without an address.
std::optional<TCPProbe> probeHTTP(const base::Context& ctx, const NetEnv& env);
// The connectivity test over plain HTTP: a redirect or another body shows a portal.
std::optional<CaptiveProbe> probeCaptive(const base::Context& ctx, const NetEnv& env);

// One clock source's answer.
struct ClockSample {
  std::string Source;
  bool OK = false;
  int64_t SkewMs = 0;
  bool Verified = false;  // HTTPS only: the chain verifies at the time the source gave
  bool TimeErr = false;   // HTTPS only: the chain failed at our time for its validity period alone
  std::string Err;
};

ClockSample clockSample(const base::Context& ctx, const NetEnv& env, std::string_view url);
// The sources in turn until one answers.
ClockProbe probeClock(const base::Context& ctx, const NetEnv& env);
// Every source at once, in source order.
std::vector<ClockSample> clockSamples(const base::Context& ctx, const NetEnv& env);
// The median skew of the verified sources (each host once) when at least two agree within 5 s.
std::pair<int64_t, bool> agreedSkew(const std::vector<ClockSample>& samples);

// A certificate refused for its validity period alone.
bool isCertTimeErr(const base::Error& err);
// The host of a URL without port and brackets; the text itself when it is no URL; "" for a bare name.
std::string hostOf(std::string_view text);

}  // namespace doctor::probe
