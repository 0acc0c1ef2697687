// The doctor store's build files: back-off records, listing and pruning.
#include "doctor/update/store.hpp"

#include <algorithm>

namespace doctor::update {

store::store(std::string dir, std::vector<updcore::PublicKey> keys, std::function<base::WallTime()> now,
             std::shared_ptr<base::LogSink> log) {
  core_.Dir = std::move(dir);
  core_.Keys = std::move(keys);
  core_.Now = std::move(now);
  core_.Log = std::move(log);
  core_.What = std::string(kStoreLabel);
  core_.Parse = ParseManifest;
}

void store::markDownload(const Entry& e, const Manifest& m, const std::string& reason) {
  std::vector<updcore::FileRef> wanted;
  for (const auto& entry : m.entries) wanted.push_back(entry.ref());
  core_.MarkDownload(e.ref(), wanted, reason);
}

std::vector<std::string> store::exeFiles() {
  std::vector<std::string> out;
  auto listed = files::List(core_.Dir);
  if (!listed) return out;
  for (const auto& entry : *listed)
    if (IsBuildFile(entry.name)) out.push_back(entry.name);
  return out;
}

// A build blocked by its failures takes no place among the two that stay: were it spared, a newer blocked pair would
// push out every older build that the host downloads, and the same file would be fetched and deleted at every attempt.
void store::prune(const Manifest& m, int64_t proto, int64_t builtin) {
  auto state = core_.State();
  auto now = core_.Now();
  std::vector<std::string> spared;
  for (const auto& e : m.usable(proto, builtin)) {
    if (spared.size() == 2) break;
    if (failedNow(state, e.build, now)) continue;
    if (onDisk(e)) spared.push_back(e.path);
  }
  for (const auto& name : exeFiles()) {
    if (std::find(spared.begin(), spared.end(), name) != spared.end()) continue;
    static_cast<void>(files::RemoveFile(files::Join(core_.Dir, name)));
  }
  core_.CleanTmp();
}

bool failedNow(const updcore::FileState& state, int64_t build, base::WallTime now) {
  return state.FailedNow(std::to_string(build), now);
}

}  // namespace doctor::update
