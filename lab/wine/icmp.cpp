// ICMP echo with a source address (IcmpSendEcho2Ex). Wine answers it, but two calls on two threads at once can
// crash inside ntdll under load; Windows allows them. Here the calls take turns and are otherwise the system's own.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <mutex>

#include "os/handle/entry.hpp"

namespace {

using EchoFn = DWORD(WINAPI*)(HANDLE, HANDLE, FARPROC, PVOID, IPAddr, IPAddr, LPVOID, WORD, PIP_OPTION_INFORMATION,
                              LPVOID, DWORD, DWORD);

DWORD WINAPI icmpSendEcho2Ex(HANDLE handle, HANDLE event, FARPROC apc, PVOID apcContext, IPAddr source, IPAddr dest,
                             LPVOID data, WORD size, PIP_OPTION_INFORMATION options, LPVOID reply, DWORD replySize,
                             DWORD timeout) {
  static auto echoReal = handle::Entry<EchoFn>(L"iphlpapi.dll", "IcmpSendEcho2Ex");
  static std::mutex turns;
  std::lock_guard lock(turns);
  return echoReal(handle, event, apc, apcContext, source, dest, data, size, options, reply, replySize, timeout);
}

}  // namespace

// The import slot the linker would otherwise fill from the system's library.
extern "C" {
extern void* const fillIcmpSendEcho2Ex asm("__imp_IcmpSendEcho2Ex");
void* const fillIcmpSendEcho2Ex = reinterpret_cast<void*>(&icmpSendEcho2Ex);
}
