// The server name that a server's endpoint is probed with: the one rule that the doctor's plan and the service's own
// list of endpoints share, so that one server is one endpoint whichever of them names it.
#pragma once

#include <string>
#include <string_view>

namespace doctor::svcproto {

// The server's REALITY name, else its TLS name, else the host of its xhttp transport, else its host.
std::string ServerName(std::string_view reality, std::string_view tls, std::string_view xhttpHost,
                       std::string_view host);
// Whether the server's stream speaks TLS, by its security word ("tls" or "reality"): a Shadowsocks or plain VMess
// server has none, and only its TCP step can be judged.
bool SpeaksTLS(std::string_view security);

}  // namespace doctor::svcproto
