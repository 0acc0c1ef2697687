// The running core: one listener for each inbound, every connection routed and relayed on its own threads.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.hpp"
#include "lab/xray/config.hpp"
#include "lab/xray/output.hpp"

namespace xray {

// Faults that tests ask of the lab's core through its environment; the service never sets them.
struct Faults {
  size_t stallAfter = 0;  // bytes relayed in each direction of a connection before it stops moving; 0: never
};

class Core {
 public:
  // Opens every inbound. The error's message is the core's own line, without "Failed to start: ".
  static base::Result<std::unique_ptr<Core>> Start(const Config& config, Output& output, Faults faults);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  struct State;

 private:
  explicit Core(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace xray
