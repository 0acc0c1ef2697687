// A platform of the reduced diagnostics flavour whose device the test changes as it goes: on a mobile network or not,
// and the snapshot it reports.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "service/internal/app/deps.hpp"

namespace app {

class fakeDevice {
 public:
  void setCellular(bool on) { cellular_.store(on); }
  void setSnapshot(std::string snapshot) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(snapshot);
  }
  // The platform over this device, with the checks, core and hold that `with` gives (the certificate check over the
  // default folders unless it names one); it must not outlive the device.
  std::shared_ptr<const LitePlatform> platform(LitePlatform with = {}) {
    if (!with.CertCheck) with.CertCheck = [](const base::Context& ctx) { return CheckCerts(ctx, CertOptions{}); };
    with.Cellular = [this] { return cellular_.load(); };
    with.Snapshot = [this] {
      std::lock_guard lock(mu_);
      return snapshot_;
    };
    return std::make_shared<const LitePlatform>(std::move(with));
  }

 private:
  std::atomic<bool> cellular_{false};
  std::mutex mu_;
  std::string snapshot_;
};

}  // namespace app
