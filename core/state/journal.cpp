// The change journal's file: locking, strict reading, salvage of damaged files, and saving by write-then-rename.
#include "core/state/journal.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/crypto/hash.hpp"
#include "base/syserr.hpp"
#include "base/text/encoding.hpp"
#include "base/text/time.hpp"
#include "base/text/unicode.hpp"
#include "os/files/files.hpp"

namespace state {

namespace {

using base::Error;
using base::Result;

const char kDamaged[] = "state: журнал изменений повреждён";
// Pauses between rename attempts double from 10 ms up to 200 ms, within two seconds in all.
constexpr auto kRenameFor = std::chrono::seconds(2);
constexpr auto kFirstPause = std::chrono::milliseconds(10);
constexpr auto kLongestPause = std::chrono::milliseconds(200);
constexpr int kMaxCopies = 1000;

// ---- The file's form ----

struct fileChange {
  std::string id;
  std::string kind;
  std::string key;
  json::Raw before;
  std::string at;

  static constexpr auto kJson =
      json::Record(json::Member("id", &fileChange::id), json::Member("kind", &fileChange::kind),
                   json::Member("key", &fileChange::key), json::Optional("before", &fileChange::before),
                   json::Member("at", &fileChange::at));
};

// The optional version tells an absent one from 0: strict takes absence for damage, while absent
// changes count as an empty list.
struct fileJournal {
  std::optional<int64_t> version;
  std::optional<std::vector<fileChange>> changes;

  static constexpr auto kJson =
      json::Record(json::Member("version", &fileJournal::version), json::Member("changes", &fileJournal::changes));
};

struct journal {
  int64_t version = kVersion;
  std::vector<Change> changes;
};

Error newerErr(int64_t version) {
  return Error("state: журнал версии " + std::to_string(version) + " новее программы (" + std::to_string(kVersion) +
               ")");
}

fileChange toFile(const Change& c) { return {c.id, c.kind, c.key, c.before, text::FormatRfc3339Nano(c.at)}; }

// ---- Locks: one for each file, for the process's lifetime ----

std::mutex& lockOf(const std::string& key) {
  // The table's own lock covers just the lookup. Entries are not removed, so the returned
  // reference stays valid after that lock is released.
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard guard(tableMu);
  auto& slot = table[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Keyed by absolute path, so a relative and an absolute spelling of one file share a mutex. The
// caller holds the lock for as long as it keeps the result. The mutex is not recursive, so load
// and save rely on the caller's lock and must not take it again.
Result<std::unique_lock<std::mutex>> lock(const std::string& path) {
  if (path.empty()) return base::Fail("state: не задан путь журнала");
  auto abs = files::Absolute(path);
  if (!abs) return base::Wrap("state: путь журнала", abs.error());
  return std::unique_lock(lockOf(*abs));
}

// ---- Renames that another program may briefly block ----

bool renameBusy(const Error& e) {
  // These codes mean another program has the file for the moment; any other failure is returned at
  // once.
  auto code = e.SystemCode();
  return code && (*code == base::win::kAccessDenied || *code == base::win::kSharingViolation ||
                  *code == base::win::kLockViolation);
}

Status retryRename(const std::string& from, const std::string& to) {
  auto deadline = std::chrono::steady_clock::now() + kRenameFor;
  auto pause = std::chrono::milliseconds(kFirstPause);
  while (true) {
    auto renamed = files::Rename(from, to);
    if (renamed || !renameBusy(renamed.error())) return renamed;
    // Stops rather than sleep past the deadline, returning the last error. If renames took no
    // time, the pauses would be 10, 20, 40, 80, 160 and then eight of 200 ms, 1910 ms together;
    // one more would pass 2000.
    if (std::chrono::steady_clock::now() + pause > deadline) return renamed;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
  }
}

// Anything but "not found" from a look that does not follow links counts as taken.
bool taken(const std::string& path) {
  // Because links are not followed, a link whose target is gone still holds its name.
  auto info = files::Lstat(path);
  return info || !info.error().Is(base::errc::kNotFound);
}

Result<std::string> moveAside(const std::string& path) {
  auto base = path + ".corrupt-" + text::FormatBasicUtc(std::chrono::system_clock::now()) + "Z";
  auto copy = base;
  // Tries the plain stamped name, then the suffixes -2 to -1000, so 1000 names before giving up.
  for (int n = 2; taken(copy); ++n) {
    if (n > kMaxCopies) return base::Fail("state: слишком много копий битого журнала");
    copy = base + "-" + std::to_string(n);
  }
  if (auto moved = retryRename(path, copy); !moved) return base::Fail(moved.error());
  return copy;
}

// ---- Reading ----

// The end of the JSON value that starts at `at`, or npos when the text ends inside it. Only the extent is found here;
// the value itself is parsed afterwards.
size_t valueEnd(std::string_view s, size_t at) {
  constexpr std::string_view kScalarEnd = ",:}] \t\r\n";
  if (at >= s.size()) return std::string_view::npos;
  // A number, true, false or null has no closing mark: it ends before a delimiter or with the
  // text. "12," gives 2, and a delimiter right at the start gives npos.
  if (s[at] != '{' && s[at] != '[' && s[at] != '"') {
    size_t i = at;
    while (i < s.size() && kScalarEnd.find(s[i]) == std::string_view::npos) ++i;
    return i == at ? std::string_view::npos : i;
  }
  // Both kinds of bracket share one depth, as mismatches are left to the parser. {"a":[1]} goes 1,
  // 2, 1, 0 and ends at 9.
  int depth = 0;
  for (size_t i = at; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      // Strings are skipped whole, so brackets inside them do not count, and a backslash skips the
      // next character so that an escaped quote does not end the string.
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      if (i >= s.size()) return std::string_view::npos;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// More lenient than strict: a missing or non-text field becomes empty and an unreadable time stays
// at its default. Only an entry without an ID or kind is dropped.
std::optional<Change> parseChange(const json::Value& element) {
  const auto* obj = element.AsObject();
  if (obj == nullptr) return std::nullopt;
  auto textOf = [&](std::string_view name) {
    const auto* v = obj->FindExact(name);
    const auto* s = v != nullptr ? v->AsString() : nullptr;
    return s != nullptr ? *s : std::string();
  };
  Change c{textOf("id"), textOf("kind"), textOf("key"), {}, {}};
  if (const auto* before = obj->FindExact("before"); before != nullptr && !before->IsNull()) {
    c.before = json::Raw::Of(*before);
  }
  if (auto at = text::ParseRfc3339(textOf("at"))) c.at = *at;
  if (c.id.empty() || c.kind.empty()) return std::nullopt;
  return c;
}

// Version 0 means none was found; load then takes the file for damaged, not for newer.
struct salvaged {
  std::vector<Change> changes;
  int64_t version = 0;
};

// Walks the members of the top object, keeping every well-formed entry of "changes" until the text stops making sense.
salvaged salvage(std::string_view s) {
  // Each early return hands back what was gathered so far. A file cut off inside its second entry
  // still yields the first.
  salvaged out;
  std::unordered_set<std::string> seen;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] != '}') {
    size_t nameEnd = valueEnd(s, i);
    if (s[i] != '"' || nameEnd == std::string_view::npos) return out;
    // Parsed rather than compared as raw text, so a name written with escapes is recognised too.
    auto name = json::Parse(s.substr(i, nameEnd - i));
    if (!name || !name->IsString()) return out;
    i = skipSpace(s, nameEnd);
    if (i >= s.size() || s[i] != ':') return out;
    i = skipSpace(s, i + 1);
    if (*name->AsString() == "changes") {
      if (i >= s.size() || s[i] != '[') return out;
      i = skipSpace(s, i + 1);
      while (i < s.size() && s[i] != ']') {
        size_t end = valueEnd(s, i);
        if (end == std::string_view::npos) return out;
        auto element = json::Parse(s.substr(i, end - i));
        // Text that does not parse ends the walk, while a parsed entry that is no valid change is
        // passed over. Of entries with the same ID the first is kept.
        if (!element) return out;
        if (auto c = parseChange(*element); c && seen.insert(c->id).second) out.changes.push_back(std::move(*c));
        i = skipSpace(s, end);
        if (i < s.size() && s[i] == ',') {
          i = skipSpace(s, i + 1);
        } else if (i < s.size() && s[i] != ']') {
          return out;
        }
      }
      if (i >= s.size()) return out;
      // Steps over the closing bracket and goes on, so a version written after the changes is
      // still read.
      ++i;
    } else {
      size_t end = valueEnd(s, i);
      if (end == std::string_view::npos) return out;
      if (*name->AsString() == "version") {
        if (auto v = json::Parse(s.substr(i, end - i)); v && v->AsNumber() != nullptr) {
          if (auto n = v->AsNumber()->Int64()) out.version = *n;
        }
      }
      i = end;
    }
    i = skipSpace(s, i);
    if (i < s.size() && s[i] == ',') {
      i = skipSpace(s, i + 1);
    } else if (i < s.size() && s[i] != '}') {
      return out;
    }
  }
  return out;
}

// The journal when the content is whole and well-formed; nothing when it is damaged.
std::optional<journal> strict(std::string_view content) {
  auto file = json::Decode<fileJournal>(content);
  if (!file || !file->version) return std::nullopt;
  journal j{*file->version, {}};
  std::unordered_set<std::string> seen;
  for (auto& fc : file->changes.value_or(std::vector<fileChange>{})) {
    // One bad entry or repeated ID condemns the whole file here; load then turns to salvage, which
    // keeps the good entries.
    if (fc.id.empty() || fc.kind.empty() || !seen.insert(fc.id).second) return std::nullopt;
    WallTime at{};
    if (!fc.at.empty()) {
      auto parsed = text::ParseRfc3339(fc.at);
      if (!parsed) return std::nullopt;
      at = *parsed;
    }
    // An explicit null and an absent value come out the same.
    if (fc.before.IsNull()) fc.before = {};
    j.changes.push_back({std::move(fc.id), std::move(fc.kind), std::move(fc.key), std::move(fc.before), at});
  }
  return j;
}

Status save(const std::string& path, const journal& j) {
  fileJournal file{kVersion, std::vector<fileChange>{}};
  for (const auto& c : j.changes) file.changes->push_back(toFile(c));
  auto encoded = json::Encode(file) + "\n";
  auto dir = files::DirName(path);
  // A bare file name has no folder part, so the current folder is used.
  if (auto made = files::CreateDirs(dir.empty() ? "." : dir); !made)
    return base::Wrap("state: папка журнала", made.error());
  uint64_t n = 0;
  (void)crypto::RandomBytes({reinterpret_cast<uint8_t*>(&n), sizeof n});
  auto tmp = path + ".tmp-" + std::to_string(n);
  auto f = files::CreateNew(tmp, 0600);
  if (!f) return base::Wrap("state: временный файл", f.error());
  auto fail = [&](const char* what, const Error& e) {
    (void)f->Close();
    (void)files::RemoveFile(tmp);
    return base::Wrap(what, e);
  };
  if (auto w = f->Write(encoded); !w) return fail("state: запись журнала", w.error());
  // Flushed before the rename; otherwise a crash could leave the journal's name on a file whose
  // data had not reached the disk.
  if (auto s = f->Sync(); !s) return fail("state: запись журнала на диск", s.error());
  // Closed before the rename, since Windows may refuse to rename a file that is still open.
  if (auto c = f->Close(); !c) return fail("state: запись журнала", c.error());
  if (auto r = retryRename(tmp, path); !r) {
    (void)files::RemoveFile(tmp);
    return base::Wrap("state: замена журнала", r.error());
  }
  return base::Ok();
}

// What load found: the journal and, when damage could be handled only in part, the error beside it.
struct loaded {
  journal j;
  Status status;
};

// The outer error means there is nothing to work with. A failed status inside loaded comes with
// usable entries, but Record and Done refuse to write over it. Reading can itself change the disk,
// as a damaged file is moved aside and its rescued entries saved.
Result<loaded> load(const Journal& owner) {
  const auto& path = owner.Path;
  auto content = files::ReadPlainFile(path, kMaxJournalBytes);
  std::optional<Error> damage;
  salvaged rescued;
  if (!content) {
    // No file yet is an empty journal. Other read failures, except excess size, say nothing about
    // the content, so the file is left where it is.
    if (content.error().Is(base::errc::kNotFound)) return loaded{};
    if (!content.error().Is(base::errc::kTooLarge)) return base::Wrap("state: чтение журнала", content.error());
    damage = Error("файл журнала слишком большой").Wrap(kDamaged);  // a file over the limit salvages nothing
  } else {
    if (text::TrimSpace(*content).empty()) return loaded{};
    if (auto j = strict(*content)) {
      if (j->version > kVersion) return base::Fail(newerErr(j->version));
      // A well-formed file of a lower version does not return here and goes through salvage like a
      // damaged one.
      if (j->version == kVersion) return loaded{std::move(*j), base::Ok()};
    }
    rescued = salvage(*content);
    // Tested before the move, so a newer program's journal stays in place even when it is damaged.
    if (rescued.version > kVersion) return base::Fail(newerErr(rescued.version));
    damage = Error(kDamaged);
  }

  journal j{kVersion, std::move(rescued.changes)};
  // The original must be out of the way first, or save would replace the one full copy of the
  // damaged data.
  auto copy = moveAside(path);
  if (!copy) {
    return loaded{std::move(j), base::Fail(Error(damage->Message() +
                                                 "; убрать копию в сторону не вышло: " + copy.error().Message()))};
  }
  auto copyName = files::BaseName(*copy);
  // With nothing rescued no file is written, and the next load finds an empty journal.
  if (!j.changes.empty()) {
    if (auto saved = save(path, j); !saved) {
      return loaded{std::move(j), base::Fail(Error(damage->Message() + ": копия — " + copyName +
                                                   "; спасённые записи не записаны: " + saved.error().Message()))};
    }
  }
  // Runs while the file's lock is held, so the callback must not call Pending, Record or Done for
  // the same path.
  if (owner.OnCorrupt) {
    owner.OnCorrupt(
        Error(damage->Message() + ": копия — " + copyName + ", спасено записей: " + std::to_string(j.changes.size())));
  }
  return loaded{std::move(j), base::Ok()};
}

}  // namespace

std::string NewChangeID() {
  uint8_t bytes[6] = {};
  (void)crypto::RandomBytes(bytes);
  // Six random bytes give 12 hex digits after the prefix.
  return "xray-" + text::Hex(bytes);
}

Entries Journal::Pending() const {
  auto held = lock(Path);
  if (!held) return {{}, base::Fail(held.error())};
  auto l = load(*this);
  if (!l) return {{}, base::Fail(l.error())};
  // Entries and status go out together: a failed status can still come with rescued entries.
  return {std::move(l->j.changes), std::move(l->status)};
}

Status Journal::Record(Change change) const {
  if (change.id.empty() || change.kind.empty()) return base::Fail("state: у изменения нет ID или Kind");
  // Checked before writing, since text that is not JSON would make the whole journal unreadable at
  // the next load.
  if (!change.before.empty() && !json::Raw::From(change.before.text())) return base::Fail("state: Before — не JSON");
  auto held = lock(Path);
  if (!held) return base::Fail(held.error());
  auto l = load(*this);
  if (!l) return base::Fail(l.error());
  // Saving now could overwrite a damaged file that was not moved aside.
  if (!l->status) return l->status;
  // Recording an ID again succeeds and leaves the first entry as it is, even if the other fields
  // differ.
  for (const auto& c : l->j.changes)
    if (c.id == change.id) return base::Ok();
  // A change without a time gets the current one.
  if (change.at == WallTime{}) change.at = std::chrono::system_clock::now();
  l->j.changes.push_back(std::move(change));
  return save(Path, l->j);
}

Status Journal::Done(const std::string& id) const {
  auto held = lock(Path);
  if (!held) return base::Fail(held.error());
  auto l = load(*this);
  if (!l) return base::Fail(l.error());
  if (!l->status) return l->status;
  auto removed = std::erase_if(l->j.changes, [&](const Change& c) { return c.id == id; });
  // An unknown ID counts as done already, and the file is not rewritten, so repeating the call
  // does no harm.
  if (removed == 0) return base::Ok();
  return save(Path, l->j);
}

}  // namespace state
