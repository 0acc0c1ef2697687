// Stored owners and access lists of files and folders, which Wine does not keep.
//
// Wine answers every file's descriptor as its user's, allowing SYSTEM and that user, whatever was set. These
// fill-ins keep the descriptor given when a folder is created or a descriptor is set, by the object's identity
// (volume and file index, so it follows a rename), and answer it back by handle. As on Windows the descriptor
// outlives the process: it is also kept in the prefix's registry under the identity, so that a later process (the
// service's next start) sees it, and dropped when the folder is removed, so that a new object that reuses the index
// does not inherit it. (Wine's creation time follows the folder's changes, so it cannot tell objects apart.)
// A file created with a descriptor keeps it the same way. Objects never set are answered by the system.
// Arguments are checked as Windows checks them.
#include <windows.h>

#include <aclapi.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "os/handle/entry.hpp"

namespace {

using Identity = std::pair<uint32_t, uint64_t>;

constexpr const wchar_t* kKeptKey = L"Software\\Orvanta Lab\\Descriptors";

std::mutex mu;
std::map<Identity, std::vector<BYTE>>& stored() {
  static std::map<Identity, std::vector<BYTE>> table;
  return table;
}

bool identityOf(HANDLE h, Identity& id) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h, &fi)) return false;
  id = {fi.dwVolumeSerialNumber, (uint64_t{fi.nFileIndexHigh} << 32) | fi.nFileIndexLow};
  return true;
}

// The registry value that keeps an object's descriptor across processes; empty when the object cannot be examined.
std::wstring keptName(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h, &fi)) return {};
  wchar_t name[40];
  swprintf(name, 40, L"%08lx-%08lx%08lx", fi.dwVolumeSerialNumber, fi.nFileIndexHigh, fi.nFileIndexLow);
  return name;
}

void keep(HANDLE h, const std::vector<BYTE>& sd) {
  std::wstring name = keptName(h);
  if (name.empty()) return;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKeptKey, name.c_str(), REG_BINARY, sd.data(), static_cast<DWORD>(sd.size()));
}

std::vector<BYTE> kept(HANDLE h) {
  std::wstring name = keptName(h);
  if (name.empty()) return {};
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKeptKey, name.c_str(), RRF_RT_REG_BINARY, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::vector<BYTE> sd(size);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKeptKey, name.c_str(), RRF_RT_REG_BINARY, nullptr, sd.data(), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  sd.resize(size);
  return sd;
}

std::vector<BYTE> selfRelative(PSECURITY_DESCRIPTOR sd) {
  DWORD size = 0;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_SELF_RELATIVE)) {
    size = GetSecurityDescriptorLength(sd);
    auto* bytes = static_cast<BYTE*>(sd);
    return std::vector<BYTE>(bytes, bytes + size);
  }
  MakeSelfRelativeSD(sd, nullptr, &size);
  std::vector<BYTE> out(size);
  if (!MakeSelfRelativeSD(sd, out.data(), &size)) return {};
  return out;
}

// The descriptor from an owner and an access list, either of which may be absent.
std::vector<BYTE> compose(PSID owner, bool hasDacl, PACL dacl, bool isProtected) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  if (owner != nullptr) SetSecurityDescriptorOwner(&sd, owner, FALSE);
  if (hasDacl) SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE);
  if (isProtected) SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  return selfRelative(&sd);
}

void remember(HANDLE h, std::vector<BYTE> sd) {
  Identity id;
  if (sd.empty() || !identityOf(h, id)) return;
  keep(h, sd);
  std::lock_guard guard(mu);
  stored()[id] = std::move(sd);
}

BOOL WINAPI createDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
  static auto createReal = handle::Entry<decltype(&CreateDirectoryW)>(L"kernel32.dll", "CreateDirectoryW");
  if (!createReal(path, sa)) return FALSE;
  if (sa == nullptr || sa->lpSecurityDescriptor == nullptr) return TRUE;
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    remember(h, selfRelative(sa->lpSecurityDescriptor));
    CloseHandle(h);
  }
  return TRUE;
}

// A file created with a descriptor keeps it as long as the file is there, also for later processes (a repair's
// journal entry is read back by the next run); an existing file opened is left as it is.
HANDLE WINAPI createFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                          DWORD flags, HANDLE tmpl) {
  static auto openReal = handle::Entry<decltype(&CreateFileW)>(L"kernel32.dll", "CreateFileW");
  HANDLE h = openReal(path, access, share, sa, disposition, flags, tmpl);
  if (h == INVALID_HANDLE_VALUE || sa == nullptr || sa->lpSecurityDescriptor == nullptr) return h;
  DWORD created = GetLastError();
  bool made = disposition == CREATE_NEW ||
              ((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && created != ERROR_ALREADY_EXISTS);
  if (made) remember(h, selfRelative(sa->lpSecurityDescriptor));
  SetLastError(created);
  return h;
}

// A removed file or folder takes its kept descriptor with it, so that a new one that reuses the index does not
// inherit it. `openFlags` opens the path itself (a folder needs backup semantics), `remove` is the real call.
template <typename Remove>
BOOL removeForgettingDescriptor(LPCWSTR path, DWORD openFlags, Remove remove) {
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, openFlags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  std::wstring name;
  Identity id{};
  bool known = false;
  if (h != INVALID_HANDLE_VALUE) {
    name = keptName(h);
    known = identityOf(h, id);
    CloseHandle(h);
  }
  if (!remove(path)) return FALSE;
  if (!name.empty()) RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKeptKey, name.c_str());
  if (known) {
    std::lock_guard guard(mu);
    stored().erase(id);
  }
  return TRUE;
}

BOOL WINAPI deleteFileW(LPCWSTR path) {
  static auto deleteReal = handle::Entry<decltype(&DeleteFileW)>(L"kernel32.dll", "DeleteFileW");
  return removeForgettingDescriptor(path, 0, deleteReal);
}

BOOL WINAPI removeDirectoryW(LPCWSTR path) {
  static auto removeReal = handle::Entry<decltype(&RemoveDirectoryW)>(L"kernel32.dll", "RemoveDirectoryW");
  return removeForgettingDescriptor(path, FILE_FLAG_BACKUP_SEMANTICS, removeReal);
}

// A removal by handle (the disposition set on an open entry) forgets the entry's descriptor as a removal by path does.
BOOL WINAPI setFileInformationByHandle(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  static auto setReal =
      handle::Entry<decltype(&SetFileInformationByHandle)>(L"kernel32.dll", "SetFileInformationByHandle");
  bool removal = kind == FileDispositionInfo && info != nullptr && size >= sizeof(FILE_DISPOSITION_INFO) &&
                 static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile;
  std::wstring name = removal ? keptName(h) : std::wstring();
  Identity id{};
  bool known = removal && identityOf(h, id);
  if (!setReal(h, kind, info, size)) return FALSE;
  if (!name.empty()) RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKeptKey, name.c_str());
  if (known) {
    std::lock_guard guard(mu);
    stored().erase(id);
  }
  return TRUE;
}

DWORD WINAPI getSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group,
                             PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* out) {
  static auto getReal = handle::Entry<decltype(&GetSecurityInfo)>(L"advapi32.dll", "GetSecurityInfo");
  Identity id;
  std::vector<BYTE> sd;
  if (type == SE_FILE_OBJECT && identityOf(h, id)) {
    std::lock_guard guard(mu);
    if (auto it = stored().find(id); it != stored().end()) sd = it->second;
  }
  if (sd.empty() && type == SE_FILE_OBJECT) sd = kept(h);
  if (sd.empty()) return getReal(h, type, what, owner, group, dacl, sacl, out);
  if (out == nullptr && (owner != nullptr || dacl != nullptr || group != nullptr || sacl != nullptr)) {
    return ERROR_INVALID_PARAMETER;  // the parts would point into a descriptor nobody frees
  }
  auto* copy = static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LMEM_FIXED, sd.size()));
  if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(copy, sd.data(), sd.size());
  BOOL present = FALSE, defaulted = FALSE;
  if (owner != nullptr) *owner = nullptr;
  if (group != nullptr) *group = nullptr;
  if (sacl != nullptr) *sacl = nullptr;
  if (dacl != nullptr) *dacl = nullptr;
  if ((what & OWNER_SECURITY_INFORMATION) && owner != nullptr) GetSecurityDescriptorOwner(copy, owner, &defaulted);
  if ((what & DACL_SECURITY_INFORMATION) && dacl != nullptr) {
    PACL list = nullptr;
    GetSecurityDescriptorDacl(copy, &present, &list, &defaulted);
    *dacl = present ? list : nullptr;
  }
  if (out != nullptr) *out = copy;
  return ERROR_SUCCESS;
}

DWORD WINAPI setSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group,
                             PACL dacl, PACL sacl) {
  static auto setReal = handle::Entry<decltype(&SetSecurityInfo)>(L"advapi32.dll", "SetSecurityInfo");
  Identity id;
  if (type != SE_FILE_OBJECT || !identityOf(h, id)) return setReal(h, type, what, owner, group, dacl, sacl);
  if ((what & OWNER_SECURITY_INFORMATION) && (owner == nullptr || !IsValidSid(owner))) return ERROR_INVALID_PARAMETER;
  if (dacl != nullptr && !IsValidAcl(dacl)) return ERROR_INVALID_ACL;

  // Start from what the object has now, then replace the parts named.
  PSID curOwner = nullptr;
  PACL curDacl = nullptr;
  PSECURITY_DESCRIPTOR cur = nullptr;
  bool curHasDacl = false, curProtected = false;
  if (getSecurityInfo(h, type, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &curOwner, nullptr, &curDacl,
                      nullptr, &cur) == ERROR_SUCCESS) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL list = nullptr;
    curHasDacl = GetSecurityDescriptorDacl(cur, &present, &list, &defaulted) && present;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    curProtected = GetSecurityDescriptorControl(cur, &control, &revision) && (control & SE_DACL_PROTECTED);
  }
  bool setDacl = what & DACL_SECURITY_INFORMATION;
  bool isProtected = (what & PROTECTED_DACL_SECURITY_INFORMATION)     ? true
                     : (what & UNPROTECTED_DACL_SECURITY_INFORMATION) ? false
                                                                      : curProtected;
  auto sd = compose((what & OWNER_SECURITY_INFORMATION) ? owner : curOwner, setDacl ? true : curHasDacl,
                    setDacl ? dacl : curDacl, isProtected);
  if (cur != nullptr) LocalFree(cur);
  if (sd.empty()) return ERROR_INVALID_SECURITY_DESCR;
  (void)setReal(h, type, what, owner, group, dacl, sacl);  // Wine keeps none of it; its answer adds nothing
  remember(h, std::move(sd));
  return ERROR_SUCCESS;
}

}  // namespace

// The import slots the linker would otherwise fill from the system's libraries.
extern "C" {
extern void* const fillCreateDirectoryW asm("__imp_CreateDirectoryW");
extern void* const fillRemoveDirectoryW asm("__imp_RemoveDirectoryW");
extern void* const fillCreateFileW asm("__imp_CreateFileW");
extern void* const fillDeleteFileW asm("__imp_DeleteFileW");
extern void* const fillGetSecurityInfo asm("__imp_GetSecurityInfo");
extern void* const fillSetFileInformationByHandle asm("__imp_SetFileInformationByHandle");
extern void* const fillSetSecurityInfo asm("__imp_SetSecurityInfo");
void* const fillCreateDirectoryW = reinterpret_cast<void*>(&createDirectoryW);
void* const fillRemoveDirectoryW = reinterpret_cast<void*>(&removeDirectoryW);
void* const fillCreateFileW = reinterpret_cast<void*>(&createFileW);
void* const fillDeleteFileW = reinterpret_cast<void*>(&deleteFileW);
void* const fillGetSecurityInfo = reinterpret_cast<void*>(&getSecurityInfo);
void* const fillSetFileInformationByHandle = reinterpret_cast<void*>(&setFileInformationByHandle);
void* const fillSetSecurityInfo = reinterpret_cast<void*>(&setSecurityInfo);
}
