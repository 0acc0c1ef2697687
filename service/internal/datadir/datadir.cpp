// Preparing the data directory and writing its state files atomically.
#include "service/internal/datadir/datadir.hpp"

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/syserr.hpp"
#include "base/text/encoding.hpp"
#include "os/files/files.hpp"
#include "os/security/security.hpp"

namespace datadir {

namespace {

constexpr int kEnsureAttempts = 3;

// The current UTC time as yyyymmddThhmmss, for the names of folders set aside.
std::string utcStamp() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

bool hasCode(const base::Error& e, std::initializer_list<uint32_t> codes) {
  auto code = e.SystemCode();
  if (!code) return false;
  for (uint32_t c : codes)
    if (*code == c) return true;
  return false;
}

// One error out of the failures of writing, flushing and closing, keeping the first one's system code.
base::Error joinErrors(const std::vector<base::Error>& errs) {
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "; ";
    text += e.Message();
  }
  auto code = errs.front().SystemCode();
  return code ? base::Error::System(text, *code) : base::Error(text);
}

}  // namespace

std::string Dir::at(std::string_view name) const { return files::Join(Root, name); }
std::string Dir::XrayConfig() const { return files::Join(Run(), "xray.json"); }
std::string defaultRoot() {
  // Every command and the service itself ask the system for the one folder by the same call: an environment
  // variable differs between processes (Wine's services get another ProgramData than its consoles, and a user's
  // console may have set its own), so install, the service and the purge would each take a folder of their own.
  auto known = files::ProgramDataDir();
  return files::Join(known && !known->empty() ? *known : std::string("C:\\ProgramData"), "OrvantaVPN");
}

std::string Dir::ServiceLog() const { return files::Join(Logs(), "service.log"); }
std::string Dir::XrayGamesConfig() const { return files::Join(Run(), "xray-games.json"); }

bool Dir::GamesLiveOff() const {
  auto info = files::Lstat(GamesLiveOffPath());
  return info && !info->isDir && !info->isLink;
}

std::string randHex(size_t n) {
  std::vector<uint8_t> bytes(n);
  // The random source does not fail on the systems we run on; should it, the bytes stay zero and exclusive creation
  // still keeps two writers apart.
  (void)crypto::RandomBytes(bytes);
  return text::Hex(bytes);
}

bool ourSID(std::string_view sid) { return sid == security::kSystemSid || sid == security::kAdministratorsSid; }

bool trustedSD(const files::Descriptor& sd) {
  if (sd.owner.empty() || !ourSID(sd.owner)) return false;
  if (!sd.hasDacl) return false;  // a null list allows everybody everything
  for (const auto& ace : sd.dacl) {
    if (ace.sid.empty()) return false;
    if (ace.type == files::kAceDeny) continue;
    if (ace.type != files::kAceAllow || !ourSID(ace.sid)) return false;
  }
  return true;
}

Result<DirState> inspectDir(const std::string& path) {
  auto name = files::BaseName(path);
  auto f = files::File::Open(path, {.access = files::Access::kAttributes,
                                    .disposition = files::Disposition::kOpenExisting,
                                    .share = files::kShareAll,
                                    .noFollow = true,
                                    .directory = true});
  if (!f) {
    if (hasCode(f.error(), {base::win::kFileNotFound, base::win::kPathNotFound})) return DirState::kMissing;
    if (hasCode(f.error(), {base::win::kAccessDenied, base::win::kSharingViolation})) return DirState::kForeign;
    return base::Wrap(name, f.error());
  }
  auto info = f->Stat();
  if (!info) return base::Wrap(name, info.error());
  if (info->isLink || !info->isDir) return DirState::kForeign;
  auto sd = files::SecurityOf(*f);
  if (!sd) return DirState::kForeign;
  return trustedSD(*sd) ? DirState::kOurs : DirState::kForeign;
}

Status createDir(const std::string& path) { return files::CreateDirWithSecurity(path, std::string(kTrustedSddl)); }

bool ownedByUs(const files::Descriptor& sd) { return !sd.owner.empty() && ourSID(sd.owner); }

bool putRight(const std::string& path) {
  auto f = files::File::Open(path, {.access = files::Access::kAttributes,
                                    .disposition = files::Disposition::kOpenExisting,
                                    .share = files::kShareAll,
                                    .noFollow = true,
                                    .directory = true});
  if (!f) return false;
  auto info = f->Stat();
  if (!info || info->isLink || !info->isDir) return false;
  auto sd = files::SecurityOf(*f);
  if (!sd || !ownedByUs(*sd)) return false;
  static_cast<void>(f->Close());
  // By handle, opened without following a link; the protected list passes to the files inside as Windows passes on
  // inherited entries.
  return files::SetSecurity(path, std::string(kTrustedSddl)).has_value();
}

Status Dir::ensure(const std::string& path) {
  auto name = files::BaseName(path);
  bool repairTried = false;  // once: a list that does not stay right is no longer ours to keep
  for (int attempt = 0; attempt < kEnsureAttempts; ++attempt) {
    auto state = inspectDir(path);
    if (!state) return base::Fail(state.error());
    if (*state == DirState::kOurs) return base::Ok();
    if (*state == DirState::kForeign && !std::exchange(repairTried, true) && putRight(path)) {
      Repaired.push_back(name);
      continue;  // the next attempt confirms it
    }
    if (*state == DirState::kForeign) {
      auto aside = path + ".bad-" + utcStamp() + "-" + randHex(3);
      if (auto moved = files::Rename(path, aside); !moved) {
        return base::Wrap("на месте " + name + " чужая папка или ссылка, отложить не удалось", moved.error());
      }
      Quarantined.push_back(files::BaseName(aside));
    }
    if (auto made = createDir(path); !made) {
      if (made.error().Is(base::errc::kExists)) continue;  // replaced under us: look again
      return base::Wrap("создание " + name, made.error());
    }
  }
  return base::Fail("папку " + name + " не удалось создать своей: её подменяют");
}

Status Dir::setAsideUnlessPlain(const std::string& path) {
  auto f = files::File::Open(path, {.access = files::Access::kRead,
                                    .disposition = files::Disposition::kOpenExisting,
                                    .share = files::kShareAll,
                                    .noFollow = true,
                                    .directory = true});
  // Nothing there, or what cannot be looked at (the file's own reader then reports it), is left as it is.
  if (!f) return base::Ok();
  auto info = f->Stat();
  if (!info || (!info->isLink && !info->isDir)) return base::Ok();
  static_cast<void>(f->Close());
  auto aside = path + ".bad-" + utcStamp() + "-" + randHex(3);
  if (auto moved = files::Rename(path, aside); !moved) {
    if (moved.error().Is(base::errc::kNotFound)) return base::Ok();
    return base::Wrap("на месте " + files::BaseName(path) + " не файл, отложить не удалось", moved.error());
  }
  Quarantined.push_back(files::BaseName(aside));
  return base::Ok();
}

Result<Dir> Prepare(const std::string& root) {
  if (root.empty()) return base::Fail("не задан каталог данных");
  auto abs = files::Absolute(root);
  if (!abs) return base::Wrap("каталог данных", abs.error());
  if (auto parent = files::CreateDirs(files::DirName(*abs)); !parent)
    return base::Wrap("каталог данных", parent.error());
  Dir dir{.Root = *abs, .Quarantined = {}, .Repaired = {}};
  if (auto ok = dir.ensure(dir.Root); !ok) return base::Wrap("каталог данных", ok.error());
  for (auto sub : kSubfolders) {
    if (auto ok = dir.ensure(files::Join(dir.Root, sub)); !ok)
      return base::Wrap("каталог " + std::string(sub), ok.error());
  }
  for (const std::string& state :
       {dir.Journal(), dir.SessionMark(), dir.ServiceLog(), dir.XrayConfig(), dir.XrayGamesConfig()}) {
    if (auto ok = dir.setAsideUnlessPlain(state); !ok) return base::Wrap("каталог данных", ok.error());
  }
  return dir;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  auto name = files::BaseName(path);
  auto tmp = files::Join(files::DirName(path), "." + name + "." + randHex(6) + ".tmp");
  auto f = files::CreateNew(tmp, mode);
  if (!f) return base::Wrap("запись " + name, f.error());
  std::vector<base::Error> failures;
  if (auto w = f->Write(data); !w) failures.push_back(w.error());
  if (auto s = f->Sync(); !s) failures.push_back(s.error());
  if (auto c = f->Close(); !c) failures.push_back(c.error());
  if (!failures.empty()) {
    (void)files::RemoveFile(tmp);
    return base::Wrap("запись " + name, joinErrors(failures));
  }
  if (auto r = files::Rename(tmp, path); !r) {
    (void)files::RemoveFile(tmp);
    return base::Wrap("запись " + name, r.error());
  }
  return base::Ok();
}

}  // namespace datadir
