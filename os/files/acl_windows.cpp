// Security descriptors of files on Windows: read by handle, built from SDDL.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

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

}  // namespace

base::Result<Descriptor> SecurityOf(const File& file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc =
      GetSecurityInfo(file.NativeHandle(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("GetSecurityInfo", rc).Wrap(BaseName(file.path())));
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
