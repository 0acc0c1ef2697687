// The reachability check: home-country sites, foreign sites and our own servers probed at once, past the tunnel,
// to tell an open network from a mobile one that lets through only an allowed list of home-country sites, from one
// that lets nothing through, and from one that blocks only our servers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "net/http/client.hpp"
#include "net/socket.hpp"

namespace reach {

namespace verdict {
inline constexpr std::string_view kOpen = "open";              // sites abroad open, or one of our servers answers
inline constexpr std::string_view kServers = "servers";        // sites abroad open, none of our servers does
inline constexpr std::string_view kRestricted = "restricted";  // only home-country sites open
inline constexpr std::string_view kOffline = "offline";        // nothing opens
}  // namespace verdict

// One of our servers: TCP and a TLS handshake with its name.
struct Server {
  std::string Host;
  int Port = 0;
  std::string SNI;
  bool SpeaksTLS = true;  // a Shadowsocks or plain VMess server answers TCP alone
};

struct Result {
  std::string Verdict;
  int RU = 0;  // home-country sites probed, and answered
  int RUOK = 0;
  int Foreign = 0;  // foreign sites probed, and answered
  int ForeignOK = 0;
  int Servers = 0;  // our servers checked (at most 4), and passed
  int ServersOK = 0;
  base::Duration Duration{};

  // "restricted: ru 1/3, зарубежные 0/3, наши 0/2"
  std::string String() const;
};

inline constexpr size_t kMaxServers = 4;

// Absent lists are the built-in ones, an absent dial the plain dialer, absent roots the system's; a timeout of 0 or
// less is 4 s. The whole check ends within timeout + 500 ms, and as soon as its verdict can only be "open".
Result Check(const base::Context& ctx, const net::DialFunc& dial, const std::optional<std::vector<std::string>>& home,
             const std::optional<std::vector<std::string>>& foreign, std::span<const Server> servers,
             base::Duration timeout, const std::optional<std::string>& rootsPem);

// One site probe: true for any answer, a redirect or an error page too; false for no answer or an unusable URL.
bool get(const base::Context& ctx, const http::Client& client, std::string_view url);

}  // namespace reach
