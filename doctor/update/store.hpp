// The store of downloaded doctor builds: the update core's store over the doctor manifest in the folder "doctor",
// with the build files kept under their names, their failure and download back-off records keyed by build number,
// and pruning to the two newest usable builds. The doctor's repair journal shares the folder; the store touches only
// build files and the update core's own files. It holds no lock of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "doctor/update/manifest.hpp"
#include "doctor/updcore/store.hpp"

namespace doctor::update {

class store {
 public:
  // dir: the store folder, absolute.
  store(std::string dir, std::vector<updcore::PublicKey> keys, std::function<base::WallTime()> now,
        std::shared_ptr<base::LogSink> log);

  updcore::Store<Manifest>& core() { return core_; }

  // The build's file, opened and checked against the entry; a mismatching file is deleted. The caller keeps it open
  // until the build's process has started.
  base::Result<files::File> verified(const Entry& e) { return core_.Verified(e.ref()); }
  bool onDisk(const Entry& e) { return core_.OnDisk(e.ref()); }

  // A failed download of the entry; records of files the manifest no longer lists are dropped.
  void markDownload(const Entry& e, const Manifest& m, const std::string& reason);
  void clearDownload(const Entry& e) { core_.ClearDownload(e.ref()); }
  void markFailed(int64_t build, const std::string& reason) { core_.MarkFailed(std::to_string(build), reason); }

  // The build file names in the store folder, as the listing gives them; none when it cannot be read.
  std::vector<std::string> exeFiles();
  // Keeps the two newest usable builds that are verified on disk and not blocked by their failures, and deletes every
  // other build file.
  void prune(const Manifest& m, int64_t proto, int64_t builtin);

 private:
  updcore::Store<Manifest> core_;
};

// The build is blocked by its failure record.
bool failedNow(const updcore::FileState& state, int64_t build, base::WallTime now);

}  // namespace doctor::update
