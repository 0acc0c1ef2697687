// Private files and folders, and the checks that a folder or file found on disk is still ours before it is believed.
//
// What another process or a later run reads lives in folders that only the local system account and the
// Administrators group may change. A folder is trusted when no ancestor is a foreign link and it is ours; a file when
// it is a plain file with one name, small enough, and ours.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "os/files/acl.hpp"
#include "os/files/files.hpp"

namespace doctor::trust {

// The descriptor of every private file and folder: owner Administrators, a protected list that gives full access,
// inherited by children, to the local system account and the Administrators group only.
inline constexpr std::string_view kPrivateSddl = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The error of a folder that lies inside a link to another place; setting the folder aside cannot help, so callers
// tell it apart with Is(kLinkInside).
inline constexpr base::ErrorKind kLinkInside{"link inside"};

// Creates a new file exclusively (never opening or following what is already at the path), for reading and writing,
// shared with no other opener, with the private descriptor. A failure is "create <path>: ..." and keeps the cause's
// kind, so a missing folder reads as kNotFound.
base::Result<files::File> createPrivate(const std::string& path);

// Creates one folder (its parent must exist) with the private descriptor. A folder already there is no error and
// keeps its descriptor; other failures are "mkdir <path>: ...".
base::Status mkdirPrivate(const std::string& path);

// Whether the folder can be trusted (see the file's opening). A folder that cannot be opened is "open <path>: ...".
base::Status checkDir(const std::string& path);

// An open trusted file and what it holds.
struct Trusted {
  files::File file;
  std::string contents;
};

// Opens a file for reading, shared for reading only and without following a link, and reads it whole when it is a
// plain file with one name, at most limit bytes, owned and protected as a trusted folder is. The caller closes the
// file. A file that cannot be opened is "open <path>: ...".
base::Result<Trusted> openTrusted(const std::string& path, size_t limit);

// The rules on owner and access list that a trusted folder or file meets: the owner is the local system account or
// the Administrators group, an access list is present, it holds only allow and deny entries, and no entry lets any
// other account write, delete or take ownership.
base::Status trustedDescriptor(const files::Descriptor& sd);

// The accounts whose links above a folder are trusted: those two and the installer service.
bool trustedLinkOwner(std::string_view sid);

}  // namespace doctor::trust
