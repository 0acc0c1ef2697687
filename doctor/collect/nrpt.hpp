// The rules of the DNS client's name-resolution policy, from group policy and from the client's own key: a rule left
// by a VPN can send every name to a server that no longer answers.
#pragma once

#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

// The section "nrpt": never fails; keys and values that cannot be read are left out.
base::Status collectNRPT(Snapshot& s);
// The rule covers every name: one of its namespaces, trimmed, is ".".
bool nrptAllNames(const NRPTRule& r);

}  // namespace doctor::collect
