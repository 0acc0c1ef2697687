// A diagnosis host in the process that gives the report it holds, counting its runs; the reduced flavour never asks
// it for a repair or an undo.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "doctor/update/child.hpp"

namespace app {

class reportRunner final : public doctor::update::Runner {
 public:
  ipc::Report report{.summary = "Серьёзных проблем не нашли."};
  std::string step;  // reported once as step 1 of 5 when set
  std::atomic<int> runs{0};

  base::Result<std::vector<ipc::FixResult>> Fix(const base::Context&, const ipc::Report&,
                                                const std::vector<std::string>&, const std::string&) override {
    return base::Fail("no repair here");
  }
  base::Result<ipc::Report> Run(const base::Context&, const doctor::update::Options& o) override {
    ++runs;
    if (!step.empty() && o.Progress) o.Progress(step, 1, 5);
    return report;
  }
  base::Status Undo(const base::Context&, const std::string&, const std::string&) override {
    return base::Fail("no undo here");
  }
};

}  // namespace app
