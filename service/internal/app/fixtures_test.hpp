// What the core's tests share: a fresh temporary folder, and a publisher that records what the core publishes.
#pragma once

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

// Records what the core publishes.
class Recorder final : public ipcsrv::Publisher {
 public:
  bool HasSubscribers(std::string_view) const override { return true; }
  void Publish(std::string_view event, const json::Raw& data) override {
    events.emplace_back(std::string(event), data.text());
  }
  std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace app
