// The folder and file checks and the private creations, over the file functions of both targets.
#include "doctor/trust/trust.hpp"

#include <array>
#include <vector>

#include "os/security/security.hpp"

namespace doctor::trust {
namespace {

constexpr std::string_view kTrustedInstallerSid = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Every right that changes the object, its children, its descriptor or its owner.
constexpr uint32_t kChangeRights =
    0x0002 /* write data, add file */ | 0x0004 /* append, add folder */ | 0x0010 /* write extended attributes */ |
    0x0040 /* delete child */ | 0x0100 /* write attributes */ | 0x00010000 /* delete */ | 0x00040000 /* write DAC */ |
    0x00080000 /* write owner */ | 0x10000000 /* generic all */ | 0x40000000 /* generic write */;

bool ours(std::string_view sid) { return sid == security::kSystemSid || sid == security::kAdministratorsSid; }

base::Error pathError(std::string_view op, const std::string& path, const base::Error& cause) {
  return cause.Wrap(std::string(op) + " " + path);
}

// The folders above path, the nearest last: "C:\a\b" gives "C:\" and "C:\a".
std::vector<std::string> ancestorsOf(const std::string& path) {
  std::vector<std::string> out;
  for (std::string dir = files::DirName(path); !dir.empty(); dir = files::DirName(dir)) {
    out.push_back(dir);
    if (files::DirName(dir) == dir) break;
  }
  return {out.rbegin(), out.rend()};
}

base::Result<files::File> openNoFollow(const std::string& path) {
  return files::File::Open(path, {.access = files::Access::kAttributes, .noFollow = true, .directory = true});
}

base::Status checkAncestor(const std::string& dir) {
  auto f = openNoFollow(dir);
  if (!f) return base::Wrap("папка " + dir, f.error());
  auto info = f->Stat();
  if (!info) return base::Wrap("папка " + dir, info.error());
  if (!info->isLink) return base::Ok();
  auto sd = files::SecurityOf(*f);
  if (!sd || !trustedLinkOwner(sd->owner)) {
    return base::Fail("папка лежит внутри ссылки на другое место", kLinkInside);
  }
  return base::Ok();
}

}  // namespace

bool trustedLinkOwner(std::string_view sid) { return ours(sid) || sid == kTrustedInstallerSid; }

base::Status trustedDescriptor(const files::Descriptor& sd) {
  if (!ours(sd.owner)) return base::Fail("чужой владелец");
  if (!sd.hasDacl) return base::Fail("нет защиты");
  for (const files::Ace& ace : sd.dacl) {
    if (ace.type == files::kAceAllow && !ours(ace.sid) && (ace.mask & kChangeRights) != 0) {
      return base::Fail("менять может другой пользователь");
    }
    if (ace.type != files::kAceAllow && ace.type != files::kAceDeny) return base::Fail("непонятные права");
  }
  return base::Ok();
}

base::Status checkDir(const std::string& given) {
  auto path = files::Absolute(given);
  if (!path) return base::Fail(pathError("open", given, path.error()));
  for (const std::string& dir : ancestorsOf(*path)) {
    if (auto st = checkAncestor(dir); !st) return st;
  }
  auto f = openNoFollow(*path);
  if (!f) return base::Fail(pathError("open", *path, f.error()));
  auto info = f->Stat();
  if (!info) return base::Fail(pathError("open", *path, info.error()));
  if (info->isLink || !info->isDir) return base::Fail("папка — ссылка на другое место");
  auto sd = files::SecurityOf(*f);
  if (!sd) return base::Wrap("права папки", sd.error());
  return trustedDescriptor(*sd);
}

base::Result<Trusted> openTrusted(const std::string& path, size_t limit) {
  auto f = files::File::Open(
      path, {.access = files::Access::kRead, .share = files::kShareRead, .noFollow = true, .directory = true});
  if (!f) return base::Fail(pathError("open", path, f.error()));
  auto info = f->Stat();
  if (!info) return base::Fail(pathError("open", path, info.error()));
  if (info->isDir || info->isLink) return base::Fail("копия — не обычный файл");
  if (info->links > 1) return base::Fail("у копии есть другие имена (жёсткая ссылка)");
  if (info->size > limit) return base::Fail("копия слишком большая");
  auto sd = files::SecurityOf(*f);
  if (!sd) return base::Wrap("права копии", sd.error());
  if (auto st = trustedDescriptor(*sd); !st) return base::Wrap("копия не прошла проверку прав", st.error());

  // The size may have grown since it was read: never take in more than the limit and one byte.
  Trusted out;
  std::array<char, 16384> buffer;
  while (out.contents.size() <= limit) {
    size_t want = std::min(buffer.size(), limit + 1 - out.contents.size());
    auto n = f->Read({buffer.data(), want});
    if (!n) return base::Wrap("чтение копии", n.error());
    if (*n == 0) break;
    out.contents.append(buffer.data(), *n);
  }
  if (out.contents.size() > limit) return base::Fail("копия слишком большая");
  out.file = std::move(*f);
  return out;
}

base::Result<files::File> createPrivate(const std::string& path) {
  security::PrivilegeScope restore("SeRestorePrivilege");
  auto f = files::File::Open(path, {.access = files::Access::kReadWrite,
                                    .disposition = files::Disposition::kCreateNew,
                                    .share = files::kShareNone,
                                    .noFollow = true,
                                    .security = std::string(kPrivateSddl)});
  if (!f) return base::Fail(pathError("create", path, f.error()));
  return f;
}

base::Status mkdirPrivate(const std::string& path) {
  security::PrivilegeScope restore("SeRestorePrivilege");
  auto made = files::CreateDirWithSecurity(path, std::string(kPrivateSddl));
  if (made) return base::Ok();
  if (made.error().Is(base::errc::kExists)) {
    if (auto info = files::Lstat(path); info && info->isDir && !info->isLink) return base::Ok();
  }
  return base::Fail(pathError("mkdir", path, made.error()));
}

}  // namespace doctor::trust
