// Server configurations for the lab's stand-in core, as a subscription would carry them.
#pragma once

#include <string>

namespace labtest {

// A server whose one exit is a SOCKS5 proxy on 127.0.0.1:port, all TCP and UDP routed to it.
inline std::string SocksServer(int port) {
  return R"({"outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
         std::to_string(port) +
         R"(}]}}],"routing":{"rules":[{"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})";
}

}  // namespace labtest
