// The report store of the diagnostics runs.
#include "service/internal/app/diag/reports.hpp"

#include <algorithm>
#include <utility>

#include "base/json/record.hpp"
#include "os/files/files.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {

namespace {

// Upper limit of 64 MiB that get passes when it reads a saved report back into memory.
constexpr size_t kReportFileMax = 64 * 1024 * 1024;
// How long after its finish a long test is still offered by current; past that it answers with an
// empty result.
constexpr base::Duration kCurrentFor = std::chrono::hours(24);

std::string fileOf(const std::string& dir, const std::string& id) { return files::Join(dir, id + ".json"); }

// ".json" in exact case, as the extension after the last point of the name.
bool isReportFile(const std::string& name) {
  // Searching from the right means "a.b.json" counts, while "upper.JSON" or a name without a point
  // does not, so pruning leaves those alone.
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.substr(dot) == ".json";
}

}  // namespace

// Six random bytes give the 12 digits that isReportId expects after the prefix, 14 characters in
// all.
std::string newReportId() { return "r-" + datadir::randHex(6); }

bool isReportId(std::string_view id) {
  // The length is checked first, so begin() + 2 below is valid even for an empty id. Since only
  // digits and a to f may follow the prefix, an accepted id holds no path separator when fileOf
  // turns it into a file name.
  if (id.size() != 14 || !id.starts_with("r-")) return false;
  return std::all_of(id.begin() + 2, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

reportStore::reportStore(std::string dir, std::function<base::WallTime()> now)
    : dir_(std::move(dir)), now_(std::move(now)) {}

reportStore::began reportStore::begin(const std::string& id, bool longTest, bool vpnOff) {
  std::lock_guard lock(mu_);
  // A refusal changes nothing and names the run in progress, so the caller can follow that one
  // instead.
  if (!running_.empty()) return {nullptr, running_, runningLong_};
  auto e = std::make_shared<reportEntry>();
  e->id = id;
  items_[id] = e;
  order_.push_back(id);
  running_ = id;
  runningLong_ = longTest;
  if (longTest) {
    // The mark of the previous long test is set aside so that abort can put it back. A short run
    // leaves both marks as they are.
    prevLong_ = std::move(lastLong_);
    lastLong_ = std::make_shared<longMark>(longMark{.id = id, .vpnOff = vpnOff});
  }
  return {e, {}, false};
}

void reportStore::clearRunningLocked(const std::string& id) {
  // Only the entry that holds the running slot may free it; for another id the slot and its cancel
  // function stay.
  if (running_ != id) return;
  running_.clear();
  runningLong_ = false;
  cancel_ = nullptr;
}

void reportStore::abort(const entryPtr& e) {
  {
    std::lock_guard lock(mu_);
    items_.erase(e->id);
    std::erase(order_, e->id);
    clearRunningLocked(e->id);
    // Undoes the swap made by begin. When there was no earlier long test, this leaves lastLong_
    // empty and current reports nothing.
    if (lastLong_ && lastLong_->id == e->id) lastLong_ = std::move(prevLong_);
  }
  e->done.Fire();
}

void reportStore::setCancel(const std::string& id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  // A cancel function for a run that has already ended is dropped, so it can't end up attached to
  // a later run.
  if (running_ == id) cancel_ = std::move(cancel);
}

bool reportStore::cancelRunning(const std::string& id) {
  std::lock_guard lock(mu_);
  if (running_ != id || !runningLong_ || !cancel_) return false;
  cancel_();
  return true;
}

void reportStore::finish(const entryPtr& e, std::shared_ptr<const ipc::Report> rep, std::optional<ipc::ErrorInfo> err) {
  // Saved before the lock is taken, because file work must not hold mu_. A run that ended in an
  // error has no report and leaves no file.
  if (rep) save(*rep);
  {
    std::lock_guard lock(mu_);
    e->rep = std::move(rep);
    e->err = std::move(err);
    e->at = now_();
    clearRunningLocked(e->id);
    // Drops the oldest entries beyond five, so the sixth finished run pushes out the first. The
    // loop stops at an entry that is still unfinished, but not at e, whose signal fires only after
    // this block. A dropped entry lives on for whoever still holds its pointer.
    while (order_.size() > kReportsInMemory) {
      auto it = items_.find(order_.front());
      if (it != items_.end() && !it->second->done.Fired() && it->second != e) break;
      if (it != items_.end()) items_.erase(it);
      order_.erase(order_.begin());
    }
  }
  e->done.Fire();
}

void reportStore::save(const ipc::Report& rep) {
  auto text = json::Encode(rep);
  if (!files::Exists(dir_)) static_cast<void>(files::CreateDir(dir_));
  // If the write fails, the older files are left unpruned; the report then stays reachable only
  // through memory.
  if (!datadir::WriteFileAtomic(fileOf(dir_, rep.id), text, 0600)) return;
  pruneFiles();
}

// Keeps the newest report files; the others go, also those this service did not write.
void reportStore::pruneFiles() {
  auto entries = files::List(dir_);
  if (!entries) return;
  std::vector<files::Entry> reports;
  for (auto& e : *entries)
    if (!e.info.isDir && isReportFile(e.name)) reports.push_back(std::move(e));
  if (reports.size() <= kReportFiles) return;
  // Newest first, so everything from index kReportFiles on is the oldest surplus: with 25 files,
  // indexes 20 to 24 are removed.
  std::sort(reports.begin(), reports.end(),
            [](const files::Entry& a, const files::Entry& b) { return a.info.modified > b.info.modified; });
  for (size_t i = kReportFiles; i < reports.size(); ++i)
    static_cast<void>(files::RemoveFile(files::Join(dir_, reports[i].name)));
}

bool reportStore::runningNow() {
  std::lock_guard lock(mu_);
  return !running_.empty();
}

bool reportStore::longNow() {
  std::lock_guard lock(mu_);
  return runningLong_;
}

void reportStore::longStep(const std::string& id, const std::string& step) {
  std::lock_guard lock(mu_);
  if (!lastLong_ || lastLong_->id != id || step.empty()) return;
  auto& steps = lastLong_->steps;
  // A step that is still in the list keeps its place. Once the list exceeds 30, the oldest step
  // goes, so it holds the latest ones.
  if (std::find(steps.begin(), steps.end(), step) != steps.end()) return;
  steps.push_back(step);
  if (steps.size() > kLongSteps) steps.erase(steps.begin());
}

void reportStore::longProgress(const std::string& id, const ipc::LongProgress& p) {
  std::lock_guard lock(mu_);
  if (!lastLong_ || lastLong_->id != id) return;
  lastLong_->prog = p;
  // The time of arrival is kept with the values so that current can move them forward between two
  // updates.
  lastLong_->progAt = now_();
}

ipc::DoctorCurrentResult reportStore::current(const std::string& ack) {
  std::lock_guard lock(mu_);
  if (!lastLong_) return {};
  auto& mark = *lastLong_;
  if (!ack.empty() && ack == mark.id) mark.seen = true;
  if (running_ == mark.id) {
    ipc::DoctorCurrentResult r{.reportId = mark.id, .running = true, .vpnOff = mark.vpnOff, .steps = mark.steps};
    if (mark.prog) {
      // Whole seconds since the last update, fraction cut off. With 100 elapsed, 50 left and 60.9
      // s gone by, d is 60, which gives 160 elapsed and 0 left, not -10.
      auto d = std::chrono::duration_cast<std::chrono::seconds>(now_() - mark.progAt).count();
      r.longProgress = ipc::LongProgress{.current = mark.prog->current,
                                         .elapsedSec = mark.prog->elapsedSec + d,
                                         .leftSec = std::max<int64_t>(0, mark.prog->leftSec - d)};
    }
    return r;
  }
  auto it = items_.find(mark.id);
  // The mark alone isn't enough: once later runs have pushed the entry out of memory, the result
  // is empty even within the 24 hours.
  if (it == items_.end() || now_() - it->second->at > kCurrentFor) return {};
  return {.reportId = mark.id, .unseen = !mark.seen, .vpnOff = mark.vpnOff};
}

entryPtr reportStore::recent(const std::string& id, base::Duration maxAge) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return nullptr;
  // The age counts only for finished entries, since at is set by finish; a run in progress is
  // returned whatever maxAge is.
  if (it->second->done.Fired() && now_() - it->second->at > maxAge) return nullptr;
  return it->second;
}

entryPtr reportStore::get(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = items_.find(id); it != items_.end()) return it->second;
  }
  auto text = files::ReadPlainFile(fileOf(dir_, id), kReportFileMax);
  if (!text) return nullptr;
  auto rep = json::Decode<ipc::Report>(*text);
  // A file whose content carries a different id than its name is treated as not found.
  if (!rep || rep->id != id) return nullptr;
  auto e = std::make_shared<reportEntry>();
  e->id = id;
  e->rep = std::make_shared<const ipc::Report>(std::move(*rep));
  // For an entry read from disk this is the time of reading, not of the finish. The entry isn't
  // added to items_, so the next get reads the file again.
  e->at = now_();
  // Fired at once, so that waitReport doesn't wait on an entry no run will ever finish.
  e->done.Fire();
  return e;
}

}  // namespace app
