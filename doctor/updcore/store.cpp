// The update store's folder, state file, saved manifest and downloaded files.
#include "doctor/updcore/store.hpp"

#include <array>
#include <thread>

#include "base/crypto/hash.hpp"
#include "base/syserr.hpp"
#include "base/text/encoding.hpp"
#include "base/text/time.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/trust/trust.hpp"
#include "doctor/updcore/util.hpp"
#include "net/http/client.hpp"
#include "os/files/acl.hpp"

namespace doctor::updcore {
namespace {

using namespace std::chrono_literals;

constexpr int kOwnRounds = 3;
// Five attempts with a pause between them block the calling thread for at most 4 * 30 = 120 ms,
// besides the renames themselves.
constexpr int kRenameAttempts = 5;
constexpr auto kRenamePause = 30ms;
constexpr auto kTmpAge = 1h;
constexpr auto kFailBlock = 24h;
constexpr int kFailForGood = 3;
// TmpName and CleanTmp share this prefix; a temporary file named otherwise would not be cleaned
// up.
constexpr std::string_view kTmpPrefix = ".up-";

// The saved manifest file: the fetched bytes and their signature, each in Base64.
struct savedFile {
  // The fetched bytes are kept rather than the parsed values, because the signature covers those
  // exact bytes and would not match a newly encoded JSON.
  std::string manifest;
  std::string sig;

  static constexpr auto kJson =
      json::Record(json::Member("manifest", &savedFile::manifest), json::Member("sig", &savedFile::sig));
};

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string randomHex(size_t bytes) {
  // The buffer holds 8 bytes, so the argument must not exceed that. The callers ask for 3 and 8,
  // which give 6 and 16 hex digits.
  std::array<uint8_t, 8> b{};
  static_cast<void>(crypto::RandomBytes(std::span(b.data(), bytes)));
  return text::Hex(std::span<const uint8_t>(b.data(), bytes));
}

// The failures of one write in their order, as one error.
base::Error joined(const std::vector<base::Error>& errors) {
  // The list must hold at least one error. A single one is returned unchanged; several are joined
  // into one text that carries the kind of the first.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const base::Error& e : errors) text += (text.empty() ? "" : "; ") + e.Message();
  return base::Error(text, errors.front().Kind());
}

// An open failure of the file itself that the file system reports for the path: worth another try later.
bool transient(const base::Error& e) { return e.Is(base::errc::kAccessDenied) || e.Is(base::errc::kBusy); }

// The trusted-file checks of a stored download without reading it whole: it is hashed in pieces afterwards.
base::Result<files::File> openChecked(const std::string& path, uint64_t limit) {
  // The checks below question this open handle and not the path, so they describe the same file
  // that digestOf reads afterwards, even if the name is given to another file in between.
  auto f = files::File::Open(
      path, {.access = files::Access::kRead, .share = files::kShareRead, .noFollow = true, .directory = true});
  if (!f) return base::Fail(f.error().Wrap("open " + path));
  auto info = f->Stat();
  if (!info) return base::Fail(info.error().Wrap("open " + path));
  if (info->isDir || info->isLink) return base::Fail("копия — не обычный файл");
  // A second hard link would let the same content be reached, and changed, under a name outside
  // this folder.
  if (info->links > 1) return base::Fail("у копии есть другие имена (жёсткая ссылка)");
  if (info->size > limit) return base::Fail("копия слишком большая");
  auto sd = files::SecurityOf(*f);
  if (!sd) return base::Wrap("права копии", sd.error());
  if (auto st = trust::trustedDescriptor(*sd); !st) return base::Wrap("копия не прошла проверку прав", st.error());
  return f;
}

struct Digest {
  uint64_t size = 0;
  std::string sha256;
};

// Size and SHA-256 of the open file, read in pieces, never past limit + 1 bytes.
base::Result<Digest> digestOf(files::File& f, uint64_t limit) {
  crypto::Sha256Stream h;
  std::array<char, 65536> buffer;
  Digest d;
  while (d.size <= limit) {
    // Asks for at most one byte past the limit. With a limit of 10 and a file of 25 bytes it reads
    // 11 and stops: d.size = 11 shows the excess, and the hash covers only those 11 bytes.
    auto n = f.Read({buffer.data(), size_t(std::min<uint64_t>(buffer.size(), limit + 1 - d.size))});
    if (!n) return base::Wrap("чтение копии", n.error());
    if (*n == 0) break;
    h.Update({reinterpret_cast<const uint8_t*>(buffer.data()), *n});
    d.size += *n;
  }
  d.sha256 = text::Hex(h.Finish());
  return d;
}

}  // namespace

// Retries after any failure, whatever its kind, and returns the last one. Another process may hold
// the target for a moment, which makes a rename fail on Windows.
base::Status RenameRetry(const std::string& from, const std::string& to) {
  base::Status last;
  for (int i = 0; i < kRenameAttempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(kRenamePause);
    last = files::Rename(from, to);
    if (last) return last;
  }
  return last;
}

// Tells whether a key is blocked. The third failure blocks it for good; before that the block
// lasts 24 hours from the last failure. A failure at second 1000 blocks up to second 87399, and
// 87400 is free again.
bool FileState::FailedNow(const std::string& key, base::WallTime now) const {
  auto it = failed.find(key);
  if (it == failed.end()) return false;
  if (it->second.count >= kFailForGood) return true;
  return now - base::WallTime(std::chrono::seconds(it->second.at)) < kFailBlock;
}

void StoreFiles::warn(std::string_view message, std::initializer_list<base::Field> fields) {
  if (!Log) return;
  std::vector<base::Field> list(fields);
  Log->Write(base::Level::Warn, message, list);
}

void StoreFiles::raiseSeen(int64_t seq) {
  int64_t cur = seen_.load();
  // A failed exchange loads the current value into cur, and the condition is tested again. With 5
  // stored, a raise to 7 that meets another thread's 9 sees 7 > 9 fail and leaves 9, so the number
  // only grows.
  while (seq > cur && !seen_.compare_exchange_weak(cur, seq)) {
  }
}

// ---- Folders --------------------------------------------------------------------------------------------------

base::Status StoreFiles::Ensure() {
  // For a Dir of a/b/c, folder a is created plainly, while b and c must pass EnsureOwn. The parent
  // goes first, because whoever controls it could replace the folder inside.
  std::string parent = files::DirName(Dir);
  if (auto made = files::CreateDirs(files::DirName(parent)); !made) return made;
  if (auto own = EnsureOwn(parent); !own) return own;
  if (auto own = EnsureOwn(Dir); !own) return own;
  return Check();
}

base::Status StoreFiles::Check() {
  if (auto parent = trust::checkDir(files::DirName(Dir)); !parent) {
    return base::Wrap("родительская папка", parent.error());
  }
  return trust::checkDir(Dir);
}

base::Status StoreFiles::EnsureOwn(const std::string& dir) {
  std::string name = files::BaseName(dir);
  // Success is returned only from checkDir: a folder made in one round is accepted by the check at
  // the start of the next. If something keeps replacing it, the rounds run out and the error below
  // is returned.
  for (int round = 0; round < kOwnRounds; ++round) {
    auto checked = trust::checkDir(dir);
    if (checked) return checked;
    // This kind of failure goes back to the caller as it is, and the folder is not moved aside.
    if (checked.error().Is(trust::kLinkInside)) return checked;
    // Lstat looks at the name itself, so a link is found and moved even when its target is
    // missing. The folder is renamed and not deleted, which keeps its content; the time and random
    // digits keep the new names apart.
    if (files::Lstat(dir)) {
      std::string aside = dir + ".bad-" + text::FormatBasicUtc(Now()) + "-" + randomHex(3);
      if (auto moved = files::Rename(dir, aside); !moved) {
        return base::Wrap("на месте папки " + name + " чужая папка или ссылка, отложить не удалось", moved.error());
      }
      warn("чужая папка отложена в сторону", {{"name", files::BaseName(aside)}});
    }
    if (auto made = trust::mkdirPrivate(dir); !made) return made;
  }
  return base::Fail("папку " + name + " не удалось создать своей: её подменяют");
}

// ---- Writing --------------------------------------------------------------------------------------------------

std::string StoreFiles::TmpName() { return files::Join(Dir, std::string(kTmpPrefix) + randomHex(8) + ".tmp"); }

// Writes a temporary file in the same folder and renames it over the target, so a reader finds the
// old content or the new, not a part. If any step fails, the temporary file is removed and the old
// file stays.
base::Status StoreFiles::WriteAtomic(std::string_view name, std::string_view data) {
  std::string tmp = TmpName();
  auto f = trust::createPrivate(tmp);
  if (!f) return base::Fail(f.error());
  std::vector<base::Error> failures;
  if (auto w = f->Write(data); !w) failures.push_back(w.error());
  // Sync and Close run even after a failed write, so the handle is released before the file is
  // removed and each failure gets into the message. Sync also comes before the rename, so that the
  // new name does not appear ahead of its data.
  if (auto s = f->Sync(); !s) failures.push_back(s.error());
  if (auto c = f->Close(); !c) failures.push_back(c.error());
  if (failures.empty()) {
    auto renamed = RenameRetry(tmp, files::Join(Dir, name));
    if (renamed) return renamed;
    failures.push_back(renamed.error());
  }
  static_cast<void>(files::RemoveFile(tmp));
  return base::Fail(joined(failures));
}

void StoreFiles::CleanTmp() {
  auto entries = files::List(Dir);
  if (!entries) return;
  auto now = Now();
  for (const files::Entry& e : *entries) {
    if (!e.name.starts_with(kTmpPrefix)) continue;
    // Younger files may belong to a write still in progress, perhaps in another process, so only
    // those older than an hour go.
    if (now - e.info.modified > kTmpAge) static_cast<void>(files::RemoveFile(files::Join(Dir, e.name)));
  }
}

// ---- State ----------------------------------------------------------------------------------------------------

StoreFiles::Read StoreFiles::ReadState() {
  // There are three outcomes: a missing file is an empty state without error, a passing access
  // failure is an error, and any other failure goes to repairState. Callers that write must stop
  // on the error, or they would replace a good file with an empty state.
  auto opened = trust::openTrusted(files::Join(Dir, kStateFile), kStateLimit);
  if (!opened) {
    const base::Error& e = opened.error();
    if (e.Is(base::errc::kNotFound)) return {FileState{.seq = Seen()}, base::Ok()};
    if (transient(e)) return {FileState{.seq = Seen()}, base::Fail(e)};
    return repairState(e);
  }
  auto state = json::Decode<FileState>(opened->contents);
  if (!state) return repairState(base::Error("файл состояния не разобран"));
  // The number from disk is merged into the one kept in memory, and the larger is returned, so an
  // older file put back does not lower it while the process runs.
  raiseSeen(state->seq);
  state->seq = Seen();
  return {std::move(*state), base::Ok()};
}

StoreFiles::Read StoreFiles::repairState(const base::Error& failure) {
  int64_t candidate = 0;
  if (auto saved = loadSaved(parseSeq_)) {
    // Comes from a manifest whose signature has just verified again in loadSaved. If there is none
    // or it fails its check, the candidate stays 0 and the number in memory decides.
    candidate = saved->seq;
  } else if (transient(saved.error())) {
    // The saved manifest may be readable later, so no repair is made yet; going on now could lose
    // its number.
    return {FileState{.seq = Seen()}, base::Fail(saved.error())};
  }
  warn("файл состояния обновлений " + What + " не прочитан, номер взят из сохранённого манифеста",
       {{"err", mask::MaskLog(failure.Message())}});
  raiseSeen(candidate);
  // Only the number is recovered: the records of failures and downloads start empty. Nothing is
  // written here; the file is replaced at the next SaveState.
  return {FileState{.seq = Seen()}, base::Ok()};
}

FileState StoreFiles::State() {
  // An unreadable state looks like an empty one to the caller, which suits reading only. The
  // methods that write use ReadState to see the error.
  auto read = ReadState();
  if (!read.error) return FileState{.seq = Seen()};
  return std::move(read.state);
}

base::Status StoreFiles::SaveState(FileState state) {
  // Raised first and then read back, so an outdated copy cannot lower the stored number: with 9
  // seen and 7 in the state, 9 is written.
  raiseSeen(state.seq);
  state.seq = Seen();
  return WriteAtomic(kStateFile, json::Encode(state));
}

void StoreFiles::MarkFailed(const std::string& key, const std::string& reason) {
  auto read = ReadState();
  // Saving now would wipe the records that could not be read, so this failure goes unrecorded.
  if (!read.error) return;
  FailRec& rec = read.state.failed[key];
  rec.at = unixSeconds(Now());
  // The count is not reset here, so failures add up over any length of time until FailedNow blocks
  // the key for good.
  rec.count++;
  rec.reason = reason;
  static_cast<void>(SaveState(std::move(read.state)));
}

void StoreFiles::ClearDownload(const FileRef& ref) {
  auto read = ReadState();
  // Without a record for this file there is nothing to change, and the write is skipped.
  if (!read.error || read.state.downloads.erase(ref.DownloadKey()) == 0) return;
  static_cast<void>(SaveState(std::move(read.state)));
}

void StoreFiles::MarkDownload(const FileRef& ref, const std::vector<FileRef>& wanted, const std::string& reason) {
  auto read = ReadState();
  if (!read.error) return;
  // Only records of files still wanted are carried over, so the list does not grow with versions
  // that are gone. A ref outside wanted starts again from an empty record.
  std::map<std::string, DownloadRec> kept;
  for (const FileRef& w : wanted) {
    if (auto it = read.state.downloads.find(w.DownloadKey()); it != read.state.downloads.end()) kept.insert(*it);
  }
  DownloadRec rec = kept[ref.DownloadKey()];
  if (DownloadBase > base::Duration::zero()) {
    base::Duration d = DownloadBase;
    // Doubles once for each earlier failure and stops at the maximum, so a large count cannot
    // overflow. From 10 s with a maximum of 60 s and 5 failures it goes 20, 40, 80, and is then
    // cut to 60.
    for (int i = 0; i < rec.count && d < DownloadMax; ++i) d *= 2;
    d = std::min(d, DownloadMax);
    auto quarter = std::chrono::duration_cast<std::chrono::seconds>(d / 4).count();
    // The random part, drawn from a quarter of the delay, spreads out the retries of many
    // installations. It is added after the cut, so the wait can run past DownloadMax.
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(d).count() + randomUpTo(quarter);
    rec.until = unixSeconds(Now()) + wait;
  }
  rec.count++;
  rec.reason = reason;
  kept[ref.DownloadKey()] = rec;
  read.state.downloads = std::move(kept);
  static_cast<void>(SaveState(std::move(read.state)));
}

// ---- The saved manifest ---------------------------------------------------------------------------------------

base::Result<StoreFiles::Saved> StoreFiles::loadSaved(
    const std::function<base::Result<int64_t>(std::string_view)>& parseSeq) {
  auto opened = trust::openTrusted(files::Join(Dir, kManifestFile), kSavedManifestLimit);
  // The error is passed on unchanged, because repairState looks at its kind to tell a passing
  // failure from a lost file.
  if (!opened) return base::Fail(opened.error());
  auto file = json::Decode<savedFile>(opened->contents);
  if (!file) return base::Fail("сохранённый манифест не разобран");
  auto raw = text::ParseBase64(file->manifest);
  auto sig = text::ParseBase64(file->sig);
  if (!raw || !sig) return base::Fail("сохранённый манифест не разобран");
  Saved out{std::string(raw->begin(), raw->end()), std::string(sig->begin(), sig->end())};
  // The signature is checked again at each load, before the bytes reach parseSeq, so a file
  // changed on disk yields no number.
  if (auto verified = VerifySignature(Keys, out.raw, out.sig); !verified) return base::Fail(verified.error());
  auto seq = parseSeq(out.raw);
  if (!seq) return base::Fail(seq.error());
  out.seq = *seq;
  return out;
}

base::Status StoreFiles::saveManifest(std::string_view raw, std::string_view sig, int64_t seq) {
  // Read before anything is written, so that an unreadable state stops the save while both files
  // are still untouched.
  auto read = ReadState();
  if (!read.error) return read.error;
  savedFile file{text::Base64(raw), text::Base64(sig)};
  // The manifest goes first: if this write fails, the number has not been raised for a manifest
  // that was not stored.
  if (auto written = WriteAtomic(kManifestFile, json::Encode(file)); !written) return written;
  read.state.seq = std::max(read.state.seq, seq);
  return SaveState(std::move(read.state));
}

// ---- Downloaded files -----------------------------------------------------------------------------------------

base::Status StoreFiles::Install(const FileRef& ref, const Reader& read) {
  std::string tmp = TmpName();
  auto f = trust::createPrivate(tmp);
  if (!f) return base::Fail(f.error());

  crypto::Sha256Stream h;
  std::array<char, 65536> buffer;
  uint64_t got = 0;
  std::optional<base::Error> streamFailure;
  std::vector<base::Error> fileFailures;
  // One byte more than promised, so that a longer stream shows up. For a size of 100 up to 101
  // bytes are read, and 101 then fails the size check without the rest being fetched.
  uint64_t limit = uint64_t(std::max<int64_t>(ref.Size, 0)) + 1;
  while (got < limit) {
    auto n = read({buffer.data(), size_t(std::min<uint64_t>(buffer.size(), limit - got))});
    if (!n) {
      // An ordinary end of the body is no failure here; if it came too early, the size check below
      // reports it.
      if (!http::BodyEnded(n.error())) streamFailure = n.error();
      break;
    }
    if (*n == 0) break;
    std::string_view piece(buffer.data(), *n);
    if (auto w = f->Write(piece); !w) {
      fileFailures.push_back(w.error());
      break;
    }
    h.Update(crypto::AsBytes(piece));
    got += *n;
  }
  if (auto s = f->Sync(); !s) fileFailures.push_back(s.error());
  if (auto c = f->Close(); !c) fileFailures.push_back(c.error());

  auto fail = [&](base::Error e) {
    static_cast<void>(files::RemoveFile(tmp));
    return base::Fail(std::move(e));
  };
  // The order picks the message: a broken connection also leaves a wrong size and hash, so it is
  // reported before them. The separate kinds let a caller tell a network fault from wrong content.
  if (streamFailure) return fail(streamFailure->Wrap("связь оборвалась во время скачивания", kStreamBroke));
  if (!fileFailures.empty()) return fail(joined(fileFailures));
  if (got != uint64_t(ref.Size)) return fail(base::Error("размер файла не совпал с манифестом", kSizeMismatch));
  if (text::Hex(h.Finish()) != ref.Sha256) {
    return fail(base::Error("sha256 файла не совпал с манифестом", kHashMismatch));
  }
  if (auto renamed = RenameRetry(tmp, files::Join(Dir, ref.Path)); !renamed) return fail(renamed.error());
  // Reads the file back under its final name through the same checks a later use goes through; a
  // file that does not match is removed by Verified.
  if (!OnDisk(ref)) return base::Fail("файл версии не прошёл проверку после записи");
  return base::Ok();
}

// Returns the checked file still open, and the caller must close it. A file that is present but
// fails is deleted, so the next attempt starts without it.
base::Result<files::File> StoreFiles::Verified(const FileRef& ref) {
  std::string path = files::Join(Dir, ref.Path);
  auto f = openChecked(path, uint64_t(kMaxFileSize));
  if (!f) {
    if (!f.error().Is(base::errc::kNotFound)) static_cast<void>(files::RemoveFile(path));
    return base::Fail(f.error());
  }
  auto d = digestOf(*f, uint64_t(kMaxFileSize));
  // Both must match: a file past the limit is hashed only in part, and its size already rules it
  // out.
  if (d && d->size == uint64_t(ref.Size) && d->sha256 == ref.Sha256) {
    // Held open, shared for reading only, so that what was checked cannot be replaced while the caller uses it.
    return f;
  }
  static_cast<void>(f->Close());
  static_cast<void>(files::RemoveFile(path));
  if (!d) return base::Fail(d.error());
  return base::Fail("файл версии не совпал с манифестом");
}

// For callers that need only the answer. It hashes the whole file each time, and false can mean
// that a bad copy has just been deleted.
bool StoreFiles::OnDisk(const FileRef& ref) {
  auto f = Verified(ref);
  if (!f) return false;
  static_cast<void>(f->Close());
  return true;
}

}  // namespace doctor::updcore
