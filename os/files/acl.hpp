// Owners and access lists of files and folders, read by handle and set from SDDL text.
//
// Decisions about a descriptor (is it ours?) are the caller's, over the plain record here. On the native target the
// owner is the file's uid (security::NativeUserSid) and the access list is read from the mode bits: an allow entry
// for the owner, for the group (gid 0 as Administrators) and for Everyone, each with the rights its bits give.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "os/files/files.hpp"

namespace files {

inline constexpr uint8_t kAceAllow = 0;
inline constexpr uint8_t kAceDeny = 1;

// Access rights as Windows spells them for files.
inline constexpr uint32_t kFileAllAccess = 0x1F01FF;
inline constexpr uint32_t kFileGenericRead = 0x120089;
inline constexpr uint32_t kFileGenericWrite = 0x120116;
inline constexpr uint32_t kFileGenericExecute = 0x1200A0;

struct Ace {
  uint8_t type = kAceAllow;  // the Windows ACE type: allow 0, deny 1, others as they are
  uint8_t flags = 0;         // inheritance flags
  uint32_t mask = 0;
  std::string sid;  // empty when the entry cannot be read
};

struct Descriptor {
  std::string owner;     // empty when there is none
  bool hasDacl = false;  // false: no access list at all, which allows everybody everything
  bool isProtected = false;
  std::vector<Ace> dacl;
};

// The owner and access list of an open file or folder (opened with read-control access, which every File has).
base::Result<Descriptor> SecurityOf(const File& file);

// What RemoveTree refuses before it touches anything.
inline constexpr base::ErrorKind kNotAFolder{"a link or no folder"};
inline constexpr base::ErrorKind kNotAccepted{"refused by its owner's check"};

// Removes the folder at the path and everything in it, walking by handle. The folder itself must be a real folder,
// not a link or reparse point (kNotAFolder), and its descriptor, read by handle, must satisfy `accept` (kNotAccepted,
// as is a folder whose list refuses us even that):
// otherwise nothing is touched. Inside it, links and reparse points are removed as themselves and never entered, and
// every folder on the way is held so that nobody can rename or replace it while it is walked: what is removed is
// what was checked, wherever links point. Nothing at the path is kNotFound. An entry that cannot be removed ends
// the walk with its error, the rest of the folder left as it is.
base::Status RemoveTree(const std::string& path, const std::function<bool(const Descriptor&)>& accept);

// Creates a folder with the descriptor of the SDDL text, not inherited by child processes; kExists when something is
// already at the path.
base::Status CreateDirWithSecurity(const std::string& path, const std::string& sddl);
// Replaces the owner (when the text names one) and the access list of a file or folder, protected from inheritance
// when the text says "P".
base::Status SetSecurity(const std::string& path, const std::string& sddl);

}  // namespace files
