// The parts of process identity that are the same on both targets.
#include "os/security/security.hpp"

namespace security {

bool RunsAsSystem() {
  auto token = CurrentToken();
  return token && token->user == kSystemSid;
}

bool RunsElevated() {
  auto token = CurrentToken();
  return token && token->elevated;
}

}  // namespace security
