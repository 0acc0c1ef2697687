// The service side of a diagnosis run: doctor.run starts one run of the doctor through the diagnostics host in a
// task of its own, its progress goes out as the event "doctor", and its report is completed, kept and saved;
// doctor.report, doctor.current and doctor.cancel read and end what the store holds.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <tl/expected.hpp>
#include "base/context.hpp"
#include "core/ipc/diagnostics.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/report.hpp"
#include "doctor/update/child.hpp"
#include "doctor/updcore/fetch.hpp"
#include "service/internal/app/diag/fixes.hpp"
#include "service/internal/app/diag/lite.hpp"
#include "service/internal/app/diag/reports.hpp"

namespace app {

class Service;

// The last total any progress callback of one run reported; 0 until one arrives.
struct progressTotal {
  std::mutex mu;
  int64_t total = 0;
  void set(int64_t t) {
    std::lock_guard lock(mu);
    total = t;
  }
  int64_t get() {
    std::lock_guard lock(mu);
    return total;
  }
};

inline constexpr std::string_view kBadReportId = "Неверный номер отчёта.";

class Diagnostics {
 public:
  explicit Diagnostics(Service& core);

  tl::expected<ipc::DoctorRunResult, ipc::ErrorInfo> Run(const ipc::DoctorRunParams& p);
  tl::expected<ipc::Report, ipc::ErrorInfo> Report(const base::Context& ctx, const std::string& id);
  tl::expected<ipc::DoctorCurrentResult, ipc::ErrorInfo> Current(const std::string& ack);
  tl::expected<ipc::DoctorCancelResult, ipc::ErrorInfo> Cancel(const std::string& id);

  // A long network test runs: the rest of the service holds back its own traffic.
  bool LongNow() { return reports_.longNow(); }
  reportStore& reports() { return reports_; }
  Repairs& repairs() { return repairs_; }
  // The reduced flavour (Limits.DoctorLite).
  LiteDiag& lite() { return lite_; }

  // The network paths of the doctor's downloads: through the connected tunnel first, then past it.
  std::vector<doctor::updcore::Path> DoctorPaths();
  // The child hook: the doctor program a child is about to run, or empty when a child has ended. The filters let
  // the program through until the last overlapping child has ended.
  void SetDoctorApp(const std::string& path);

  // Asks the diagnostics host for a doctor build newer than the one that made the report, and tells the windows.
  void retryDoctorUpdate(const std::string& reportId);

  // The run options from the service's state.
  doctor::update::Options doctorOptions(bool deep);
  // The VPN carries traffic, or is on its way to.
  bool vpnBusy();

 private:
  void runTask(const entryPtr& e, const doctor::update::Options& o, const base::Context& ctx,
               const ipc::DoctorRunParams& p, progressTotal& total);
  void addCrash(ipc::Report& r);

  Service& s_;
  int children_ = 0;  // doctor children running now; under the state lock
  reportStore reports_;
  Repairs repairs_;
  LiteDiag lite_;
};

// Waits for the entry's outcome while the caller's context runs.
tl::expected<ipc::Report, ipc::ErrorInfo> waitReport(const base::Context& ctx, const entryPtr& e);

}  // namespace app
