// Telling a Wine run apart: Wine keeps its own key in the user's registry.
#include "lab/testing/testing.hpp"

#include "os/registry/registry.hpp"

namespace labtest {

bool UnderWine() {
  static const bool wine = registry::Key::Open(registry::Root::kCurrentUser, "Software\\Wine").has_value();
  return wine;
}

}  // namespace labtest
