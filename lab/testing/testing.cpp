// Telling a Wine run apart: Wine keeps its own key in the user's registry.
#include "lab/testing/testing.hpp"

#include <cstdlib>

#include "os/registry/registry.hpp"

namespace labtest {

bool UnderWine() {
  static const bool wine = registry::Key::Open(registry::Root::kCurrentUser, "Software\\Wine").has_value();
  return wine;
}

bool InLab() {
  const char* path = std::getenv("LAB_CA");
  return path && *path;
}

}  // namespace labtest
