// Files on the native target. POSIX knows no share modes, so this process keeps a table of the files it has open
// and refuses what Windows would refuse, with the same codes: an open that conflicts with another's share mode
// (32), deleting or renaming a file open without delete sharing (32), replacing one (5).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/syserr.hpp"
#include "os/files/acl.hpp"
#include "os/files/files.hpp"

namespace files {

namespace {

using base::win::kAccessDenied;
using base::win::kSharingViolation;

// ---- The share table ----

struct Opener {
  uint64_t id;
  bool read, write;
  uint8_t share;
};

class ShareTable {
 public:
  // Registers an open of the file (dev, ino); 0 when it conflicts with the openers already there.
  uint64_t Add(dev_t dev, ino_t ino, bool read, bool write, uint8_t share) {
    std::lock_guard lock(mu_);
    auto& list = files_[{dev, ino}];
    for (const auto& o : list) {
      bool theyAllow = (!read || (o.share & kShareRead)) && (!write || (o.share & kShareWrite));
      bool weAllow = (!o.read || (share & kShareRead)) && (!o.write || (share & kShareWrite));
      if (!theyAllow || !weAllow) return 0;
    }
    uint64_t id = next_++;
    list.push_back({id, read, write, share});
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      auto& list = it->second;
      for (auto o = list.begin(); o != list.end(); ++o) {
        if (o->id != id) continue;
        list.erase(o);
        if (list.empty()) files_.erase(it);
        return;
      }
    }
  }
  // Whether every opener of the file allows deleting it (or, with `any`, whether none has it open).
  bool Deletable(dev_t dev, ino_t ino, bool any) {
    std::lock_guard lock(mu_);
    auto it = files_.find({dev, ino});
    if (it == files_.end()) return true;
    for (const auto& o : it->second) {
      if (any || !(o.share & kShareDelete)) return false;
    }
    return true;
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<std::pair<dev_t, ino_t>, std::vector<Opener>> files_;
};

ShareTable& shares() {
  static auto* table = new ShareTable;  // never destroyed: files may close during static destruction
  return *table;
}

// 0 when the path may be deleted or replaced; else the Windows code for why not.
uint32_t heldOpen(const std::string& path, uint32_t code, bool any = false) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return shares().Deletable(st.st_dev, st.st_ino, any) ? 0 : code;
}

Time fromTimespec(const timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

Info fromStat(const struct stat& st) {
  Info info;
  info.size = static_cast<uint64_t>(st.st_size);
  info.isLink = S_ISLNK(st.st_mode);
  info.isDir = S_ISDIR(st.st_mode);
  info.links = static_cast<uint32_t>(st.st_nlink);
  info.readOnly = (st.st_mode & S_IWUSR) == 0;
  info.modified = fromTimespec(st.st_mtim);
  info.created = fromTimespec(st.st_ctim);  // the inode's change time stands in for the creation time
  return info;
}

base::Error fail(const std::string& what, const std::string& path) {
  return base::LastSystemError(what).Wrap(BaseName(path));
}

}  // namespace

// ---- File ----

File::~File() {
  if (shareId_ != 0) shares().Remove(shareId_);
}

Result<File> File::Open(const std::string& path, const OpenOptions& o) {
  int flags = O_CLOEXEC;
  bool read = o.access == Access::kRead || o.access == Access::kReadWrite;
  bool write = o.access == Access::kWrite || o.access == Access::kReadWrite;
  if (o.access == Access::kAttributes) {
    flags |= O_PATH;
  } else {
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  }
  switch (o.disposition) {
    case Disposition::kOpenExisting: break;
    case Disposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case Disposition::kOpenAlways: flags |= O_CREAT; break;
  }
  if (o.append) flags |= O_APPEND;
  if (o.noFollow) flags |= O_NOFOLLOW;

  // Windows refuses to open a read-only file for writing, to administrators too; the owner's write bit stands in
  // for the attribute (a file this open creates is writable through it).
  if (struct stat before{}; write && o.disposition != Disposition::kCreateNew && ::stat(path.c_str(), &before) == 0 &&
                            S_ISREG(before.st_mode) && (before.st_mode & S_IWUSR) == 0) {
    return base::Fail(base::SystemError("CreateFile", kAccessDenied).Wrap(BaseName(path)));
  }
  // Truncation must wait for the share check, so the file is opened first and truncated after.
  bool truncate = flags & O_TRUNC;
  flags &= ~O_TRUNC;
  int fd = ::open(path.c_str(), flags, o.mode);
  if (fd < 0) {
    // Windows opens a link itself under the no-follow flag; O_NOFOLLOW refuses it with ELOOP.
    if (errno == ELOOP && o.noFollow) fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(fail("CreateFile", path));
  }
  File f;
  f.path_ = path;
  f.fd_ = handle::Fd(fd);
  if (!o.security.empty() && o.disposition == Disposition::kCreateNew) {
    if (auto set = SetSecurity(path, o.security); !set) {
      (void)::unlink(path.c_str());
      return base::Fail(set.error());
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(fail("GetFileInformationByHandle", path));
  if (S_ISDIR(st.st_mode) && !o.directory && o.access != Access::kAttributes) {
    return base::Fail(base::SystemError("CreateFile", kAccessDenied).Wrap(BaseName(path)));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    f.shareId_ = shares().Add(st.st_dev, st.st_ino, read, write, o.share);
    if (f.shareId_ == 0) return base::Fail(base::SystemError("CreateFile", kSharingViolation).Wrap(BaseName(path)));
  }
  if (truncate && ::ftruncate(fd, 0) != 0) return base::Fail(fail("SetEndOfFile", path));
  return f;
}

Result<size_t> File::Read(std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(fail("ReadFile", path_));
  }
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fail("WriteFile", path_));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

Status File::Sync() {
  if (::fsync(fd_.get()) != 0) return base::Fail(fail("FlushFileBuffers", path_));
  return base::Ok();
}

Result<Info> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return base::Fail(fail("GetFileInformationByHandle", path_));
  return fromStat(st);
}

Status File::Close() {
  if (shareId_ != 0) shares().Remove(std::exchange(shareId_, 0));
  int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0) return base::Fail(fail("CloseHandle", path_));
  return base::Ok();
}

bool File::valid() const { return fd_.valid(); }

// ---- Names ----

Status Rename(const std::string& from, const std::string& to) {
  if (auto code = heldOpen(from, kSharingViolation))
    return base::Fail(base::SystemError("MoveFileEx", code).Wrap(BaseName(from)));
  if (auto code = heldOpen(to, kAccessDenied, true))
    return base::Fail(base::SystemError("MoveFileEx", code).Wrap(BaseName(to)));
  // Windows never replaces a folder by renaming onto it.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::Fail(base::SystemError("MoveFileEx", kAccessDenied).Wrap(BaseName(to)));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(fail("MoveFileEx", from));
  return base::Ok();
}

Status RemoveFile(const std::string& path) {
  if (auto code = heldOpen(path, kSharingViolation))
    return base::Fail(base::SystemError("DeleteFile", code).Wrap(BaseName(path)));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::Fail(base::SystemError("DeleteFile", kAccessDenied).Wrap(BaseName(path)));
  }
  if (::unlink(path.c_str()) != 0) return base::Fail(fail("DeleteFile", path));
  return base::Ok();
}

Status RemoveDir(const std::string& path) {
  struct stat st {};
  int rc = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ::unlink(path.c_str()) : ::rmdir(path.c_str());
  if (rc != 0) return base::Fail(fail("RemoveDirectory", path));
  return base::Ok();
}

Status CreateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return base::Fail(fail("CreateDirectory", path));
  return base::Ok();
}

Status CreateLink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return base::Fail(fail("CreateSymbolicLink", path));
  return base::Ok();
}

Status Copy(const std::string& from, const std::string& to, bool overwrite) {
  auto in = File::Open(from, {.access = Access::kRead, .share = kShareRead});
  if (!in) return base::Fail(in.error());
  struct stat st {};
  if (::fstat(in->NativeFd(), &st) != 0) return base::Fail(fail("GetFileInformationByHandle", from));
  auto out = File::Open(to, {.access = Access::kWrite,
                             .disposition = overwrite ? Disposition::kCreateAlways : Disposition::kCreateNew,
                             .share = kShareNone,
                             .mode = st.st_mode & 0777});
  if (!out) return base::Fail(out.error());
  // As CopyFile keeps the attributes, the copy keeps the permission bits (a program stays runnable).
  if (::fchmod(out->NativeFd(), st.st_mode & 0777) != 0) return base::Fail(fail("SetFileAttributes", to));
  char chunk[64 * 1024];
  while (true) {
    auto n = in->Read(chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    if (auto st = out->Write({chunk, *n}); !st) return st;
  }
  return out->Close();
}

Status SetReadOnly(const std::string& path, bool on) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(fail("GetFileAttributes", path));
  mode_t mode = on ? st.st_mode & 07555 : (st.st_mode & 07777) | S_IWUSR;
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(fail("SetFileAttributes", path));
  return base::Ok();
}

Result<Info> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(fail("GetFileAttributesEx", path));
  auto info = fromStat(st);
  struct stat self {};
  info.isLink = ::lstat(path.c_str(), &self) == 0 && S_ISLNK(self.st_mode);
  return info;
}

Result<Info> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(fail("GetFileAttributesEx", path));
  auto info = fromStat(st);
  // As on Windows, a link to a folder is a folder with the reparse mark.
  struct stat target {};
  if (info.isLink && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) info.isDir = true;
  return info;
}

Result<std::vector<Entry>> List(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::Fail(fail("FindFirstFile", path));
  std::vector<Entry> out;
  while (auto* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    auto info = Lstat(Join(path, name));
    if (!info) continue;  // gone meanwhile
    out.push_back({std::move(name), *info});
  }
  ::closedir(dir);
  return out;
}

// ---- Known places ----

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

Result<std::string> OwnTempFolder(std::string_view name, uint32_t mode) {
  std::string path = Join(TempDir(), name);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(fail("CreateDirectory", path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(fail("CreateDirectory", path));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return base::Fail(base::SystemError("CreateDirectory", base::win::kAccessDenied).Wrap(path + ": папка чужая"));
  }
  // Ours: it keeps the mode asked for, whatever an earlier run left.
  if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) {
    return base::Fail(fail("SetFileSecurity", path));
  }
  return path;
}

Result<std::string> ProgramDataDir() {
  auto v = env("ORV_PROGRAM_DATA");
  if (v.empty()) v = env("ProgramData");
  if (!v.empty()) return v;
  // Readable by all, as Windows' program data folder is; what is private lies in folders of its own inside.
  return OwnTempFolder("orv-programdata", 0755);
}

Result<std::string> LocalAppDataDir() {
  auto v = env("LOCALAPPDATA");
  if (v.empty()) v = env("XDG_DATA_HOME");
  if (!v.empty()) return v;
  return OwnTempFolder("orv-localappdata-" + std::to_string(::geteuid()), 0700);
}

std::string TempDir() {
  auto v = env("TMPDIR");
  return v.empty() ? "/tmp" : v;
}

Result<std::string> ModulePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n < 0) return base::Fail(base::LastSystemError("GetModuleFileName"));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> ModuleDir() {
  auto path = ModulePath();
  if (!path) return path;
  return DirName(*path);
}

char Separator() { return '/'; }
bool IsSeparator(char c) { return c == '/'; }

Result<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return base::Fail(base::LastSystemError("GetFullPathName"));
  return Join(buf, path);
}

}  // namespace files
