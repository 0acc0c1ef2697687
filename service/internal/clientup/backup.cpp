// The install folder's backup and its restore.
#include "service/internal/clientup/backup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/crypto/bytes.hpp"
#include "base/crypto/hash.hpp"
#include "base/json/record.hpp"
#include "base/text/encoding.hpp"
#include "doctor/trust/trust.hpp"
#include "doctor/updcore/store.hpp"
#include "os/files/files.hpp"

namespace clientup {
namespace {

// Copies an install folder into a private backup with a hashed list, and puts the folder back from
// it. Backup walks the folder, streams each file through a hash into the copy, and writes the list
// last; restore starts from that list, rewrites files whose hash differs, then deletes files the
// list does not name. The list is therefore the authority on what the folder should contain, and
// restore needs a finished backup.
constexpr size_t kChunk = 64 * 1024;

// Folds ASCII letters only, independent of locale; other bytes, including those of UTF-8
// sequences, pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Windows treats device names as devices even with an extension, so only the part before the first
// dot counts, less trailing spaces. "COM1.txt" gives "com1" and is reserved; "com10" has five
// characters and is not.
bool reservedName(std::string_view part) {
  std::string stem = lower(part.substr(0, part.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  static const std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9') {
    return true;
  }
  return stem == "conin$" || stem == "conout$";
}

// Appends file paths relative to root, depth first and sorted by name within each directory. On
// failure, out keeps whatever was collected before the error.
base::Status walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  std::string dir = rel.empty() ? root : files::Join(root, rel);
  auto entries = files::List(dir);
  if (!entries) return base::Fail(entries.error());
  std::sort(entries->begin(), entries->end(),
            [](const files::Entry& a, const files::Entry& b) { return a.name < b.name; });
  for (const files::Entry& e : *entries) {
    // Links are neither listed nor entered, so the walk cannot leave the folder or loop through
    // them.
    if (e.info.isLink) continue;
    std::string path = rel.empty() ? e.name : files::Join(rel, e.name);
    if (e.info.isDir) {
      if (auto st = walk(root, path, out); !st) return st;
      continue;
    }
    out.push_back(std::move(path));
  }
  return base::Ok();
}

// Feeds the whole of an open file to the sink and the hash; the number of bytes.
base::Result<int64_t> pump(files::File& from, crypto::Sha256Stream& hash,
                           const std::function<base::Status(std::string_view)>& sink) {
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return total;
    std::string_view piece(buf.data(), *n);
    hash.Update(crypto::AsBytes(piece));
    // An empty sink means the caller wants only the hash, as fileSum does.
    if (sink) {
      if (auto st = sink(piece); !st) return base::Fail(st.error());
    }
    total += static_cast<int64_t>(*n);
  }
}

std::string hexOf(const crypto::Sha256Digest& d) { return text::Hex(d); }

// Gives eight hex characters for a temporary name. If the random source fails, the low 32 bits of
// the steady clock stand in, so a name is still produced.
std::string randomHex4() {
  std::array<uint8_t, 4> b{};
  if (!crypto::RandomBytes(b)) {
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
  }
  return text::Hex(b);
}

// Writes the content as a new file (created exclusively) and makes it durable.
base::Status writeNew(const std::string& path, std::string_view content, uint32_t mode) {
  // Exclusive creation makes this fail when the path already exists, so callers remove leftovers
  // first. A mode of 0 becomes 0755.
  auto f = files::File::Open(path, {.access = files::Access::kWrite,
                                    .disposition = files::Disposition::kCreateNew,
                                    .share = files::kShareNone,
                                    .noFollow = true,
                                    .mode = mode == 0 ? 0755 : mode});
  if (!f) return base::Fail(f.error());
  // Sync and Close run even after a failed write, so the handle is closed explicitly and every
  // error is reported together.
  std::vector<base::Error> failures;
  if (auto w = f->Write(content); !w) failures.push_back(w.error());
  if (auto s = f->Sync(); !s) failures.push_back(s.error());
  if (auto c = f->Close(); !c) failures.push_back(c.error());
  if (!failures.empty()) return base::Fail(joinErrors(failures));
  return base::Ok();
}

}  // namespace

// Needs at least one error, because it reads the first. A single error is returned untouched;
// several are joined with "; " and take the kind of the first.
base::Error joinErrors(const std::vector<base::Error>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const base::Error& e : errors) text += (text.empty() ? "" : "; ") + e.Message();
  return base::Error(text, errors.front().Kind());
}

std::string nativeSeparators(std::string_view rel) {
  std::string out(rel);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = files::Separator();
  }
  return out;
}

// Accepts only relative paths that stay below their base: no leading separator, colon, NUL, empty
// part, dot part or device name. Restore applies this to listed paths before joining them to the
// install folder.
bool isLocalPath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return false;
  if (rel.find(':') != std::string_view::npos || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // The bound includes rel.size() so that a trailing separator is caught: for "a/" the second pass
  // starts at 2, finds an empty part and returns false. For "a/b" start ends at 4 and the loop
  // stops.
  while (start <= rel.size()) {
    size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || reservedName(part)) return false;
    start = end + 1;
  }
  return true;
}

base::Result<std::vector<std::string>> installFiles(const std::string& dir, std::vector<std::string>* partial) {
  std::vector<std::string> out;
  auto st = walk(dir, "", out);
  // Filled before the status check, so a caller can still use the files found when the walk fails
  // partway.
  if (partial) *partial = out;
  if (!st) return base::Fail(st.error());
  return out;
}

// Returns an empty string when the file cannot be opened or read; restoreFiles then sees a
// mismatch with a recorded digest and restores the file.
std::string fileSum(const std::string& path) {
  auto f = files::File::Open(path, {.access = files::Access::kRead, .share = files::kShareRead, .noFollow = true});
  if (!f) return {};
  crypto::Sha256Stream hash;
  if (!pump(*f, hash, nullptr)) return {};
  return hexOf(hash.Finish());
}

base::Result<BackupEntry> copyToBackup(const std::string& path, const std::string& jobBackupDir,
                                       const std::string& rel) {
  auto from = files::File::Open(path, {.access = files::Access::kRead, .share = files::kShareRead, .noFollow = true});
  if (!from) return base::Fail(from.error());
  if (auto info = from->Stat(); !info) return base::Fail(info.error());

  std::string dest = files::Join(jobBackupDir, "files");
  if (auto st = doctor::trust::mkdirPrivate(dest); !st) return base::Fail(st.error());
  std::string native = nativeSeparators(rel);
  // Creates each parent in turn, outermost first: for "a/b/c.dll" it makes "a", then "a/b", and
  // leaves the file name alone.
  for (size_t at = native.find(files::Separator()); at != std::string::npos;
       at = native.find(files::Separator(), at + 1)) {
    if (auto st = doctor::trust::mkdirPrivate(files::Join(dest, native.substr(0, at))); !st) {
      return base::Fail(st.error());
    }
  }

  auto to = doctor::trust::createPrivate(files::Join(dest, native));
  if (!to) return base::Fail(to.error());
  crypto::Sha256Stream hash;
  std::vector<base::Error> failures;
  // The hash covers the same bytes that are written, in a single read, so the recorded sum
  // describes the copy even if the source changes later.
  auto size = pump(*from, hash, [&](std::string_view piece) { return to->Write(piece); });
  if (!size) failures.push_back(size.error());
  if (auto s = to->Sync(); !s) failures.push_back(s.error());
  if (auto c = to->Close(); !c) failures.push_back(c.error());
  if (!failures.empty()) return base::Fail(joinErrors(failures));

  std::string slashed = rel;
  // The list stores forward slashes; restoreFiles converts them back to the platform's separator.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return BackupEntry{.rel = slashed, .sha256 = hexOf(hash.Finish()), .size = *size, .mode = fileMode(path)};
}

base::Status backupFiles(const std::string& installDir, const std::string& jobBackupDir,
                         const std::string& backupRoot) {
  // The root is created and checked before anything below it is deleted or written. The job folder
  // is then emptied, so files from an earlier attempt cannot mix with this backup.
  if (auto st = doctor::trust::mkdirPrivate(backupRoot); !st) return st;
  if (auto st = doctor::trust::checkDir(backupRoot); !st) return st;
  if (auto st = files::RemoveAll(jobBackupDir); !st) return st;
  if (auto st = doctor::trust::mkdirPrivate(jobBackupDir); !st) return st;
  if (auto st = doctor::trust::checkDir(jobBackupDir); !st) return st;

  auto list = installFiles(installDir);
  if (!list) return base::Fail(list.error());
  if (list->size() > kMaxBackupFiles) return base::Fail("в папке установки слишком много файлов");
  if (list->empty()) return base::Fail("папка установки пуста");

  std::vector<BackupEntry> entries;
  int64_t total = 0;
  for (const std::string& rel : *list) {
    auto entry = copyToBackup(files::Join(installDir, rel), jobBackupDir, rel);
    if (!entry) return base::Wrap(files::BaseName(rel), entry.error());
    total += entry->size;
    entries.push_back(std::move(*entry));
    // Checked after each copy, so the total can pass the limit by the last file before the backup
    // is refused.
    if (total > kMaxBackupBytes) return base::Fail("папка установки слишком большая");
  }

  // Written only after every copy succeeded: an interrupted backup has no list, and readBackupList
  // fails on it.
  auto f = doctor::trust::createPrivate(files::Join(jobBackupDir, kBackupList));
  if (!f) return base::Fail(f.error());
  std::vector<base::Error> failures;
  if (auto w = f->Write(json::Encode(entries)); !w) failures.push_back(w.error());
  if (auto s = f->Sync(); !s) failures.push_back(s.error());
  if (auto c = f->Close(); !c) failures.push_back(c.error());
  if (!failures.empty()) return base::Fail(joinErrors(failures));
  return base::Ok();
}

base::Result<std::vector<BackupEntry>> readBackupList(const std::string& jobBackupDir) {
  auto t = doctor::trust::openTrusted(files::Join(jobBackupDir, kBackupList), kBackupListLimit);
  if (!t) return base::Fail(t.error());
  static_cast<void>(t->file.Close());
  auto list = json::Decode<std::vector<BackupEntry>>(t->contents);
  if (!list) return base::Fail("список копии не разобран");
  // An empty list is refused because restoreFiles would otherwise treat every installed file as
  // unlisted and delete it.
  if (list->empty()) return base::Fail("список копии пуст");
  return std::move(*list);
}

// Replaces one file by writing a new one beside the target and renaming it into place, so the
// target never holds half-written content.
base::Status restoreOne(const std::string& copy, const std::string& target, const BackupEntry& entry) {
  auto t = doctor::trust::openTrusted(copy, static_cast<size_t>(kMaxBackupBytes));
  if (!t) return base::Fail(t.error());
  static_cast<void>(t->file.Close());
  // The contents checked here are the ones in memory that get written below, so the copy is not
  // read again after the check.
  if (hexOf(crypto::Sha256(crypto::AsBytes(t->contents))) != entry.sha256) {
    return base::Fail("копия не совпала со списком");
  }
  if (auto st = files::CreateDirs(files::DirName(target)); !st) return st;

  std::string fresh = target + std::string(kNewSuffix);
  static_cast<void>(files::RemoveFile(fresh));
  if (auto written = writeNew(fresh, t->contents, entry.mode); !written) {
    static_cast<void>(files::RemoveFile(fresh));
    // The second attempt comes after deleting the target. A target that is already absent counts
    // as deleted; any other failure returns the first write's error.
    if (auto gone = files::RemoveFile(target); !gone && !gone.error().Is(base::errc::kNotFound)) return written;
    if (auto again = writeNew(fresh, t->contents, entry.mode); !again) {
      static_cast<void>(files::RemoveFile(fresh));
      return again;
    }
  }

  if (doctor::updcore::RenameRetry(fresh, target)) return base::Ok();
  // A running program cannot be replaced, but it can be moved aside.
  std::string old = target + std::string(kOldInfix) + randomHex4();
  if (auto aside = files::Rename(target, old); !aside) {
    static_cast<void>(files::RemoveFile(fresh));
    return aside;
  }
  if (auto placed = doctor::updcore::RenameRetry(fresh, target); !placed) {
    // Moves the original back under its name, so a failed placement does not leave the path empty
    // if this rename succeeds.
    static_cast<void>(files::Rename(old, target));
    static_cast<void>(files::RemoveFile(fresh));
    return placed;
  }
  // The result is ignored because a running program's file may refuse deletion. A leftover is not
  // in the list, so a later restoreFiles tries to remove it again.
  static_cast<void>(files::RemoveFile(old));
  return base::Ok();
}

base::Status restoreFiles(const std::string& installDir, const std::string& jobBackupDir, const std::string& leave) {
  auto list = readBackupList(jobBackupDir);
  if (!list) return base::Fail(list.error());

  std::vector<base::Error> failures;
  std::set<std::string> listed;
  for (const BackupEntry& e : *list) {
    if (!isLocalPath(e.rel)) return base::Fail("в списке копии неверный путь");
    std::string rel = nativeSeparators(e.rel);
    // Recorded before the skips below, so the left-out file, matching files and files that failed
    // to restore are all spared by the deletion pass. Lower case makes "App.exe" and "app.exe" the
    // same name.
    listed.insert(lower(rel));
    std::string target = files::Join(installDir, rel);
    if (!leave.empty() && lower(leave) == lower(target)) continue;
    if (fileSum(target) == e.sha256) continue;
    auto put = restoreOne(files::Join(files::Join(jobBackupDir, "files"), rel), target, e);
    // One failed file does not stop the rest; errors are gathered and returned at the end.
    if (!put) failures.push_back(put.error().Wrap(files::BaseName(rel)));
  }

  std::vector<std::string> found;
  // Cleanup uses the partial result, so unlisted files found before a walk error are still
  // removed. Failed deletions are not reported.
  if (auto all = installFiles(installDir, &found); !all) failures.push_back(all.error());
  for (const std::string& rel : found) {
    if (!listed.contains(lower(rel))) static_cast<void>(files::RemoveFile(files::Join(installDir, rel)));
  }
  if (!failures.empty()) return base::Fail(joinErrors(failures));
  return base::Ok();
}

}  // namespace clientup
