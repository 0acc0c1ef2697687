// Identifying the client of a pipe connection.
#include "os/pipes/pipes.hpp"
#include "service/internal/peer/peer.hpp"

namespace peer {

Info Of(base::Stream& conn) {
  auto* pipe = dynamic_cast<pipes::Conn*>(&conn);
  if (pipe == nullptr) return Info{};
  // Who connected is the connection's own token: a process id can be handed on with the pipe or reused by another
  // process (a set-uid program, a service) before it is looked up, so it only names the client for display.
  auto token = pipe->ClientToken();
  if (!token) return Info{};
  Info info{.Known = true,
            .Session = token->session,
            .User = token->user,
            .Elevated = token->elevated,
            .Admin = token->admin || token->elevated};
  if (auto pid = pipe->ClientProcessId()) info.PID = *pid;
  return info;
}

}  // namespace peer
