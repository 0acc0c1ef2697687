// The journal's names, its private files and the checks an entry passes before an undo believes it.
#include "doctor/repair/journal.hpp"

#include <algorithm>
#include <array>

#include "base/crypto/hash.hpp"
#include "base/text/encoding.hpp"
#include "base/text/time.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/persistent.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/trust/trust.hpp"
#include "net/address.hpp"
#include "os/files/files.hpp"

namespace doctor::repair {
namespace {

// An entry holds at most a hosts file (32 MiB) in Base64 and a few registry keys.
constexpr size_t kEntryLimit = 48 * 1024 * 1024;
// Includes the dot for matching file names in listEntries; backupPath cuts it off because sidePath
// adds its own.
constexpr std::string_view kEntrySuffix = ".json";

// The list of actions in analyze is the authority: an entry whose action is not in it fails
// checkEntry.
bool knownAction(std::string_view action) {
  const auto& all = analyze::Actions();
  return std::find(all.begin(), all.end(), action) != all.end();
}

// The places a saved key may name, and the owners each accepts.
bool validOwner(std::string_view place, std::string_view owner) {
  // Each place has its own form of owner: the machine or a user, an empty string for places that
  // exist once, or a GUID. A place not listed here is refused, so a new kind of saved key needs a
  // line here before its entry can be written or read.
  if (place == "inet" || place == "conn") return owner == "machine" || validHive(owner);
  if (place == "env") return owner == "machine" || validUserSID(owner);
  if (place == "winhttp64" || place == "winhttp32") return owner.empty();
  if (place == "persistent" || place == "w32time") return owner.empty();
  if (place == "tcpip" || place == "tcpip6" || place == "nrpt" || place == "nrpt-policy") return validGUID(owner);
  return false;
}

}  // namespace

bool validRoute(std::string_view dest, std::string_view nextHop) {
  auto slash = dest.find('/');
  // Four characters are the slash and at most three digits, enough for "/128". This bound, with
  // the digits check below, keeps std::stoi from throwing on a stored string.
  if (slash == std::string_view::npos || dest.size() - slash > 4) return false;
  auto ip = net::IpAddress::Parse(dest.substr(0, slash));
  // An IPv6 next hop may carry a zone, as in "fe80::1%12"; the destination may not.
  auto hop = net::IpAddress::Parse(nextHop, {.allowZone = true});
  std::string_view bits = dest.substr(slash + 1);
  if (!ip || !hop || bits.empty() || bits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int n = std::stoi(std::string(bits));
  return ip->IsV4() == hop->IsV4() && n <= (ip->IsV4() ? 32 : 128);
}

bool validFixID(std::string_view id) { return collect::patterns().fixID.FullMatch(id); }

// Joins the action, the time and four hex digits with hyphens. The digits tell apart two repairs
// of one action within the same second, and checkEntry relies on the action coming first.
std::string newFixID(std::string_view action, std::chrono::system_clock::time_point now) {
  std::array<uint8_t, 2> random{};
  (void)crypto::RandomBytes(random);
  // "2026-12-31T23:59:59Z" → "20261231T235959".
  std::string stamp;
  for (char c : text::FormatRfc3339(now))
    if (c != '-' && c != ':' && c != 'Z') stamp += c;
  // 15 is the length of "20261231T235959", so anything after the seconds is cut.
  return std::string(action) + "-" + stamp.substr(0, 15) + "-" + text::Hex(random);
}

base::Result<std::string> backupPath(const std::string& dir, std::string_view fixId) {
  return sidePath(dir, fixId, kEntrySuffix.substr(1));
}

// Builds the path of any file that belongs to a repair. The id is matched before it becomes part
// of a file name, so callers may pass one that came from outside. The suffix is given without its
// dot and is not checked.
base::Result<std::string> sidePath(const std::string& dir, std::string_view fixId, std::string_view suffix) {
  if (!validFixID(fixId)) return base::Fail("неверный номер починки", base::errc::kInvalid);
  return files::Join(dir, std::string(fixId) + "." + std::string(suffix));
}

bool validHive(std::string_view hive) { return collect::patterns().hive.FullMatch(hive); }

bool validUserSID(std::string_view sid) { return collect::patterns().userSID.FullMatch(sid); }

bool validGUID(std::string_view guid) { return collect::patterns().guid.FullMatch(guid); }

bool validService(std::string_view name) { return collect::patterns().serviceName.FullMatch(name); }

// Runs both before an entry is written and after it is read, so an entry that an undo would refuse
// is never stored. It checks form only and does not compare the entry with the system's present
// state. The first bad part ends the check and is named in the error.
base::Status checkEntry(const Entry& e) {
  auto bad = [](const std::string& what) {
    return base::Fail("запись починки испорчена: " + what, base::errc::kInvalid);
  };
  if (e.schema != 1) return bad("другая версия");
  if (!validFixID(e.fixId)) return bad("номер");
  // The action is stored twice, as a field and as the start of the id, and the two must agree. The
  // added hyphen keeps an action from matching a longer one that merely begins with it.
  if (!knownAction(e.action) || !e.fixId.starts_with(e.action + "-")) return bad("действие");
  for (const SavedKey& k : e.registry) {
    if (!validOwner(k.place, k.owner)) return bad("раздел реестра");
    for (const SavedValue& v : k.values) {
      if (v.name.size() > 256 || v.name.find('\\') != std::string::npos) return bad("имя значения");
      // An absent value has no data to decode: undoing it means deleting the value.
      if (v.present && !text::ParseBase64(v.data)) return bad("значение");
      // A persistent route lives in its value's name: only a route's name may be written back there.
      if (k.place == "persistent" && !collect::parsePersistentRoute(v.name)) return bad("постоянный маршрут");
    }
  }
  if (e.hostsSaved && !text::ParseBase64(e.hosts)) return bad("копия hosts");
  // rawStart is optional; when present it must lie in 0 to 4, the range of a Windows service's
  // Start value.
  for (const SavedService& s : e.services)
    if (!validService(s.name) || (s.rawStart && (*s.rawStart < 0 || *s.rawStart > 4))) return bad("имя службы");
  // Filter keys are stored without braces, while validGUID is given the braced form.
  auto key = [](const std::string& k) { return validGUID("{" + k + "}"); };
  for (const collect::SavedFilter& f : e.filters) {
    // The provider is the one key that may be empty; a filter need not have one.
    bool ok =
        key(f.key) && key(f.layer) && key(f.subLayer) && key(f.actionKey) && (f.provider.empty() || key(f.provider));
    for (const collect::SavedCondition& c : f.conditions) ok = ok && key(c.field);
    if (!ok) return bad("фильтр");
  }
  // The index is held in a wider type than Windows' 32-bit interface index, so both ends are
  // checked here before an undo uses it. Zero names no interface.
  for (const SavedRoute& r : e.routes)
    if (!validRoute(r.dest, r.nextHop) || r.ifIndex <= 0 || r.ifIndex > 0xffffffffLL) return bad("маршрут");
  // An empty regExport means the repair exported nothing, and regData is then not looked at.
  if (!e.regExport.empty() && ((e.regExport != "winsock" && e.regExport != "tcpip") || !text::ParseBase64(e.regData)))
    return bad("выгрузка реестра");
  return base::Ok();
}

base::Status prepareJournal(const std::string& dir) {
  // The parent (OrvantaVPN) exists when the service is installed; the doctor alone makes it just as private.
  if (auto st = trust::mkdirPrivate(files::DirName(dir)); !st) return base::Wrap("папка копий", st.error());
  // The parent has to exist first. checkDir then judges the resulting folder by the same test that
  // readEntry and listEntries apply later.
  if (auto st = trust::mkdirPrivate(dir); !st) return base::Wrap("папка копий", st.error());
  if (auto st = trust::checkDir(dir); !st) return base::Wrap("папка копий", st.error());
  return base::Ok();
}

base::Status writeEntry(const std::string& dir, const Entry& entry) {
  // Checked before anything touches the disk, so a bad entry leaves neither a folder nor a file
  // behind.
  if (auto st = checkEntry(entry); !st) return st;
  if (auto st = prepareJournal(dir); !st) return st;
  auto path = backupPath(dir, entry.fixId);
  if (!path) return base::Fail(path.error());
  auto file = trust::createPrivate(*path);
  if (!file) return base::Wrap("копия для отмены", file.error());
  auto st = file->Write(json::Encode(entry));
  // Flushed to the disk before success is reported, since the caller may go on to change what this
  // entry saves.
  if (st) st = file->Sync();
  // A partly written entry is removed so that it does not stay in the journal. It is closed first
  // because Windows may refuse to delete a file that is still open.
  if (!st) {
    (void)file->Close();
    (void)files::RemoveFile(*path);
    return base::Wrap("копия для отмены", st.error());
  }
  return base::Ok();
}

// The id, the folder, the file, its JSON and its fields are checked in that order, and the caller
// gets an entry only when all of them pass.
base::Result<Entry> readEntry(const std::string& dir, std::string_view fixId) {
  auto path = backupPath(dir, fixId);
  if (!path) return base::Fail(path.error());
  if (auto st = trust::checkDir(dir); !st) return base::Wrap("папка копий", st.error());
  auto trusted = trust::openTrusted(*path, kEntryLimit);
  if (!trusted) {
    // A missing entry keeps its own error code, so a caller can tell an unknown id from an entry
    // that cannot be used.
    if (trusted.error().Is(base::errc::kNotFound))
      return base::Fail("такой починки нет в журнале", base::errc::kNotFound);
    return base::Wrap("запись починки", trusted.error());
  }
  (void)trusted->file.Close();
  auto entry = json::Decode<Entry>(trusted->contents);
  if (!entry) return base::Fail("запись починки испорчена: не разобрана", base::errc::kInvalid);
  if (auto st = checkEntry(*entry); !st) return base::Fail(st.error());
  // checkEntry knows nothing of the file's name. An entry copied or renamed to another id is
  // caught here.
  if (entry->fixId != fixId) return base::Fail("запись починки испорчена: номер", base::errc::kInvalid);
  return entry;
}

std::vector<Entry> listEntries(const std::string& dir) {
  std::vector<Entry> out;
  // A folder that is missing or fails the check gives an empty list, not an error.
  if (!trust::checkDir(dir)) return out;
  auto names = files::List(dir);
  if (!names) return out;
  for (const files::Entry& f : *names) {
    if (!f.name.ends_with(kEntrySuffix)) continue;
    std::string id = f.name.substr(0, f.name.size() - kEntrySuffix.size());
    // An entry that fails readEntry is skipped silently, so one damaged file does not hide the
    // others.
    if (auto e = readEntry(dir, id)) out.push_back(std::move(*e));
  }
  // Oldest first; entries with equal times are ordered by id, which keeps the result stable
  // between calls.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.fixId < b.fixId;
  });
  return out;
}

// Removes only the entry's own file, not others made through sidePath. A failed removal is not
// reported, and the entry would then still be listed.
void dropEntry(const std::string& dir, const Entry& entry) {
  if (auto path = backupPath(dir, entry.fixId)) (void)files::RemoveFile(*path);
}

}  // namespace doctor::repair
