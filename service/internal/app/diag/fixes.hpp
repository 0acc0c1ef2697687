// Repairs that a diagnosis report offers, and their undo: doctor.fix checks every action against the report and the
// caller's rights before anything runs, then runs the actions through the diagnostics host in a doctor child;
// doctor.undo undoes one performed repair by its fix id. One repair or undo runs at a time in the whole service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>
#include "base/context.hpp"
#include "base/sync.hpp"
#include "core/ipc/diagnostics.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/report.hpp"
#include "service/internal/app/account/rights.hpp"
#include "service/internal/peer/peer.hpp"

namespace app {

class Service;
class Diagnostics;

// `^[a-z0-9]+(?:\.[a-z0-9]+)*$`, at most 64 bytes.
bool isFixAction(std::string_view action);
// `^[A-Za-z0-9._-]{1,64}$`.
bool isFixId(std::string_view id);

// The actions a report offers, each with whether any finding that offers it marks it risky. `lists` also offers
// every entry of the findings' `fixes` lists (the reduced flavour), which adds no risky mark.
struct offered {
  std::string action;
  bool risky = false;
};
std::vector<offered> offeredActions(const ipc::Report& report, bool lists);

// The level a caller needs to apply an action: 2 for a risky one, else as for its undo.
int fixLevel(std::string_view action, bool risky);

// A held repair slot; giving it back takes the token out again.
class fixSlot {
 public:
  explicit fixSlot(base::Queue<bool> slot) : slot_(std::move(slot)) {}
  fixSlot(fixSlot&& o) noexcept : slot_(std::move(o.slot_)), held_(std::exchange(o.held_, false)) {}
  fixSlot(const fixSlot&) = delete;
  fixSlot& operator=(const fixSlot&) = delete;
  fixSlot& operator=(fixSlot&&) = delete;
  ~fixSlot() {
    if (held_) slot_.TryPop();
  }

 private:
  base::Queue<bool> slot_;
  bool held_ = true;
};

class Repairs {
 public:
  Repairs(Service& core, Diagnostics& diag);

  tl::expected<ipc::DoctorFixResult, ipc::ErrorInfo> Fix(const base::Context& ctx, const peer::Info* caller,
                                                         const ipc::DoctorFixParams& p);
  tl::expected<ipc::DoctorUndoResult, ipc::ErrorInfo> Undo(const base::Context& ctx, const peer::Info* caller,
                                                           const std::string& fixId);
  // A repair or an undo holds the slot now.
  bool Holding() const { return slot_.Size() > 0; }

 private:
  // Takes the repair slot within 2 s, or before the caller's context ends.
  tl::expected<fixSlot, ipc::ErrorInfo> acquireFix(const base::Context& ctx);
  std::string backupDir() const;

  Service& s_;
  Diagnostics& diag_;
  base::Queue<bool> slot_{1};  // a token inside: a repair or undo holds the slot
  FixBook book_;               // who performed which repair; under the state lock
};

}  // namespace app
