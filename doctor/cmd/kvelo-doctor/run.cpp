// The run (collect, analyse, report, mask, stamp) and the console around it.
#include "doctor/cmd/kvelo-doctor/run.hpp"

#include "base/json/record.hpp"
#include "config/product.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/collect.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/probe/plan.hpp"
#include "net/dns/client.hpp"

namespace doctor {

base::Result<ipc::Report> Run(const base::Context& ctx, collect::Options options) {
  if (options.Long) return base::Fail("длинная проверка в этой сборке недоступна", base::errc::kUnsupported);
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  collect::Progress progress(options.Progress);
  auto systemLookup = [](const base::Context& c, std::string_view host) { return dns::SystemLookup(c, host); };
  auto snapshot = collect::collect(ctx, progress, std::move(options), probe::networkHalf(systemLookup));
  analyze::analysis a = analyze::analyze(*snapshot);
  auto taken = snapshot->TakenAt;
  ipc::Report report = a.report(collect::newReportID(taken),
                                std::chrono::duration_cast<std::chrono::seconds>(taken.time_since_epoch()).count());
  mask::maskReport(report, mask::newMasker(snapshot->privateValues()));
  report.doctor = ipc::DoctorInfo{.build = 1, .proto = 1, .source = "builtin"};
  progress.step(collect::kStepDone);
  return report;
}

base::Result<CommandLine> parseArgs(const std::vector<std::string>& args) {
  CommandLine c;
  for (const std::string& a : args) {
    if (a == "--json") {
      c.json = true;
    } else if (a == "--deep") {
      c.deep = true;
    } else if (a == "--help" || a == "-h") {
      c.help = true;
    } else if (a == "any-os") {
      // Accepted for older callers; it changes nothing.
    } else {
      return base::Fail("Не понял параметр " + a + ". Список параметров: kvelo-doctor --help", base::errc::kInvalid);
    }
  }
  return c;
}

namespace {

constexpr std::string_view kUsage =
    "kvelo-doctor [--json] [--deep]\n"
    "  --json   отчёт в JSON\n"
    "  --deep   подробная проверка\n";

std::string textReport(const ipc::Report& r) {
  std::string out = r.summary + "\n";
  for (const ipc::Finding& f : r.findings) {
    out += "\n[" + f.severity + "] " + f.title + "\n";
    if (!f.detail.empty()) out += "  " + f.detail + "\n";
    if (f.fix) out += "  Починка: " + f.fix->title + "\n";
  }
  if (!r.checks.empty()) out += "\n";
  for (const ipc::Check& c : r.checks) {
    std::string mark = !c.ok ? "—" : *c.ok ? "✓" : "✗";
    out += mark + " " + c.title + (c.detail.empty() ? "" : ": " + c.detail) + "\n";
  }
  return out;
}

bool anyCritical(const ipc::Report& r) {
  for (const ipc::Finding& f : r.findings)
    if (f.severity == "critical") return true;
  return false;
}

}  // namespace

int mainWith(const std::vector<std::string>& args, std::string& out, std::string& err) {
  auto cl = parseArgs(args);
  if (!cl) {
    err += cl.error().Message() + "\n";
    return 2;
  }
  if (cl->help) {
    out += kUsage;
    return 0;
  }
  collect::Options options;
  options.Deep = cl->deep;
  auto report = Run(base::Context::Background(), std::move(options));
  if (!report) {
    err += "Проверка не удалась: " + report.error().Message() + "\n";
    return 3;
  }
  out += cl->json ? json::Encode(*report) + "\n" : textReport(*report);
  return anyCritical(*report) ? 1 : 0;
}

}  // namespace doctor
