// What the core's tests share: a fresh temporary folder, and a publisher that records what the core publishes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"
#include "service/internal/ipcsrv/bus.hpp"

namespace app {

using labtest::Scratch;

// Records what the core publishes, from whichever of its threads.
class Recorder final : public ipcsrv::Publisher {
 public:
  using Event = std::pair<std::string, std::string>;
  bool HasSubscribers(std::string_view) const override { return true; }
  void Publish(std::string_view event, const json::Raw& data) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), data.text());
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace app
