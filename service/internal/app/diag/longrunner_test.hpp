// A diagnosis host in the process whose long network check runs until the test lets it go or cancels it, so that a
// test sees the core's behaviour while a long check runs; other runs end at once.
#pragma once

#include "base/sync.hpp"
#include "doctor/update/child.hpp"

namespace app {

class longRunner final : public doctor::update::Runner {
 public:
  base::Wake go;  // each notice lets one long check end

  base::Result<std::vector<ipc::FixResult>> Fix(const base::Context&, const ipc::Report&,
                                                const std::vector<std::string>&, const std::string&) override {
    return base::Fail("no repair here");
  }
  base::Result<ipc::Report> Run(const base::Context& ctx, const doctor::update::Options& o) override {
    if (o.Long) base::Select(base::On(go, [] {}), base::On(ctx.Done(), [] {}));
    return ipc::Report{.summary = "Серьёзных проблем не нашли."};
  }
  base::Status Undo(const base::Context&, const std::string&, const std::string&) override {
    return base::Fail("no undo here");
  }
};

}  // namespace app
