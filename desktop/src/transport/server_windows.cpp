// Windows: the server's session and the pipe object's owner, from the system.
#include "desktop/src/transport/server.hpp"

namespace transport {

Status CheckPipeServer(pipes::Conn& conn) { return CheckServer(conn.ServerSessionId(), conn.OwnerSid()); }

}  // namespace transport
