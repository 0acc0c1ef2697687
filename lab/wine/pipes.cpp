// A pipe server's session and a service's pipe owner, which Wine answers wrongly: every process there, services
// included, runs in session 1 as the prefix's user, a pipe's server session is the caller's own, and a pipe keeps
// an owner only when its descriptor names one.
//
// As on Windows, a server that is a running service's process is in session 0; any other server is in the session of
// its process. The server is found by the pipe's own server process id, so a handle that is no pipe fails as there.
// A pipe that a service's process creates without naming an owner gets the one a service of the local system
// account gives it, SYSTEM; a named owner, and every other process's pipe, are left to the system.
//
// Wine's ImpersonateNamedPipeClient impersonates the server's own token rather than the client's. Here the server's
// thread takes the client's token as Windows gives it to the lab's clients, which connect at the identification
// level: a copy of the client process's token at that level. (Windows keeps the token the client opened the pipe
// with; the lab's clients keep theirs for their life, so the two agree.)
#include <windows.h>

#include <sddl.h>

#include <vector>

#include "os/handle/entry.hpp"

namespace {

// Whether the process is the one of a running Win32 service, as the service manager lists them.
bool isServiceProcess(DWORD pid) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (scm == nullptr) return false;
  DWORD needed = 0;
  DWORD count = 0;
  DWORD resume = 0;
  std::vector<BYTE> buf;
  bool found = false;
  for (;;) {
    BOOL ok = EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                                    buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()), &needed, &count,
                                    &resume, nullptr);
    auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    for (DWORD i = 0; i < count && !found; ++i) found = entries[i].ServiceStatusProcess.dwProcessId == pid;
    if (ok || found || GetLastError() != ERROR_MORE_DATA) break;
    buf.resize(needed);
  }
  CloseServiceHandle(scm);
  return found;
}

HANDLE WINAPI createNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD instances, DWORD outSize,
                               DWORD inSize, DWORD timeout, LPSECURITY_ATTRIBUTES sa) {
  static auto system = handle::Entry<decltype(&CreateNamedPipeW)>(L"kernel32.dll", "CreateNamedPipeW");
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  bool named = sa == nullptr || sa->lpSecurityDescriptor == nullptr ||
               !GetSecurityDescriptorOwner(sa->lpSecurityDescriptor, &owner, &defaulted) || owner != nullptr;
  if (named || !isServiceProcess(GetCurrentProcessId())) {
    return system(name, openMode, pipeMode, instances, outSize, inSize, timeout, sa);
  }
  // The same descriptor in absolute form, with SYSTEM as its owner.
  DWORD sdSize = 0, daclSize = 0, saclSize = 0, ownerSize = 0, groupSize = 0;
  MakeAbsoluteSD(sa->lpSecurityDescriptor, nullptr, &sdSize, nullptr, &daclSize, nullptr, &saclSize, nullptr,
                 &ownerSize, nullptr, &groupSize);
  std::vector<BYTE> sd(sdSize), dacl(daclSize), sacl(saclSize), ownerBuf(ownerSize), group(groupSize);
  auto* dp = daclSize ? reinterpret_cast<PACL>(dacl.data()) : nullptr;
  auto* spl = saclSize ? reinterpret_cast<PACL>(sacl.data()) : nullptr;
  PSID systemSid = nullptr;
  if (!MakeAbsoluteSD(sa->lpSecurityDescriptor, sd.data(), &sdSize, dp, &daclSize, spl, &saclSize,
                      ownerSize ? ownerBuf.data() : nullptr, &ownerSize, groupSize ? group.data() : nullptr,
                      &groupSize) ||
      !ConvertStringSidToSidW(L"S-1-5-18", &systemSid)) {
    return system(name, openMode, pipeMode, instances, outSize, inSize, timeout, sa);
  }
  SetSecurityDescriptorOwner(sd.data(), systemSid, FALSE);
  SECURITY_ATTRIBUTES owned = *sa;
  owned.lpSecurityDescriptor = sd.data();
  HANDLE h = system(name, openMode, pipeMode, instances, outSize, inSize, timeout, &owned);
  DWORD err = GetLastError();
  LocalFree(systemSid);
  SetLastError(err);
  return h;
}

BOOL WINAPI getNamedPipeServerSessionId(HANDLE pipe, PULONG session) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return FALSE;
  if (session == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (isServiceProcess(pid)) {
    *session = 0;
    return TRUE;
  }
  DWORD own = 0;
  if (!ProcessIdToSessionId(pid, &own)) return FALSE;
  *session = own;
  return TRUE;
}

BOOL WINAPI impersonateNamedPipeClient(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) return FALSE;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    SetLastError(ERROR_CANNOT_IMPERSONATE);
    return FALSE;
  }
  HANDLE token = nullptr, copy = nullptr;
  BOOL ok = OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_QUERY, &token) &&
            DuplicateTokenEx(token, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityIdentification,
                             TokenImpersonation, &copy) &&
            SetThreadToken(nullptr, copy);
  DWORD err = ok ? ERROR_SUCCESS : ERROR_CANNOT_IMPERSONATE;
  if (copy != nullptr) CloseHandle(copy);
  if (token != nullptr) CloseHandle(token);
  CloseHandle(process);
  SetLastError(err);
  return ok;
}

}  // namespace

// The import slot the linker would otherwise fill from the system's library.
extern "C" {
extern void* const fillGetNamedPipeServerSessionId asm("__imp_GetNamedPipeServerSessionId");
extern void* const fillCreateNamedPipeW asm("__imp_CreateNamedPipeW");
extern void* const fillImpersonateNamedPipeClient asm("__imp_ImpersonateNamedPipeClient");
void* const fillGetNamedPipeServerSessionId = reinterpret_cast<void*>(&getNamedPipeServerSessionId);
void* const fillCreateNamedPipeW = reinterpret_cast<void*>(&createNamedPipeW);
void* const fillImpersonateNamedPipeClient = reinterpret_cast<void*>(&impersonateNamedPipeClient);
}
