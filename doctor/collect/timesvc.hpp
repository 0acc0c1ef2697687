// The Windows time service: its state, its parameters, what "w32tm /query /status" reports, and the time zone.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

// Sets the snapshot's Time; never fails.
base::Status collectTime(const base::Context& ctx, Snapshot& s);
// The tool's output in English or Russian.
W32tmStatus parseW32tmStatus(std::string_view output);

}  // namespace doctor::collect
