// Files and folders by UTF-8 path: whole-file reads and writes, open files, renames, listings, known folders.
//
// Paths are UTF-8 text on both targets; on Windows they become UTF-16 only at the Win32 call, and `\` and `/` both
// separate. Walking and copying never follow a link or junction: a link is removed or copied as itself, so a linked
// folder's target is never emptied.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "os/handle/handle.hpp"

namespace files {

using base::Result;
using base::Status;
using Time = std::chrono::system_clock::time_point;

// What other openers may do while a file is open (the Windows share mode). The native target keeps the same rules
// among the files this process opens, and answers with the same codes.
enum Share : uint8_t { kShareNone = 0, kShareRead = 1, kShareWrite = 2, kShareDelete = 4, kShareAll = 7 };

enum class Access { kRead, kWrite, kReadWrite, kAttributes };

enum class Disposition {
  kOpenExisting,  // fails with kNotFound when missing
  kCreateNew,     // fails with kExists when present: the exclusive create
  kCreateAlways,  // creates or truncates
  kOpenAlways,    // opens or creates, keeping the content
};

struct OpenOptions {
  Access access = Access::kRead;
  Disposition disposition = Disposition::kOpenExisting;
  uint8_t share = kShareAll;
  bool append = false;     // every write goes to the end
  bool noFollow = false;   // open a link or junction itself rather than its target
  bool directory = false;  // allow opening a folder (for its attributes and security)
  uint32_t mode = 0600;    // permission bits of a created file (native target only)
  std::string security;    // SDDL of the descriptor of a file this call creates; empty: inherited (natively: only
                           // with kCreateNew, applied as SetSecurity applies it)
};

struct Info {
  uint64_t size = 0;
  bool isDir = false;
  bool isLink = false;    // a symbolic link, junction or other reparse point
  uint32_t links = 1;     // the number of names (hard links); File::Stat reads it, a path's Stat may not
  bool readOnly = false;  // the read-only attribute (natively: the owner may not write)
  Time created{};
  Time modified{};
};

// An open file. Reads and writes move its position; Sync makes what was written durable.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  static Result<File> Open(const std::string& path, const OpenOptions& options);

  // Zero bytes read means the end of the file.
  Result<size_t> Read(std::span<char> buffer);
  Status Write(std::string_view data);
  Status Sync();
  Result<Info> Stat() const;
  // Closes now, reporting a failure that the destructor would swallow.
  Status Close();

  bool valid() const;
  const std::string& path() const { return path_; }
  // The system handle (a HANDLE on Windows) or descriptor (natively), for the security functions.
  void* NativeHandle() const { return h_.get(); }
  int NativeFd() const { return fd_.get(); }

 private:
  friend struct FileAccess;
  std::string path_;
  handle::Handle h_;
  handle::Fd fd_;
  uint64_t shareId_ = 0;  // native: the entry in this process's table of share modes
};

// Whole files.
Result<std::string> ReadFile(const std::string& path, size_t limit);
// Reads only a plain file at the path itself: a link or junction is not followed, and it or a folder there is refused
// (kInvalid). For state files in a folder of our own, whose links nobody may lead out of it.
Result<std::string> ReadPlainFile(const std::string& path, size_t limit);
Status WriteFile(const std::string& path, std::string_view data);
Status AppendFile(const std::string& path, std::string_view data);
// Creates the file only when nothing is at the path (kExists otherwise).
Result<File> CreateNew(const std::string& path, uint32_t mode = 0600);

// Replaces `to` when it exists; a file held open without delete sharing makes it fail with the system's sharing or
// access code, as on Windows.
Status Rename(const std::string& from, const std::string& to);
Status RemoveFile(const std::string& path);
// Removes an empty folder, or a link to a folder.
Status RemoveDir(const std::string& path);
// Removes a file, a link or a whole tree; links inside are removed as links. A missing path is no error.
Status RemoveAll(const std::string& path);
// One folder; kExists when something is already there.
Status CreateDir(const std::string& path);
// The folder and all its missing ancestors; an existing folder is no error.
Status CreateDirs(const std::string& path);
// A symbolic link at `path` to `target` (a folder link when the target is a folder).
Status CreateLink(const std::string& target, const std::string& path);
Status Copy(const std::string& from, const std::string& to, bool overwrite);
// Copies a tree of folders and files; links are skipped, never followed.
Status CopyTree(const std::string& from, const std::string& to);

// Sets or clears the read-only attribute (natively: the write bits), keeping the file's other attributes.
Status SetReadOnly(const std::string& path, bool on);

// Follows links; Lstat looks at a link itself.
Result<Info> Stat(const std::string& path);
Result<Info> Lstat(const std::string& path);
bool Exists(const std::string& path);

struct Entry {
  std::string name;
  Info info;  // of the entry itself, not a link's target
};
// The entries of a folder, without "." and "..", in no particular order.
Result<std::vector<Entry>> List(const std::string& path);

// A new empty file in the folder, named prefix + random digits + suffix, created exclusively.
struct TempFile {
  std::string path;
  File file;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix = ".tmp");

// Known places. Windows: the known folders and the running module. Natively: $ProgramData or $ORV_PROGRAM_DATA,
// $LOCALAPPDATA or $XDG_DATA_HOME, else folders of our own under the temporary folder (see OwnTempFolder).
Result<std::string> ProgramDataDir();
Result<std::string> LocalAppDataDir();
std::string TempDir();
// Natively: a folder of this name in the shared temporary folder, where any user could have made it first. It is
// made with the mode by this process's user, and one that is not that user's own, is no plain folder or lets
// others write is refused (access denied), never used. Native only.
Result<std::string> OwnTempFolder(std::string_view name, uint32_t mode);
Result<std::string> ModulePath();
Result<std::string> ModuleDir();

// Paths as text.
char Separator();
bool IsSeparator(char c);
std::string Join(std::string_view a, std::string_view b);
// The last component, and all before it ("" for a bare name).
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);
Result<std::string> Absolute(const std::string& path);

}  // namespace files
