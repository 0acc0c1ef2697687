// Every place where Windows keeps proxy settings: each user hive's and the machine's WinINet settings, the WinHTTP
// proxy of both registry views, the proxy environment variables; the connection-settings blob they share, and the
// parsers that turn a setting into the host and port to check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {

// The blob's flags.
inline constexpr uint32_t kBlobDirect = 1;
inline constexpr uint32_t kBlobProxy = 2;
inline constexpr uint32_t kBlobPAC = 4;

struct ConnBlob {
  uint32_t Version = 0;
  uint32_t Counter = 0;
  uint32_t Flags = 0;
  std::string Server;
  std::string Bypass;
  std::string PAC;
  bool HasPAC = false;
};
base::Result<ConnBlob> parseConnBlob(std::string_view bytes);
// A copy with the counter one higher, the bits cleared and direct access set; the rest byte for byte.
base::Result<std::string> patchConnBlobFlags(std::string_view bytes, uint32_t clear);

// Where a proxy setting points.
struct ProxyTarget {
  std::string Scheme;  // lower case; empty when none was given
  std::string Host;    // without brackets and without credentials
  uint16_t Port = 0;
  std::string addr() const;  // host:port, an IPv6 host in brackets
};
std::vector<ProxyTarget> parseProxyServer(std::string_view text);
std::optional<ProxyTarget> pacTarget(std::string_view address);
bool isLoopbackHost(std::string_view host);

base::Status collectUserProxies(Snapshot& s);
// Fills the settings of one Internet Settings key; false when it cannot be opened.
bool readProxyKey(registry::Root root, const std::string& path, UserProxy& out);
std::string currentUserSID();
// The system's own hives: the local system account's, and the default one, which is the same.
bool systemHive(std::string_view sid);
// Whether the hive is the one of the user running the doctor. A doctor run as the local system account (the service's
// child) has no user of its own: no hive is the user's then, and the system's is named as such.
bool currentHive(std::string_view sid, std::string_view current);
std::string profileUser(std::string_view sid);
std::vector<std::string> loadedUserSIDs();
void collectWinHTTP(Snapshot& s);
void collectEnvProxies(Snapshot& s);

}  // namespace doctor::collect
