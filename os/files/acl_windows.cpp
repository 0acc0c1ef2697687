// Security descriptors of files on Windows: read by handle, built from SDDL.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "os/files/acl.hpp"
#include "os/handle/handle.hpp"
#include "os/security/security.hpp"

namespace files {

namespace {

using LocalDescriptor = handle::LocalPtr;

base::Result<LocalDescriptor> fromSddl(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::Wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return base::Fail(base::LastSystemError("SDDL"));
  }
  return LocalDescriptor(sd);
}

base::Result<Descriptor> descriptorOf(HANDLE h, const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                             &dacl, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("GetSecurityInfo", rc).Wrap(BaseName(path)));
  LocalDescriptor sd(raw);
  Descriptor out;
  out.owner = security::SidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(raw, &control, &revision)) out.isProtected = control & SE_DACL_PROTECTED;
  out.hasDacl = dacl != nullptr;
  if (dacl == nullptr) return out;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    Ace entry;
    if (!GetAce(dacl, i, &ace)) {
      entry.type = 0xFF;  // unreadable: no caller trusts it
      out.dacl.push_back(entry);
      continue;
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    entry.type = header->AceType;
    entry.flags = header->AceFlags;
    // Allow and deny entries share one layout: header, mask, then the SID.
    if (entry.type == ACCESS_ALLOWED_ACE_TYPE || entry.type == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      entry.sid = security::SidText(&allowed->SidStart);
    }
    out.dacl.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

base::Result<Descriptor> SecurityOf(const File& file) { return descriptorOf(file.NativeHandle(), file.path()); }

namespace {

// An entry of the tree, opened without following it and without sharing delete: while the handle is held nobody can
// rename, remove or replace the entry (a rename needs delete access, which the share mode refuses), so that a folder
// held is the folder checked and every path below it reaches what the walk listed.
base::Result<handle::Handle> openHeld(const std::string& path) {
  HANDLE h = CreateFileW(base::Wide(path).c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::LastSystemError("CreateFileW").Wrap(BaseName(path)));
  return handle::Handle(h);
}

base::Result<DWORD> attributesOf(HANDLE h, const std::string& path) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof(info))) {
    return base::Fail(base::LastSystemError("GetFileInformationByHandleEx").Wrap(BaseName(path)));
  }
  return info.FileAttributes;
}

// The names in a held folder, read through a second handle that lists it (the held one has no right to).
base::Result<std::vector<std::string>> namesIn(const std::string& path) {
  handle::Handle list(CreateFileW(base::Wide(path).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!list) return base::Fail(base::LastSystemError("CreateFileW").Wrap(BaseName(path)));
  std::vector<std::string> names;
  alignas(8) std::byte buffer[64 * 1024];
  for (auto kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(list.get(), kind, buffer, sizeof(buffer))) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return names;
      return base::Fail(base::LastSystemError("GetFileInformationByHandleEx").Wrap(BaseName(path)));
    }
    for (std::byte* at = buffer;;) {
      auto* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(base::Narrow(name));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

// Removes a held entry by its handle; a read-only mark, which refuses the removal, is cleared first.
base::Status removeHeld(HANDLE h, DWORD attributes, const std::string& path) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO info{};  // times of 0 stay as they are
    DWORD rest = attributes & ~FILE_ATTRIBUTE_READONLY;
    info.FileAttributes = rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL;
    static_cast<void>(SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof(info)));
  }
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof(gone))) {
    return base::Fail(base::LastSystemError("SetFileInformationByHandle").Wrap(BaseName(path)));
  }
  return base::Ok();
}

// Empties a held folder, each entry held in turn; a link or reparse point is removed as itself, never entered.
base::Status emptyHeld(const std::string& path) {
  auto names = namesIn(path);
  if (!names) return base::Fail(names.error());
  for (const auto& name : *names) {
    std::string at = Join(path, name);
    auto entry = openHeld(at);
    if (!entry && entry.error().SystemCode() == ERROR_FILE_NOT_FOUND) continue;
    if (!entry) return base::Fail(entry.error());
    auto attributes = attributesOf(entry->get(), at);
    if (!attributes) return base::Fail(attributes.error());
    bool folder = (*attributes & FILE_ATTRIBUTE_DIRECTORY) && !(*attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (folder) {
      if (auto emptied = emptyHeld(at); !emptied) return emptied;
    }
    if (auto removed = removeHeld(entry->get(), *attributes, at); !removed) return removed;
  }
  return base::Ok();
}

}  // namespace

base::Status RemoveTree(const std::string& path, const std::function<bool(const Descriptor&)>& accept) {
  auto top = openHeld(path);
  if (!top && (top.error().SystemCode() == ERROR_FILE_NOT_FOUND || top.error().SystemCode() == ERROR_PATH_NOT_FOUND)) {
    return base::Fail(BaseName(path) + ": нет такой папки", base::errc::kNotFound);
  }
  // A folder whose list keeps us from even reading its owner is not ours: only its owner could have set that list.
  if (!top && top.error().SystemCode() == ERROR_ACCESS_DENIED) {
    return base::Fail(BaseName(path) + ": папка закрыта от администраторов", kNotAccepted);
  }
  if (!top) return base::Fail(top.error());
  auto attributes = attributesOf(top->get(), path);
  if (!attributes) return base::Fail(attributes.error());
  if (!(*attributes & FILE_ATTRIBUTE_DIRECTORY) || (*attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return base::Fail(BaseName(path) + ": ссылка или не папка", kNotAFolder);
  }
  auto sd = descriptorOf(top->get(), path);
  if (!sd) return base::Fail(sd.error());
  if (!accept(*sd)) return base::Fail(BaseName(path) + ": папка не наша", kNotAccepted);
  if (auto emptied = emptyHeld(path); !emptied) return emptied;
  return removeHeld(top->get(), *attributes, path);
}

base::Status CreateDirWithSecurity(const std::string& path, const std::string& sddl) {
  auto sd = fromSddl(sddl);
  if (!sd) return base::Fail(sd.error());
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd->get(), FALSE};
  if (!CreateDirectoryW(base::Wide(path).c_str(), &sa)) {
    return base::Fail(base::LastSystemError("CreateDirectoryW").Wrap(BaseName(path)));
  }
  return base::Ok();
}

base::Status SetSecurity(const std::string& path, const std::string& sddl) {
  auto sd = fromSddl(sddl);
  if (!sd) return base::Fail(sd.error());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd->get(), &owner, &defaulted);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd->get(), &control, &revision);

  SECURITY_INFORMATION what = 0;
  if (present) {
    what |= DACL_SECURITY_INFORMATION;
    what |= (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  if (owner != nullptr) what |= OWNER_SECURITY_INFORMATION;
  // By handle, opened without following a link, so a link's target is never changed.
  handle::Handle h(CreateFileW(base::Wide(path).c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return base::Fail(base::LastSystemError("CreateFileW").Wrap(BaseName(path)));
  DWORD rc = SetSecurityInfo(h.get(), SE_FILE_OBJECT, what, owner, nullptr, present ? dacl : nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("SetSecurityInfo", rc).Wrap(BaseName(path)));
  return base::Ok();
}

}  // namespace files
