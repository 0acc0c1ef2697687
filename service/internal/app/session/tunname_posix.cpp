// The tunnel adapter's name where the core makes a kernel interface: a name of at most 15 bytes without spaces.
#include "service/internal/app/session/tunname.hpp"

namespace app {

const char* const kTunAdapter = "orvanta0";

}  // namespace app
