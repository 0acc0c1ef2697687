// Files on Windows through the wide Win32 calls; paths become UTF-16 only here.
#include <windows.h>

#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "os/files/files.hpp"

namespace files {

namespace {

using base::Narrow;
using base::Wide;

Time fromFiletime(const FILETIME& ft) {
  // FILETIME counts 100 ns from 1601; the system clock counts from 1970.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  // The high half is widened before the shift, since shifting a 32-bit DWORD by 32 is undefined. A
  // stamp of 116444736010000000 leaves 10000000 ticks, one second after the start of 1970.
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kEpochDelta;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ticks * 100)));
}

// Lstat, List and File::Stat all build their result here, so the marks mean the same in each. The
// link count is not among the inputs; File::Stat adds it afterwards.
Info fromAttributes(DWORD attrs, DWORD sizeHigh, DWORD sizeLow, const FILETIME& created, const FILETIME& written) {
  Info info;
  // High 1 and low 5 give 4294967301 bytes; without the cast the high half would be lost.
  info.size = static_cast<uint64_t>(sizeHigh) << 32 | sizeLow;
  info.isDir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  // Every reparse point counts as a link, so a junction is marked as well as a symbolic link.
  info.isLink = attrs & FILE_ATTRIBUTE_REPARSE_POINT;
  info.readOnly = attrs & FILE_ATTRIBUTE_READONLY;
  info.created = fromFiletime(created);
  info.modified = fromFiletime(written);
  if (info.isDir) info.size = 0;
  return info;
}

// Reads the thread's last error, so call it straight after the failing call, before another system
// call can overwrite the code. Only the last part of the path goes into the message.
base::Error fail(const char* what, const std::string& path) { return base::LastSystemError(what).Wrap(BaseName(path)); }

// No bits set gives 0, which keeps every other opener of the data out until the handle is closed.
DWORD shareMode(uint8_t share) {
  DWORD m = 0;
  if (share & kShareRead) m |= FILE_SHARE_READ;
  if (share & kShareWrite) m |= FILE_SHARE_WRITE;
  if (share & kShareDelete) m |= FILE_SHARE_DELETE;
  return m;
}

}  // namespace

// ---- File ----

File::~File() = default;

Result<File> File::Open(const std::string& path, const OpenOptions& o) {
  DWORD access = 0;
  switch (o.access) {
    case Access::kRead: access = GENERIC_READ; break;
    case Access::kWrite:
      // Append rights without the right to write data make the system put each write at the
      // current end of the file. GENERIC_WRITE would include that right and lose this. SYNCHRONIZE
      // is needed because the handle is used for blocking calls.
      access = o.append ? FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES : GENERIC_WRITE;
      break;
    case Access::kReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    // No data access is asked for, so the open succeeds even while another handle shares nothing.
    case Access::kAttributes: access = FILE_READ_ATTRIBUTES | READ_CONTROL; break;
  }
  // Lets the security descriptor be read through the handle. The generic rights already include
  // it; the append mask does not.
  if (o.access != Access::kAttributes) access |= READ_CONTROL;
  DWORD disposition = OPEN_EXISTING;
  switch (o.disposition) {
    case Disposition::kOpenExisting: disposition = OPEN_EXISTING; break;
    case Disposition::kCreateNew: disposition = CREATE_NEW; break;
    case Disposition::kCreateAlways: disposition = CREATE_ALWAYS; break;
    case Disposition::kOpenAlways: disposition = OPEN_ALWAYS; break;
  }
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (disposition == CREATE_ALWAYS) {
    // Windows refuses to replace a hidden or system file unless those marks are asked for again, and a replaced file
    // takes the attributes asked for: the file keeps its own.
    DWORD had = GetFileAttributesW(Wide(path).c_str());
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    // Assigned rather than added, because FILE_ATTRIBUTE_NORMAL is valid only alone. A hidden
    // archive file (0x22) gives 0x2; a missing file or a directory leaves the normal value.
    if (had != INVALID_FILE_ATTRIBUTES && !(had & FILE_ATTRIBUTE_DIRECTORY) && (had & kKept)) flags = had & kKept;
  }
  if (o.noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // CreateFileW refuses to open a directory without this flag. It does not demand a directory: a
  // plain file opens too.
  if (o.directory) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  // Declared outside the block below because sa only points at the descriptor, which must live
  // until CreateFileW returns.
  handle::LocalPtr sd;
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
  if (!o.security.empty()) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(o.security).c_str(), SDDL_REVISION_1, &raw,
                                                              nullptr)) {
      return base::Fail(base::LastSystemError("SDDL"));
    }
    sd = handle::LocalPtr(raw);
    sa.lpSecurityDescriptor = raw;
  }
  // The descriptor matters only when this call creates the file; an existing one keeps its own.
  // The handle is not overlapped, which is why Read and Write can pass no OVERLAPPED.
  HANDLE h = CreateFileW(Wide(path).c_str(), access, shareMode(o.share), o.security.empty() ? nullptr : &sa,
                         disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(fail("CreateFileW", path));
  File f;
  f.path_ = path;
  f.h_ = handle::Handle(h);
  return f;
}

// Makes one system call, so it may return less than the buffer holds; 0 for a non-empty buffer on
// a file means its end.
Result<size_t> File::Read(std::span<char> buffer) {
  DWORD n = 0;
  // The system takes a 32-bit length. Without the cap a buffer of exactly 4 GiB would be cut to 0
  // and look like the end of the file.
  DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(h_.get(), buffer.data(), want, &n, nullptr)) return base::Fail(fail("ReadFile", path_));
  return static_cast<size_t>(n);
}

// Loops until everything is written; 2.5 GiB takes at least three calls. After a failure the
// earlier pieces stay in the file, and empty data makes no call.
Status File::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h_.get(), data.data(), want, &n, nullptr)) return base::Fail(fail("WriteFile", path_));
    data.remove_prefix(n);
  }
  return base::Ok();
}

// The handle needs write access; on one opened only for reading the flush is refused.
Status File::Sync() {
  if (!FlushFileBuffers(h_.get())) return base::Fail(fail("FlushFileBuffers", path_));
  return base::Ok();
}

Result<Info> File::Stat() const {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h_.get(), &fi)) return base::Fail(fail("GetFileInformationByHandle", path_));
  Info info =
      fromAttributes(fi.dwFileAttributes, fi.nFileSizeHigh, fi.nFileSizeLow, fi.ftCreationTime, fi.ftLastWriteTime);
  info.links = fi.nNumberOfLinks;
  return info;
}

Status File::Close() {
  // Ownership is given up before closing, so the destructor cannot close the same handle again
  // even when CloseHandle fails. A second Close finds null and succeeds.
  HANDLE h = h_.release();
  if (h != nullptr && h != INVALID_HANDLE_VALUE && !CloseHandle(h)) return base::Fail(fail("CloseHandle", path_));
  return base::Ok();
}

bool File::valid() const { return h_.valid(); }

// ---- Names ----

Status Rename(const std::string& from, const std::string& to) {
  // Write-through makes the call wait until the move has reached the disk. Copying is not allowed
  // as a substitute, so a move to another volume fails instead of becoming a copy and a delete.
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(fail("MoveFileExW", from));
  }
  return base::Ok();
}

Status RemoveFile(const std::string& path) {
  auto wide = Wide(path);
  if (DeleteFileW(wide.c_str())) return base::Ok();
  // Saved now because the attribute calls below replace the last error.
  DWORD err = GetLastError();
  // A read-only file is deleted as the shell would: after clearing the mark.
  DWORD attrs = err == ERROR_ACCESS_DENIED ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY) && DeleteFileW(wide.c_str())) {
      return base::Ok();
    }
    err = GetLastError();
  }
  return base::Fail(base::SystemError("DeleteFileW", err).Wrap(BaseName(path)));
}

// Removes only an empty folder; a link to a folder is removed itself, with its target left alone.
Status RemoveDir(const std::string& path) {
  if (!RemoveDirectoryW(Wide(path).c_str())) return base::Fail(fail("RemoveDirectoryW", path));
  return base::Ok();
}

Status CreateDir(const std::string& path) {
  if (!CreateDirectoryW(Wide(path).c_str(), nullptr)) return base::Fail(fail("CreateDirectoryW", path));
  return base::Ok();
}

Status CreateLink(const std::string& target, const std::string& path) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, for developer mode
  // Windows fixes the kind of a link when it is made, so the target is looked up first. A missing
  // target yields a file link.
  auto info = Stat(target);
  DWORD flags = kUnprivileged | (info && info->isDir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!CreateSymbolicLinkW(Wide(path).c_str(), Wide(target).c_str(), flags)) {
    return base::Fail(fail("CreateSymbolicLinkW", path));
  }
  return base::Ok();
}

Status Copy(const std::string& from, const std::string& to, bool overwrite) {
  // The system's flag means "fail if it exists", hence the inversion.
  if (!CopyFileW(Wide(from).c_str(), Wide(to).c_str(), overwrite ? FALSE : TRUE)) {
    return base::Fail(fail("CopyFileW", from));
  }
  return base::Ok();
}

Status SetReadOnly(const std::string& path, bool on) {
  auto wide = Wide(path);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(fail("GetFileAttributesW", path));
  DWORD next = on ? attrs | FILE_ATTRIBUTE_READONLY : attrs & ~FILE_ATTRIBUTE_READONLY;
  if (next != attrs && !SetFileAttributesW(wide.c_str(), next)) return base::Fail(fail("SetFileAttributesW", path));
  return base::Ok();
}

Result<Info> Stat(const std::string& path) {
  auto self = Lstat(path);
  if (!self) return self;
  // A plain file or folder is answered without opening it; only links take the longer way.
  if (!self->isLink) return self;
  // A link: open what it points to for its attributes, keeping the link mark.
  auto target = File::Open(path, {.access = Access::kAttributes, .directory = true});
  // A link whose target is gone fails here, though Lstat succeeds on it.
  if (!target) return base::Fail(target.error());
  auto info = target->Stat();
  if (info) info->isLink = true;
  return info;
}

Result<Info> Lstat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    return base::Fail(fail("GetFileAttributesExW", path));
  }
  return fromAttributes(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftCreationTime,
                        data.ftLastWriteTime);
}

Result<std::vector<Entry>> List(const std::string& path) {
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileExW(Wide(Join(path, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return base::Fail(fail("FindFirstFileExW", path));
  std::vector<Entry> out;
  // The first call has already filled fd, so the body runs before FindNextFileW. The continue
  // below jumps to the loop's condition and still advances.
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back({Narrow(name), fromAttributes(fd.dwFileAttributes, fd.nFileSizeHigh, fd.nFileSizeLow,
                                                fd.ftCreationTime, fd.ftLastWriteTime)});
  } while (FindNextFileW(find, &fd));
  // Read before FindClose, which could change it.
  DWORD err = GetLastError();
  FindClose(find);
  // Any other end of the search drops the entries gathered so far, so a partial list is never
  // returned as whole.
  if (err != ERROR_NO_MORE_FILES) return base::Fail(base::SystemError("FindNextFileW", err).Wrap(BaseName(path)));
  return out;
}

// ---- Known places ----

namespace {
Result<std::string> knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::string out;
  if (SUCCEEDED(hr) && path != nullptr) out = Narrow(path);
  // The buffer must be freed after failure too; null is accepted.
  CoTaskMemFree(path);
  // Takes the low 16 bits of the result: 0x80070002 becomes 2, file not found.
  if (FAILED(hr)) return base::Fail(base::SystemError("SHGetKnownFolderPath", HRESULT_CODE(hr)));
  return out;
}
}  // namespace

Result<std::string> ProgramDataDir() { return knownFolder(FOLDERID_ProgramData); }

Result<std::string> OwnTempFolder(std::string_view, uint32_t) {
  return base::Fail("папки в общей временной — замена только для другой системы", base::errc::kUnsupported);
}
Result<std::string> LocalAppDataDir() { return knownFolder(FOLDERID_LocalAppData); }

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string out = n > 0 && n <= MAX_PATH + 1 ? Narrow(std::wstring_view(buf, n)) : "C:\\Windows\\Temp\\";
  while (out.size() > 3 && IsSeparator(out.back())) out.pop_back();
  return out;
}

Result<std::string> ModulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(base::LastSystemError("GetModuleFileNameW"));
    // A full buffer means the path was cut, so only a shorter length is accepted. The size doubles
    // from 260 up to 33280, where a path that still does not fit becomes an error.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return base::Fail(base::SystemError("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ModuleDir() {
  auto path = ModulePath();
  if (!path) return path;
  return DirName(*path);
}

char Separator() { return '\\'; }
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

Result<std::string> Absolute(const std::string& path) {
  auto wide = Wide(path);
  // With no buffer the result counts the terminating null, and the second call's does not: C:\a
  // gives 5, then 4. The path need not exist.
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return base::Fail(fail("GetFullPathNameW", path));
  std::wstring buf(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, buf.data(), nullptr);
  // The current folder can change between the two calls and make the path longer than the buffer.
  if (n == 0 || n >= buf.size()) return base::Fail(fail("GetFullPathNameW", path));
  return Narrow(std::wstring_view(buf.data(), n));
}

}  // namespace files
