// The on-disk half of both updaters: one private folder holding the last accepted signed manifest, a small state
// file, the downloaded files and the temporary files they pass through.
//
// The folder and every file in it belong to the privileged service; every file is written whole or not at all; a
// download is kept only when its size and SHA-256 match the manifest and is checked again whenever it is used; and
// the manifest sequence number never goes down, even when the state file is lost, damaged or replaced, because the
// highest number seen lives in memory for the life of the program. The store holds no lock: each user runs its update
// attempts one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "doctor/updcore/manifest.hpp"
#include "os/files/files.hpp"

namespace doctor::updcore {

inline constexpr std::string_view kManifestFile = "update-manifest.json";
inline constexpr std::string_view kStateFile = "update-state.json";
inline constexpr size_t kSavedManifestLimit = 256 * 1024;
inline constexpr size_t kStateLimit = 1024 * 1024;

// A file to fetch or check.
struct FileRef {
  std::string Key;  // the client version, or the doctor build number in decimal
  std::string Sha256;
  int64_t Size = 0;
  std::string Path;  // a plain file name inside the store folder; both manifest checks guarantee it

  // A new build of the same version gets a fresh back-off record.
  std::string DownloadKey() const { return Key + ":" + Sha256; }
};

struct FailRec {
  int64_t at = 0;  // Unix seconds of the last failure
  int count = 0;
  std::string reason;

  static constexpr auto kJson = json::Record(json::Member("at", &FailRec::at), json::Member("count", &FailRec::count),
                                             json::Member("reason", &FailRec::reason));
};

struct DownloadRec {
  int64_t until = 0;  // Unix seconds before which the file is not fetched again
  int count = 0;
  std::string reason;  // the stage word of the last failure

  static constexpr auto kJson =
      json::Record(json::Member("until", &DownloadRec::until), json::Member("count", &DownloadRec::count),
                   json::Member("reason", &DownloadRec::reason));
};

// The state file.
struct FileState {
  int64_t seq = 0;
  int64_t lastOk = 0;  // Unix seconds of the last good check, set by the store's users
  std::map<std::string, FailRec> failed;
  std::map<std::string, DownloadRec> downloads;

  // Blocked: three failures or more for good, fewer for 24 h after the last one.
  bool FailedNow(const std::string& key, base::WallTime now) const;

  static constexpr auto kJson =
      json::Record(json::Member("seq", &FileState::seq), json::Optional("lastOk", &FileState::lastOk),
                   json::Optional("failed", &FileState::failed), json::Optional("downloads", &FileState::downloads));
};

// The bytes of a download as they arrive: at least one byte, or kEof at the end. An HTTP body cut short fails with
// kEof too, beside its body stage: that is a broken download, not an end (http::BodyEnded).
using Reader = std::function<base::Result<size_t>(std::span<char>)>;

// The error kinds of Install that the fetcher tells apart.
inline constexpr base::ErrorKind kStreamBroke{"download stream broke off"};
inline constexpr base::ErrorKind kSizeMismatch{"download size mismatch"};
inline constexpr base::ErrorKind kHashMismatch{"download sha256 mismatch"};

// Renames, retrying up to five times 30 ms apart (a reader may hold the target open); the last error.
base::Status RenameRetry(const std::string& from, const std::string& to);

// The manifest-independent half of a store.
class StoreFiles {
 public:
  std::string Dir;                                      // the store folder, absolute
  std::vector<PublicKey> Keys;                          // a saved manifest must verify under one of them
  std::function<base::WallTime()> Now;                  // failure records, back-off and clean-up
  std::shared_ptr<base::LogSink> Log;                   // the store's two warnings; none: no log lines
  std::string What;                                     // "клиента" or "«Zuzeroа»", for log messages
  base::Duration DownloadBase = std::chrono::hours(1);  // 0 or less: no back-off
  base::Duration DownloadMax = std::chrono::hours(24);

  StoreFiles() = default;
  StoreFiles(const StoreFiles&) = delete;
  StoreFiles& operator=(const StoreFiles&) = delete;

  // Makes the data directory and the store folder private, setting aside what is there in their place.
  base::Status Ensure();
  // Both folders pass the private-folder check; the users call it again right before they trust a file.
  base::Status Check();
  base::Status EnsureOwn(const std::string& dir);

  std::string TmpName();
  base::Status WriteAtomic(std::string_view name, std::string_view data);
  // Removes the store's temporary files older than 1 h.
  void CleanTmp();

  // The state, usable also beside an error: it then carries only the seen number, and the error (access denied,
  // a sharing violation) is a reason to try again later.
  struct Read {
    FileState state;
    base::Status error;
  };
  Read ReadState();
  // The state, or one holding only the seen number when it cannot be read.
  FileState State();
  base::Status SaveState(FileState state);

  void MarkFailed(const std::string& key, const std::string& reason);
  void ClearDownload(const FileRef& ref);
  void MarkDownload(const FileRef& ref, const std::vector<FileRef>& wanted, const std::string& reason);

  // Stores the stream as the file when its size and SHA-256 match.
  base::Status Install(const FileRef& ref, const Reader& read);
  // The stored file, opened and checked; a file that fails the check is removed. The caller keeps it open while
  // it uses the file.
  base::Result<files::File> Verified(const FileRef& ref);
  bool OnDisk(const FileRef& ref);

  int64_t Seen() const { return seen_.load(); }

 protected:
  struct Saved {
    std::string raw, sig;
    int64_t seq = 0;
  };
  // The saved manifest with its signature verified; parseSeq checks the bytes and gives their number.
  base::Result<Saved> loadSaved(const std::function<base::Result<int64_t>(std::string_view)>& parseSeq);
  base::Status saveManifest(std::string_view raw, std::string_view sig, int64_t seq);
  std::function<base::Result<int64_t>(std::string_view)> parseSeq_;

 private:
  void raiseSeen(int64_t seq);
  void warn(std::string_view message, std::initializer_list<base::Field> fields);
  Read repairState(const base::Error& failure);

  std::atomic<int64_t> seen_{0};
};

// A store of one manifest type (ClientManifest, or the doctor's manifest).
template <typename M>
class Store : public StoreFiles {
 public:
  std::function<base::Result<M>(std::string_view)> Parse;

  Store() {
    parseSeq_ = [this](std::string_view raw) -> base::Result<int64_t> {
      auto m = Parse(raw);
      if (!m) return base::Fail(m.error());
      return m->GetSeq();
    };
  }

  struct Loaded {
    M manifest;
    std::string raw;
  };

  base::Result<Loaded> LoadManifest() {
    auto saved = loadSaved(parseSeq_);
    if (!saved) return base::Fail(saved.error());
    auto m = Parse(saved->raw);
    if (!m) return base::Fail(m.error());
    return Loaded{std::move(*m), std::move(saved->raw)};
  }

  // The saved manifest, refused when it is older than the state's number.
  base::Result<M> Manifest() {
    auto loaded = LoadManifest();
    if (!loaded) return base::Fail(loaded.error());
    if (loaded->manifest.GetSeq() < State().seq) return base::Fail("сохранённый манифест старее уже виденного");
    return std::move(loaded->manifest);
  }

  base::Status SaveManifest(std::string_view raw, std::string_view sig, const M& m) {
    return saveManifest(raw, sig, m.GetSeq());
  }

  struct Seen {
    int64_t seq = 0;
    std::string raw;  // the saved bytes when the saved manifest carries seq; else empty
  };
  // The number a new check compares with, and the saved bytes of that number.
  Seen SeenManifest(int64_t seq) {
    auto saved = loadSaved(parseSeq_);
    if (!saved) return {seq, {}};
    if (saved->seq >= seq) return {saved->seq, std::move(saved->raw)};
    return {seq, {}};
  }
};

}  // namespace doctor::updcore
