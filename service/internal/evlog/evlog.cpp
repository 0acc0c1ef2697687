// The event journal: clipping, pruning, reading and the delayed write.
#include "service/internal/evlog/evlog.hpp"

#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "os/files/files.hpp"

namespace evlog {
namespace {

// Keeps a bounded list of timestamped events in memory and mirrors it to a file with one JSON
// record per line. Add appends a clipped entry and arms a timer that calls Flush, which encodes
// under mu_ but writes after releasing it. Methods ending in Locked expect mu_ to be held already.
// Close runs a last Flush before it sets closed_.
int64_t unixNow(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

}  // namespace

std::string Clip(std::string_view message) {
  std::string out;
  for (std::string_view rest = message; !rest.empty();) {
    auto r = text::DecodeRune(rest);
    std::string_view bytes = rest.substr(0, r.size);
    rest.remove_prefix(r.size);
    if (r.code == '\n' || r.code == '\r' || r.code == '\t') {
      out += ' ';
    } else if (r.code >= 32 && r.code != 127) {
      out += bytes;
    }
  }
  std::string trimmed(text::TrimSpace(out));
  auto cut = text::CutRunes(trimmed, kMaxMessageRunes);
  if (cut.size() == trimmed.size()) return trimmed;
  return std::string(text::TrimSpace(text::CutRunes(trimmed, kMaxMessageRunes - 1))) + "…";
}

Log::Log(std::string path, base::Clock& clock) : path_(std::move(path)), clock_(clock) {}

Log::~Log() { Close(); }

void Log::Load() {
  if (path_.empty()) return;
  auto text = files::ReadFile(path_, 16 << 20);
  if (!text) return;  // a missing file is an empty journal
  std::lock_guard lock(mu_);
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxLineBytes) break;
    auto e = json::Decode<Entry>(line);
    if (!e || e->t <= 0 || e->k.empty()) continue;
    e->m = Clip(e->m);
    entries_.push_back(std::move(*e));
  }
  pruneLocked();
}

void Log::Add(std::string_view kind, std::string_view message) {
  if (kind.empty()) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  Entry e{unixNow(clock_), std::string(kind), Clip(message)};
  // Only the last entry is compared, and t counts whole seconds, so the same event one second
  // later is kept.
  if (!entries_.empty() && entries_.back() == e) return;
  entries_.push_back(std::move(e));
  pruneLocked();
  dirty_ = true;
  // A pending timer is left alone: later entries join its write instead of postponing it.
  if (path_.empty() || timer_) return;
  timer_ = clock_.Schedule(clock_.Now() + kWriteAfter, [this] { Flush(); });
}

std::vector<Entry> Log::Entries() {
  std::lock_guard lock(mu_);
  pruneLocked();
  return entries_;
}

void Log::Flush() {
  if (path_.empty()) return;
  std::string data;
  {
    std::lock_guard lock(mu_);
    // Cleared even when nothing is dirty, so that the next Add can schedule a write again.
    timer_.reset();
    if (!dirty_) return;
    pruneLocked();
    data = encodeLocked();
    dirty_ = false;
  }
  // Failures keep the entries in memory; the next change writes the file again.
  static_cast<void>(files::CreateDirs(files::DirName(path_)));
  // The new content goes to a temporary name first, so a failed write leaves the previous file
  // untouched.
  std::string tmp = path_ + ".tmp";
  if (!files::WriteFile(tmp, data)) return;
  static_cast<void>(files::Rename(tmp, path_));
}

void Log::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (timer_) clock_.Unschedule(*timer_);
    timer_.reset();
  }
  // Flush locks mu_ itself and std::mutex is not recursive, so the call sits between the two
  // locked blocks.
  Flush();
  std::lock_guard lock(mu_);
  closed_ = true;
}

void Log::pruneLocked() {
  int64_t oldest = unixNow(clock_) - std::chrono::duration_cast<std::chrono::seconds>(kKeepFor).count();
  std::erase_if(entries_, [&](const Entry& e) { return e.t < oldest; });
  if (entries_.size() > kMaxEntries) entries_.erase(entries_.begin(), entries_.end() - kMaxEntries);
  while (entries_.size() > 1 && encodeLocked().size() > kMaxFileBytes) {
    // Dropping a tenth plus one keeps the rounds of encoding few: 400 entries lose 41, then 359
    // lose 36. Of two entries one goes, so the newest stays even if it alone exceeds the limit.
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<long>(entries_.size() / 10 + 1));
  }
}

std::string Log::encodeLocked() const {
  std::string out;
  for (const auto& e : entries_) out += json::Encode(e) + "\n";
  return out;
}

}  // namespace evlog
