// The parts of the file interface that are built from the system calls of either target: whole files, walks, copies,
// temporary names and path text.
#include "os/files/files.hpp"

#include <random>

#include "base/syserr.hpp"

namespace files {

namespace {
constexpr int kTempAttempts = 100;
constexpr size_t kChunk = 64 * 1024;
}  // namespace

// The share entry's id leaves 0 behind, so the emptied object's destructor cannot release an entry
// that the new object still holds.
File::File(File&& other) noexcept
    : path_(std::move(other.path_)),
      h_(std::move(other.h_)),
      fd_(std::move(other.fd_)),
      shareId_(std::exchange(other.shareId_, 0)) {}

File& File::operator=(File&& other) noexcept {
  // Moving onto itself would close the file being kept. Otherwise this object's own file is closed
  // before its members are overwritten, and a failure of that close is dropped.
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    h_ = std::move(other.h_);
    fd_ = std::move(other.fd_);
    shareId_ = std::exchange(other.shareId_, 0);
  }
  return *this;
}

namespace {
Result<std::string> readAll(File& file, const std::string& path, size_t limit) {
  std::string out;
  char chunk[kChunk];
  while (true) {
    auto n = file.Read(chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    // Checked before the append and against the bytes that arrive, so a file growing meanwhile is
    // bounded too: with a limit of 10, 10 bytes are returned whole and 11 fail rather than being
    // cut short.
    if (out.size() + *n > limit) {
      return base::Fail(BaseName(path) + ": больше " + std::to_string(limit) + " байт", base::errc::kTooLarge);
    }
    out.append(chunk, *n);
  }
}
}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  auto file = File::Open(path, {.access = Access::kRead});
  if (!file) return base::Fail(file.error());
  return readAll(*file, path, limit);
}

Result<std::string> ReadPlainFile(const std::string& path, size_t limit) {
  auto file = File::Open(path, {.access = Access::kRead, .noFollow = true});
  if (!file) return base::Fail(file.error());
  // Asked of the open file, not the path, so what is checked is what readAll then reads, even if
  // the path is replaced in between.
  auto info = file->Stat();
  if (!info) return base::Fail(info.error());
  if (info->isLink || info->isDir) return base::Fail(BaseName(path) + ": не обычный файл", base::errc::kInvalid);
  return readAll(*file, path, limit);
}

namespace {
Status writeWith(const std::string& path, std::string_view data, const OpenOptions& options) {
  auto file = File::Open(path, options);
  if (!file) return base::Fail(file.error());
  if (auto st = file->Write(data); !st) return st;
  return file->Close();
}
}  // namespace

Status WriteFile(const std::string& path, std::string_view data) {
  return writeWith(path, data,
                   {.access = Access::kWrite, .disposition = Disposition::kCreateAlways, .share = kShareRead});
}

Status AppendFile(const std::string& path, std::string_view data) {
  // Sharing everything lets several appenders hold the file at once, which the read-only sharing
  // in WriteFile refuses.
  return writeWith(
      path, data,
      {.access = Access::kWrite, .disposition = Disposition::kOpenAlways, .share = kShareAll, .append = true});
}

// Delete sharing lets the file be renamed by path while still open, so one from CreateTemp can
// take its final name before it is closed.
Result<File> CreateNew(const std::string& path, uint32_t mode) {
  return File::Open(path, {.access = Access::kWrite,
                           .disposition = Disposition::kCreateNew,
                           .share = kShareRead | kShareDelete,
                           .mode = mode});
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  // The exclusive create itself claims the name: a taken one just draws another, while any other
  // error returns at once, since a new name would not cure it.
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 12; ++i) name += kHex[random() % 16];
    name += suffix;
    auto path = Join(dir, name);
    auto file = CreateNew(path);
    if (file) return TempFile{path, std::move(*file)};
    if (!file.error().Is(base::errc::kExists)) return base::Fail(file.error());
  }
  return base::Fail("временный файл в " + dir + ": все имена заняты", base::errc::kExists);
}

// A link whose target is missing still counts as existing; an Lstat error of any kind gives false.
bool Exists(const std::string& path) { return Lstat(path).has_value(); }

// Climbs until an ancestor exists, then creates on the way back: with only a present, a/b/c makes
// a/b, then a/b/c. Stat follows links, so a link to a folder serves as one.
Status CreateDirs(const std::string& path) {
  auto info = Stat(path);
  if (info) {
    if (info->isDir) return base::Ok();
    return base::Fail(base::SystemError(BaseName(path), base::win::kAlreadyExists));
  }
  auto parent = DirName(path);
  // Ends the recursion: a bare name has an empty parent, and a root is its own parent.
  if (!parent.empty() && parent != path) {
    if (auto st = CreateDirs(parent); !st) return st;
  }
  auto st = CreateDir(path);
  if (!st && st.error().Is(base::errc::kExists)) {
    auto again = Stat(path);  // created by someone else meanwhile
    if (again && again->isDir) return base::Ok();
  }
  return st;
}

Status RemoveAll(const std::string& path) {
  auto info = Lstat(path);
  if (!info) return info.error().Is(base::errc::kNotFound) ? base::Ok() : base::Status(base::Fail(info.error()));
  if (!info->isDir) return RemoveFile(path);
  // A link to a folder is removed as itself; only a real folder is entered.
  if (!info->isLink) {
    auto entries = List(path);
    if (!entries) return base::Fail(entries.error());
    for (const auto& e : *entries) {
      // Contents go first because RemoveDir needs an empty folder; the first failure stops the
      // walk, with earlier entries already gone.
      if (auto st = RemoveAll(Join(path, e.name)); !st) return st;
    }
  }
  return RemoveDir(path);
}

Status CopyTree(const std::string& from, const std::string& to) {
  auto info = Lstat(from);
  if (!info) return base::Fail(info.error());
  if (info->isLink) return base::Ok();
  if (!info->isDir) return Copy(from, to, true);
  // An existing target folder is merged into: files of the same name are overwritten, other
  // content stays.
  if (auto st = CreateDir(to); !st && !st.error().Is(base::errc::kExists)) return st;
  auto entries = List(from);
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries) {
    if (auto st = CopyTree(Join(from, e.name), Join(to, e.name)); !st) return st;
  }
  return base::Ok();
}

// Leading separators of b are dropped, so "a/" and "/b" give "a/b"; with an empty a, b comes back
// unchanged.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (!IsSeparator(out.back())) out += Separator();
  size_t skip = 0;
  while (skip < b.size() && IsSeparator(b[skip])) ++skip;
  out.append(b.substr(skip));
  return out;
}

namespace {
// The end of the path without trailing separators, keeping a lone root separator.
size_t trimmedEnd(std::string_view path) {
  size_t end = path.size();
  while (end > 1 && IsSeparator(path[end - 1])) --end;
  return end;
}
}  // namespace

// For "a/b/" the end is trimmed to 3 and start moves back to 2, giving "b"; a lone root gives an
// empty string.
std::string BaseName(std::string_view path) {
  size_t end = trimmedEnd(path);
  size_t start = end;
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  return std::string(path.substr(start, end - start));
}

std::string DirName(std::string_view path) {
  size_t end = trimmedEnd(path);
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  if (end == 0) return {};
  size_t cut = end;
  while (cut > 0 && IsSeparator(path[cut - 1])) --cut;
  // A root stays whole: "/x" gives "/", "C:\x" gives "C:\".
  if (cut == 0) return std::string(path.substr(0, 1));
  // For "C:\x" cut has fallen to 2, after the colon; taking 3 characters keeps the separator, as
  // "C:" alone means the drive's current folder.
  if (cut == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, cut));
}

}  // namespace files
