// The tunnel adapter's name on Windows, where an adapter's name may hold spaces.
#include "service/internal/app/session/tunname.hpp"

namespace app {

const char* const kTunAdapter = "Orvanta VPN";

}  // namespace app
