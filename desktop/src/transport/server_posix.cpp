// Natively a Unix socket has no Windows session, so the service is told by the socket's owner alone.
#include "desktop/src/transport/server.hpp"

namespace transport {

Status CheckPipeServer(pipes::Conn& conn) { return CheckServer(uint32_t{0}, conn.OwnerSid()); }

}  // namespace transport
