// Identifying the client of a pipe connection.
#include "os/pipes/pipes.hpp"
#include "os/security/security.hpp"
#include "service/internal/peer/peer.hpp"

namespace peer {

Info Of(base::Stream& conn) {
  auto* pipe = dynamic_cast<pipes::Conn*>(&conn);
  if (pipe == nullptr) return Info{};
  auto pid = pipe->ClientProcessId();
  if (!pid || *pid == 0) return Info{};
  auto session = security::SessionOf(*pid);
  if (!session) return Info{};
  Info info{.Known = true, .PID = *pid, .Session = *session};
  // A process or token that cannot be opened leaves the identity known by process and session only.
  if (auto token = security::TokenOf(*pid)) {
    info.User = token->user;
    info.Elevated = token->elevated;
    info.Admin = token->admin || token->elevated;
  }
  return info;
}

}  // namespace peer
