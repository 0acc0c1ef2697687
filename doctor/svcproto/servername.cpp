// The server name of an endpoint.
#include "doctor/svcproto/servername.hpp"

namespace doctor::svcproto {

std::string ServerName(std::string_view reality, std::string_view tls, std::string_view xhttpHost,
                       std::string_view host) {
  for (std::string_view name : {reality, tls, xhttpHost})
    if (!name.empty()) return std::string(name);
  return std::string(host);
}

bool SpeaksTLS(std::string_view security) {
  std::string word;
  for (char c : security) word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return word == "tls" || word == "reality" || word == "xtls";
}

}  // namespace doctor::svcproto
