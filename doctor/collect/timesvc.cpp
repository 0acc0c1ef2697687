// The time service's state and last synchronisation, read in English or Russian.
#include "doctor/collect/timesvc.hpp"

#include <chrono>

#include "base/regex/regex.hpp"
#include "base/text/unicode.hpp"
#include "doctor/collect/collect.hpp"
#include "doctor/collect/kv.hpp"
#include "doctor/collect/programs.hpp"
#include "doctor/collect/sys.hpp"

namespace doctor::collect {
namespace {

// Gathers what is known of the Windows time service and stores it in the snapshot. collectTime
// takes the service state, then the registry parameters and the time zone, leaving those two at
// their defaults when they are unavailable. Only a running service is asked for its status, whose
// text parseW32tmStatus turns into fields; otherwise the not-started code becomes the error.
constexpr std::string_view kParams = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters";
// The system's answer when the time service is not started.
constexpr std::string_view kNotStarted = "0x80070426";

}  // namespace

// Lines match by key in either language, and a later line with the same key replaces the earlier
// value.
W32tmStatus parseW32tmStatus(std::string_view output) {
  W32tmStatus st;
  for (const KeyValue& kv : kvLines(output)) {
    if (keyIs(kv.key, {"source", "источник"})) {
      st.Source = kv.value;
    } else if (keyIs(kv.key, {"stratum", "страта", "слой"})) {
      if (auto n = firstNumber(kv.value)) st.Stratum = static_cast<int64_t>(*n);
    } else if (keyHas(kv.key, {"last successful sync time", "время последней успешной синхронизации",
                               "последняя успешная синхронизация"})) {
      st.LastSync = kv.value;
    }
  }
  // An error is looked for only when no source was read. An eight-digit code wins over the general
  // message, and blank output leaves the error empty.
  if (st.Source.empty()) {
    static const regex::Pattern code("0x[0-9A-Fa-f]{8}");
    if (auto m = code.Find(output)) {
      st.Error = text::ToLower(m->text);
    } else if (!text::TrimSpace(output).empty()) {
      st.Error = "нет данных";
    }
  }
  return st;
}

base::Status collectTime(const base::Context& ctx, Snapshot& s) {
  TimeState t;
  ServiceState svc = serviceState("W32Time");
  t.Service = svc.state;
  t.StartType = svc.startType;
  if (auto key = registry::Key::Open(registry::Root::kLocalMachine, kParams)) {
    t.Type = regString(*key, "Type");
    t.NtpServer = regString(*key, "NtpServer");
  }
  if (auto tz = timeZone()) {
    t.TZBiasMin = tz->first;
    t.TZName = tz->second;
  }
  if (t.Service == "running") {
    // The output is read whatever the tool's outcome: its failure text carries the code.
    CmdResult r = runCmd(ctx, std::chrono::seconds(10), sysExe("w32tm.exe"), {"/query", "/status"});
    t.Status = parseW32tmStatus(r.out);
  } else {
    // The tool's own failure text yields this same code, so the error reads alike whether or not
    // the tool ran.
    t.Status.Error = std::string(kNotStarted);
  }
  s.Time = std::move(t);
  return base::Ok();
}

}  // namespace doctor::collect
