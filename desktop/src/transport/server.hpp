// The check of an opened pipe's server, as each target can make it.
#pragma once

#include "desktop/src/transport/transport.hpp"

namespace transport {

Status CheckPipeServer(pipes::Conn& conn);

}  // namespace transport
