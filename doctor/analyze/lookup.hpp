// Looking up the rows and findings of an analysis by id, for the analysers' tests.
#pragma once

#include <string_view>
#include <vector>

#include "doctor/analyze/analysis.hpp"

namespace doctor::analyze::lookup {

inline const ipc::Check* rowOf(const analysis& a, std::string_view id) {
  for (const ipc::Check& c : a.checks)
    if (c.id == id) return &c;
  return nullptr;
}

inline std::vector<const finding*> findingsOf(const analysis& a, std::string_view id) {
  std::vector<const finding*> out;
  for (const finding& x : a.findings)
    if (x.f.id == id) out.push_back(&x);
  return out;
}

inline const finding* findingOf(const analysis& a, std::string_view id) {
  auto all = findingsOf(a, id);
  return all.empty() ? nullptr : all.front();
}

}  // namespace doctor::analyze::lookup
