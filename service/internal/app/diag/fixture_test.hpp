// What the diagnostics tests share: a service core over a runner of the test's own, the events it publishes, and
// calls of its methods as a given caller.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lab/testing/scratch.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/service.hpp"

namespace app {

class events final : public ipcsrv::Publisher {
 public:
  bool HasSubscribers(std::string_view) const override { return true; }
  void Publish(std::string_view event, const json::Raw& data) override {
    std::lock_guard lock(mu_);
    got_.emplace_back(std::string(event) + " " + data.text());
    cv_.notify_all();
  }
  // Waits until an event holds the text.
  bool waitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return holdsLocked(text); });
  }
  bool holds(std::string_view text) {
    std::lock_guard lock(mu_);
    return holdsLocked(text);
  }

 private:
  bool holdsLocked(std::string_view text) {
    for (const auto& e : got_)
      if (e.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

template <typename R>
struct coreFixture {
  labtest::Scratch dir;
  std::shared_ptr<R> runner = std::make_shared<R>();
  std::shared_ptr<DoctorUpdater> updater;
  events pub;
  std::optional<CrashNote> crash;
  base::Clock* clock = nullptr;     // the system clock when none
  std::function<void(Deps&)> more;  // what a test adds or changes

  std::unique_ptr<Service> make() {
    Deps d;
    d.Version = "0.4.8";
    d.OS = "windows";
    d.DataDir = dir.path();
    d.XrayPath = dir / "xray.exe";
    d.Protect = [](std::string_view b) { return base::Result<std::string>(std::string(b)); };
    d.Unprotect = d.Protect;
    d.Dadude = runner;
    d.DoctorUpdate = updater;
    d.Crash = [this] { return crash; };
    d.Now = clock;
    if (more) more(d);
    return Service::New(&pub, d).value();
  }
};

// A core with no diagnostics host, and only what `more` adds.
inline std::unique_ptr<Service> bareService(const std::string& dataDir, const std::function<void(Deps&)>& more = {}) {
  Deps d;
  d.DataDir = dataDir;
  d.Protect = [](std::string_view b) { return base::Result<std::string>(std::string(b)); };
  d.Unprotect = d.Protect;
  if (more) more(d);
  return Service::New(nullptr, d).value();
}

inline ipcsrv::Reply call(Service& s, std::string_view method, std::string_view params = "",
                          const base::Context& ctx = base::Context::Background(), const peer::Info* caller = nullptr) {
  json::Raw raw = params.empty() ? json::Raw() : json::Raw::From(params).value();
  return s.Handle(ctx, caller, method, raw);
}

inline std::string idOf(const ipcsrv::Reply& r) {
  auto res = json::Decode<ipc::DoctorRunResult>(r.result.text());
  return res ? res->reportId : "";
}

}  // namespace app
