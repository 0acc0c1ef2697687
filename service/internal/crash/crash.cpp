// Crash files: naming, scanning earlier runs, reading their reports, and the current run's watch.
#include "service/internal/crash/crash.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/regex/regex.hpp"
#include "base/text/unicode.hpp"
#include "service/internal/crash/report.hpp"
#include "service/internal/logs/mask.hpp"

namespace crash {

namespace {

// Gives each run a file for its crash output and turns the files of earlier runs into short
// reports. Start scans the folder first, then creates this run's file and hands it to
// report::Install; Watch::Close withdraws it and deletes the file if nothing was written. A file
// still under the live name at the next start therefore normally belongs to a run that wrote a
// report or never reached Close. scan reads such a file through Parse and renames it to the seen
// name so that it is not reported again, and Last can later look it up by build.
constexpr std::string_view kPrefix = "crash-";
// This also ends in kLiveExt, so list accepts both by the shorter ending and has to test for this
// one before it cuts the name.
constexpr std::string_view kSeenExt = ".old.log";
constexpr std::string_view kLiveExt = ".log";
constexpr size_t kMaxSuffix = 32;
// Our own functions' names begin with the source tree's name; the prefix adds nothing to a report line.
constexpr std::string_view kOwnPrefix = "orvanta/";
constexpr std::string_view kHeadlines[] = {"panic:", "fatal error:", "runtime:", "Exception "};

// ---- Names ----

std::string stamp(WallTime t) {
  using namespace std::chrono;
  // For example, 5 March 2026, 07:08:09.042 UTC becomes 20260305T070809.042Z, the 20 characters
  // that parseStamp expects.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// yyyymmddThhmmss.mmmZ
std::optional<WallTime> parseStamp(std::string_view s) {
  using namespace std::chrono;
  if (s.size() != 20 || s[8] != 'T' || s[15] != '.' || s[19] != 'Z') return std::nullopt;
  // std::stoi takes signs and leading spaces and throws when it finds no number, so the fields are
  // checked for digits beforehand.
  if (!digits(s.substr(0, 8)) || !digits(s.substr(9, 6)) || !digits(s.substr(16, 3))) return std::nullopt;
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(4, 2))), day(static_cast<unsigned>(num(6, 2)))};
  int h = num(9, 2), m = num(11, 2), sec = num(13, 2);
  // ok() turns away dates such as 30 February. A second of 60 passes and runs over into the next
  // minute.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + milliseconds(num(16, 3));
}

struct file {
  std::string name;
  std::string base;
  WallTime at{};
  std::string build;
  bool seen = false;
  uint64_t size = 0;
};

// Newest first, which scan needs to keep the latest seen files and Last needs to stop early. A
// folder that cannot be listed counts as empty.
std::vector<file> list(const std::string& folder) {
  std::vector<file> out;
  auto entries = files::List(folder);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.info.isDir || !e.name.starts_with(kPrefix) || !e.name.ends_with(kLiveExt)) continue;
    file f;
    f.name = e.name;
    f.seen = e.name.ends_with(kSeenExt);
    f.base = e.name.substr(0, e.name.size() - (f.seen ? kSeenExt : kLiveExt).size());
    std::string_view rest = std::string_view(f.base).substr(kPrefix.size());
    // buildSuffix drops underscores from the build, so the first one is the separator:
    // crash-20260305T070809.042Z_1.4.2.old.log gives the build 1.4.2.
    auto cut = rest.find('_');
    if (cut != std::string_view::npos) f.build = std::string(rest.substr(cut + 1));
    auto at = parseStamp(rest.substr(0, cut));
    if (!at || e.info.isLink) continue;
    f.at = *at;
    f.size = e.info.size;
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const file& a, const file& b) { return a.at > b.at; });
  return out;
}

Info parseFile(const std::string& path, const file& f) {
  Info info{f.at, f.build, {}, {}};
  auto content = files::File::Open(path, {.access = files::Access::kRead});
  if (!content) return info;
  std::string text(kMaxReadBytes, '\0');
  size_t have = 0;
  // A read may return less than was asked for, so it is repeated until the end, an error or a full
  // buffer; what came before an error is still parsed.
  while (have < text.size()) {
    auto n = content->Read(std::span<char>(text.data() + have, text.size() - have));
    if (!n || *n == 0) break;
    have += *n;
  }
  text.resize(have);
  std::tie(info.First, info.Tail) = Parse(text);
  // With this fallback, only a file that could not be opened leaves First empty, and Last relies
  // on that to skip it.
  if (info.First.empty()) info.First = "служба упала (вывод падения не разобран)";
  return info;
}

std::pair<std::vector<Info>, size_t> scan(const std::string& folder) {
  std::vector<Info> infos;
  size_t empty = 0;
  for (const auto& f : list(folder)) {
    if (f.seen) continue;
    auto path = files::Join(folder, f.name);
    if (f.size == 0) {
      // The file was left behind without any output. It is counted only if the removal works.
      if (files::RemoveFile(path)) ++empty;
      continue;
    }
    infos.push_back(parseFile(path, f));
    (void)files::Rename(path, files::Join(folder, f.base + std::string(kSeenExt)));
  }
  size_t kept = 0;
  // Listed again so that the files renamed above count towards kKeepSeen.
  for (const auto& f : list(folder)) {
    if (!f.seen) continue;
    if (++kept > kKeepSeen) (void)files::RemoveFile(files::Join(folder, f.name));
  }
  return {std::move(infos), empty};
}

// ---- Reading a report ----

bool isTaskHeader(std::string_view line) { return line.starts_with("thread ") && line.ends_with("]:"); }

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

std::string trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// For example, "v1.2 (beta)" becomes "_v1.2beta". Trailing dots are removed after the cut to
// kMaxSuffix, because the cut itself can leave one at the end.
std::string buildSuffix(std::string_view build) {
  std::string kept;
  for (char c : build) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (ok) kept += c;
  }
  if (kept.size() > kMaxSuffix) kept.resize(kMaxSuffix);
  while (!kept.empty() && kept.back() == '.') kept.pop_back();
  return kept.empty() ? "" : "_" + kept;
}

std::string crashFileName(WallTime t, std::string_view build) {
  return std::string(kPrefix) + stamp(t) + buildSuffix(build) + std::string(kLiveExt);
}

std::string clean(std::string_view line) {
  static const regex::Pattern kRegisters(R"(\b(fp|sp|pc|addr|lr|sigcode)=0x[0-9a-f]+)");
  static const regex::Pattern kArgs(R"(\((?:0x[0-9a-f]+|\{|\}|, |\.\.\.|\?)*\)$)");
  std::string s = kRegisters.ReplaceAll(line, [](const regex::Match& m) { return std::string(m.Group(1)) + "=…"; });
  // A leading tab marks a source location: "/src/app/main.cpp:42 +0x1d" is reduced to
  // "main.cpp:42", so folder names stay out of the report.
  if (s.starts_with('\t')) {
    std::string_view loc = text::TrimSpace(s);
    auto plus = loc.rfind(" +0x");
    if (plus != std::string_view::npos && plus > 0) loc = loc.substr(0, plus);
    auto slash = loc.find_last_of("/\\");
    if (slash != std::string_view::npos) loc = loc.substr(slash + 1);
    return "\t" + logs::Clean(loc);
  }
  for (auto at = s.find(kOwnPrefix); at != std::string::npos; at = s.find(kOwnPrefix, at))
    s.erase(at, kOwnPrefix.size());
  s = trimRight(s);
  if (s.ends_with(')')) {
    auto open = s.rfind('(');
    // "main.run(0xc000, 0x1)" becomes "main.run(…)", but "f(int)" stays, since only hex values,
    // braces, commas, dots and question marks match.
    if (open != std::string::npos && open > 0 && kArgs.FullMatch(std::string_view(s).substr(open))) {
      s = s.substr(0, open) + "(…)";
    }
  }
  return logs::Clean(s);
}

std::string fatalFromFrame(std::string_view frame) {
  // Mangled names keep these words whole: a walk through a hash table or a tree that faults is almost always a
  // container changed by two threads at once.
  if (frame.find("Hashtable") != std::string_view::npos || frame.find("Rb_tree") != std::string_view::npos) {
    return "fatal error: одновременный доступ к map (concurrent map read/write)";
  }
  if (frame.find("mutex") != std::string_view::npos) return "fatal error: sync (unlock of unlocked mutex или подобное)";
  if (startsWithAny(frame, {"abort", "raise", "__cxa_", "_ZSt9terminate", "_ZN10__cxxabiv1"})) {
    return "fatal error: сбой самой среды выполнения (её текст ушёл только в stderr)";
  }
  return "fatal error: служба упала (текст — только в stderr)";
}

// Skips everything up to the first headline or thread header, then collects cleaned lines until a
// second header, the end of the first thread's block, kMaxTail lines or an overlong line. Without
// a headline, the first result is worked out from the top frame, and is empty if there is none.
std::pair<std::string, std::vector<std::string>> Parse(std::string_view report) {
  std::string first, top;
  std::vector<std::string> tail;
  bool started = false, headline = false, inTask = false;
  int headers = 0, blanks = 0;
  while (!report.empty()) {
    auto nl = report.find('\n');
    std::string_view line = report.substr(0, nl);
    report = nl == std::string_view::npos ? std::string_view() : report.substr(nl + 1);
    if (line.size() > kMaxLineBytes) break;
    while (line.ends_with('\r')) line.remove_suffix(1);
    auto trimmed = text::TrimSpace(line);
    if (!started) {
      for (auto h : kHeadlines) headline |= trimmed.starts_with(h);
      if (headline) {
        first = clean(trimmed);
      } else if (!isTaskHeader(trimmed)) {
        continue;
      }
      started = true;
    }
    if (isTaskHeader(trimmed)) {
      if (++headers == 2) break;
      inTask = true;
    } else if (inTask && top.empty() && !trimmed.empty() && !line.starts_with('\t')) {
      // Kept as written, because fatalFromFrame tests the raw symbol name.
      top = std::string(line);
    }
    if (trimmed.empty()) {
      // Blank lines are counted in total, not in a row: one after the headline and one after the
      // first thread's frames make two, and reading ends there.
      if (++blanks >= 2 && inTask) break;
      continue;
    }
    tail.push_back(clean(line));
    if (tail.size() == kMaxTail) break;
  }
  if (started && !headline) first = top.empty() ? "" : fatalFromFrame(top);
  return {std::move(first), std::move(tail)};
}

// Gives the first line that none of the skipped prefixes match, with its location if the next line
// has one: "main.run(…)" followed by a tabbed "main.cpp:5" gives "main.run(…) main.cpp:5".
std::string Info::Where() const {
  for (size_t i = 0; i < Tail.size(); ++i) {
    std::string_view line = Tail[i];
    if (isTaskHeader(text::TrimSpace(line))) continue;
    if (startsWithAny(line, {"\t", "panic", "fatal error", "[", "runtime.", "internal/", "sync.", "created by "})) {
      continue;
    }
    std::string place(text::TrimSpace(line));
    if (i + 1 < Tail.size() && Tail[i + 1].starts_with('\t')) place += " " + std::string(text::TrimSpace(Tail[i + 1]));
    return place;
  }
  return "";
}

std::string Info::Summary() const {
  static std::mutex localMu;  // the C library's local-time conversion shares one buffer
  std::time_t t = std::chrono::system_clock::to_time_t(At);
  char buf[32] = {};
  {
    std::lock_guard guard(localMu);
    if (const std::tm* tm = std::localtime(&t)) std::strftime(buf, sizeof buf, "%d.%m %H:%M", tm);
  }
  return "запуск " + std::string(buf) + ": " + First;
}

Watch::~Watch() { Close(); }

void Watch::Close() {
  std::lock_guard guard(mu_);
  if (closed_) return;
  closed_ = true;
  // Comes before the file is closed, so that crash output is no longer directed at it.
  report::Remove();
  // The size is asked while the file is still open. If that fails, the file stays for the next
  // scan.
  auto info = f_.Stat();
  (void)f_.Close();
  if (info && info->size == 0) (void)files::RemoveFile(path_);
}

Started Start(const std::string& folder, WallTime now, std::string_view build) {
  Started out;
  // Has to precede CreateNew, or this run's own empty file would be taken for an earlier one and
  // deleted. The results are returned even when a later step fails.
  std::tie(out.infos, out.empty) = scan(folder);
  auto path = files::Join(folder, crashFileName(now, build));
  auto f = files::CreateNew(path, 0600);
  if (!f) {
    out.status = base::Wrap("файл падения", f.error());
    return out;
  }
  // On failure the new file is removed too; left behind, it would be counted as an empty one at
  // the next start.
  if (auto installed = report::Install(*f); !installed) {
    (void)f->Close();
    (void)files::RemoveFile(path);
    out.status = base::Wrap("вывод падения", installed.error());
    return out;
  }
  out.watch.reset(new Watch(path, std::move(*f)));
  return out;
}

std::pair<Info, bool> Last(const std::string& folder, WallTime now, std::string_view build) {
  auto suffix = buildSuffix(build);
  if (suffix.empty()) return {{}, false};
  suffix.erase(0, 1);
  for (const auto& f : list(folder)) {
    // Only renamed files qualify, so a crash of the previous run is found once Start has scanned
    // the folder.
    if (!f.seen || f.size == 0 || f.build != suffix) continue;
    if (f.at < now - kLastWindow) break;
    auto info = parseFile(files::Join(folder, f.name), f);
    if (!info.First.empty()) return {std::move(info), true};
  }
  return {{}, false};
}

}  // namespace crash
