// The frame of a long network test's report that the test and the hosts that run it share: the sections with their
// progress titles and typical lengths, the start of a long part, the report of a test stopped before it measured
// anything, and the test's typical length. A host that only runs the test in a child needs no more of it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/clock.hpp"
#include "core/ipc/report.hpp"

namespace doctor::longreport {

// The sections, in the order they run. RAW_CORE2 repeats RAW_CORE at the end and is no step of its own.
inline constexpr std::string_view kEnv = "ENV", kDNS = "DNS", kRawCore = "RAW_CORE", kTunnelWait = "TUNNEL_WAIT",
                                  kCDN = "CDN", kTunnelAB = "TUNNEL_AB", kAuto = "AUTO", kRawExt = "RAW_EXT",
                                  kControl = "CONTROL", kPath = "PATH", kRawCore2 = "RAW_CORE2";
inline constexpr int kSections = 10;

// The long report's status words.
inline constexpr std::string_view kStatusDone = "done", kStatusCanceled = "canceled", kStatusWatchdog = "watchdog";

// A section: its id, the title its progress shows, and its typical length in seconds.
struct SectionInfo {
  std::string_view id;
  std::string_view title;
  double typicalSec;
};
// The ten steps, in their order.
std::span<const SectionInfo> Steps();
inline constexpr double kRawCore2TypicalSec = 60;
inline constexpr double kFrameSec = 60.5;  // the ordinary collection and the report

// The typical length of a whole test in seconds: the sections' typical lengths and 60.5 s, rounded down.
int64_t LongTypicalSec();

// A long part begun at start: schema, start times, the client's version and the OS.
ipc::LongReport LongPart(base::WallTime start);

// The report of a test stopped before it measured anything.
ipc::Report LongCanceledReport(base::WallTime start);

}  // namespace doctor::longreport
