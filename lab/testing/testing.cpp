// Telling a Wine run apart: Wine keeps its own key in the user's registry.
#include "lab/testing/testing.hpp"

#include <cstdlib>

#include "os/files/files.hpp"
#include "os/registry/registry.hpp"

namespace labtest {

bool UnderWine() {
  static const bool wine = registry::Key::Open(registry::Root::kCurrentUser, "Software\\Wine").has_value();
  return wine;
}

std::string LabCA() {
  const char* path = std::getenv("LAB_CA");
  if (!path || !*path) return {};
  return files::ReadFile(path, 1 << 20).value_or(std::string());
}

}  // namespace labtest
