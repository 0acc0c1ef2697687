// The IP Helper's table of listening IPv4 sockets with their owners.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include "doctor/collect/listeners.hpp"

namespace doctor::collect {

TableAnswer askListenerTable(std::vector<uint8_t>& buffer) {
  DWORD size = static_cast<DWORD>(buffer.size());
  DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  return {.code = rc, .need = size};
}

}  // namespace doctor::collect
