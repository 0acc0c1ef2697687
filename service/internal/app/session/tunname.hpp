// The name of the tunnel adapter that the proxy core makes for a session or for the games-only mode.
#pragma once

namespace app {

// "Orvanta VPN" on Windows. Elsewhere the core names a kernel interface after it, which takes no space: "orvanta0".
extern const char* const kTunAdapter;

}  // namespace app
