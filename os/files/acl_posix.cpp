// Security descriptors on the native target: the owner uid and the mode bits, mapped plainly onto SIDs and rights.
// SDDL text is read only as far as that mapping needs: the owner SY or BA, and allow entries whose rights become the
// owner's bits (SY, BA, the owner) or everyone's bits (any other SID).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <string_view>

#include "base/syserr.hpp"
#include "os/files/acl.hpp"
#include "os/handle/handle.hpp"
#include "os/security/security.hpp"

namespace files {

namespace {

using security::NativeUserSid;

uint32_t rightsOf(unsigned bits) {
  if (bits == 7) return kFileAllAccess;
  uint32_t mask = 0;
  if (bits & 4) mask |= kFileGenericRead;
  if (bits & 2) mask |= kFileGenericWrite;
  if (bits & 1) mask |= kFileGenericExecute;
  return mask;
}

unsigned bitsOf(uint32_t mask) {
  constexpr uint32_t kGenericAll = 0x10000000, kGenericRead = 0x80000000, kGenericWrite = 0x40000000,
                     kGenericExecute = 0x20000000;
  if ((mask & kGenericAll) || (mask & kFileAllAccess) == kFileAllAccess) return 7;
  unsigned bits = 0;
  if (mask & (kGenericRead | 0x1)) bits |= 4;
  if (mask & (kGenericWrite | 0x2)) bits |= 2;
  if (mask & (kGenericExecute | 0x20)) bits |= 1;
  return bits;
}

std::string sidOfAlias(std::string_view s) {
  if (s == "SY") return std::string(security::kSystemSid);
  if (s == "BA") return std::string(security::kAdministratorsSid);
  if (s == "IU") return std::string(security::kInteractiveSid);
  if (s == "WD") return std::string(security::kEveryoneSid);
  if (s == "AU") return "S-1-5-11";
  if (s == "BU") return "S-1-5-32-545";
  if (s == "OW") return "S-1-3-4";
  return std::string(s);
}

uint32_t rightsOfText(std::string_view s) {
  if (s.starts_with("0x") || s.starts_with("0X")) {
    uint32_t mask = 0;
    std::from_chars(s.data() + 2, s.data() + s.size(), mask, 16);
    return mask;
  }
  uint32_t mask = 0;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    auto r = s.substr(i, 2);
    if (r == "FA" || r == "GA") mask |= kFileAllAccess;
    if (r == "FR" || r == "GR") mask |= kFileGenericRead;
    if (r == "FW" || r == "GW") mask |= kFileGenericWrite;
    if (r == "FX" || r == "GX") mask |= kFileGenericExecute;
  }
  return mask;
}

struct Parsed {
  std::string owner;
  bool protectedDacl = false;
  std::vector<Ace> dacl;
};

base::Result<Parsed> parseSddl(std::string_view s) {
  Parsed p;
  auto bad = [] { return base::Fail(base::SystemError("SDDL", base::win::kInvalidParameter)); };
  while (!s.empty()) {
    if (s.starts_with("O:")) {
      s.remove_prefix(2);
      size_t end = s.find(':');
      end = end == std::string_view::npos ? s.size() : end - 1;  // the next section's letter precedes its colon
      p.owner = sidOfAlias(s.substr(0, end));
      s.remove_prefix(end);
    } else if (s.starts_with("G:")) {
      s.remove_prefix(2);
      size_t end = s.find(':');
      end = end == std::string_view::npos ? s.size() : end - 1;
      s.remove_prefix(end);
    } else if (s.starts_with("D:")) {
      s.remove_prefix(2);
      while (!s.empty() && s[0] != '(' && s[0] != 'S') {
        if (s[0] == 'P') p.protectedDacl = true;
        s.remove_prefix(1);
      }
      while (!s.empty() && s[0] == '(') {
        size_t close = s.find(')');
        if (close == std::string_view::npos) return bad();
        // (type;flags;rights;object;inherited object;sid)
        std::vector<std::string_view> f;
        auto body = s.substr(1, close - 1);
        for (size_t at = 0;;) {
          size_t semi = body.find(';', at);
          f.push_back(body.substr(at, semi == std::string_view::npos ? body.npos : semi - at));
          if (semi == std::string_view::npos) break;
          at = semi + 1;
        }
        if (f.size() != 6) return bad();
        Ace ace;
        if (f[0] == "A") {
          ace.type = kAceAllow;
        } else if (f[0] == "D") {
          ace.type = kAceDeny;
        } else {
          return bad();
        }
        ace.mask = rightsOfText(f[2]);
        ace.sid = sidOfAlias(f[5]);
        p.dacl.push_back(std::move(ace));
        s.remove_prefix(close + 1);
      }
    } else if (s.starts_with("S:")) {
      break;  // audit entries mean nothing here
    } else {
      return bad();
    }
  }
  return p;
}

std::string groupSid(gid_t gid) {
  if (gid == 0) return std::string(security::kAdministratorsSid);
  return "S-1-5-21-0-0-1-" + std::to_string(gid);
}

base::Result<Descriptor> descriptorOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return base::Fail(base::LastSystemError("GetSecurityInfo").Wrap(BaseName(path)));
  }
  Descriptor d;
  d.owner = NativeUserSid(st.st_uid);
  d.hasDacl = true;
  d.isProtected = true;
  auto add = [&](unsigned bits, std::string sid) {
    if (bits != 0) d.dacl.push_back({kAceAllow, 0, rightsOf(bits), std::move(sid)});
  };
  add((st.st_mode >> 6) & 7, d.owner);
  add((st.st_mode >> 3) & 7, groupSid(st.st_gid));
  add(st.st_mode & 7, std::string(security::kEveryoneSid));
  return d;
}

}  // namespace

base::Result<Descriptor> SecurityOf(const File& file) { return descriptorOf(file.NativeFd(), file.path()); }

namespace {

// The folder's entries but "." and "..", read through a descriptor of its own so that the folder's stays open.
base::Result<std::vector<std::string>> namesIn(int dir, const std::string& path) {
  int listing = ::dup(dir);
  if (listing < 0) return base::Fail(base::LastSystemError("FindFirstFileW").Wrap(BaseName(path)));
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return base::Fail(base::LastSystemError("FindFirstFileW").Wrap(BaseName(path)));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Empties the open folder: each entry is looked at and removed relative to the folder's descriptor, so that no
// rename above it changes what is reached; a folder is entered only when opened as one without following a link.
base::Status emptyFolder(int dir, const std::string& path) {
  auto names = namesIn(dir, path);
  if (!names) return base::Fail(names.error());
  for (const auto& name : *names) {
    std::string at = Join(path, name);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::LastSystemError("GetFileInformationByHandle").Wrap(BaseName(at)));
    }
    if (S_ISDIR(st.st_mode)) {
      handle::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return base::Fail(base::LastSystemError("CreateFileW").Wrap(BaseName(at)));
      if (auto emptied = emptyFolder(sub.get(), at); !emptied) return emptied;
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      const char* what = S_ISDIR(st.st_mode) ? "RemoveDirectoryW" : "DeleteFileW";
      return base::Fail(base::LastSystemError(what).Wrap(BaseName(at)));
    }
  }
  return base::Ok();
}

}  // namespace

base::Status RemoveTree(const std::string& path, const std::function<bool(const Descriptor&)>& accept) {
  handle::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir && errno == ENOENT) return base::Fail(BaseName(path) + ": нет такой папки", base::errc::kNotFound);
  if (!dir && (errno == ELOOP || errno == ENOTDIR)) {
    return base::Fail(BaseName(path) + ": ссылка или не папка", kNotAFolder);
  }
  if (!dir && errno == EACCES) return base::Fail(BaseName(path) + ": папка закрыта от администраторов", kNotAccepted);
  if (!dir) return base::Fail(base::LastSystemError("CreateFileW").Wrap(BaseName(path)));
  auto sd = descriptorOf(dir.get(), path);
  if (!sd) return base::Fail(sd.error());
  if (!accept(*sd)) return base::Fail(BaseName(path) + ": папка не наша", kNotAccepted);
  if (auto emptied = emptyFolder(dir.get(), path); !emptied) return emptied;
  if (::rmdir(path.c_str()) != 0) return base::Fail(base::LastSystemError("RemoveDirectoryW").Wrap(BaseName(path)));
  return base::Ok();
}

namespace {

// The uid of an owner SID, as NativeUserSid names uids: SY is uid 0, another user's SID of that form its uid, and any
// other SID (BA among them) this process's own uid.
uid_t ownerUid(const std::string& sid) {
  if (sid == security::kSystemSid) return 0;
  constexpr std::string_view kUser = "S-1-5-21-0-0-0-";
  uid_t uid = 0;
  if (sid.starts_with(kUser)) {
    auto [end, ec] = std::from_chars(sid.data() + kUser.size(), sid.data() + sid.size(), uid);
    if (ec == std::errc() && end == sid.data() + sid.size()) return uid;
  }
  return geteuid();
}

base::Status applyParsed(const std::string& path, const Parsed& p) {
  unsigned user = 0, other = 0;
  for (const auto& ace : p.dacl) {
    if (ace.type != kAceAllow) continue;
    bool ours = ace.sid == security::kSystemSid || ace.sid == security::kAdministratorsSid || ace.sid == p.owner;
    (ours ? user : other) |= bitsOf(ace.mask);
  }
  if (::chmod(path.c_str(), user << 6 | other << 3 | other) != 0) {
    return base::Fail(base::LastSystemError("SetSecurityInfo").Wrap(BaseName(path)));
  }
  if (!p.owner.empty()) {
    uid_t uid = ownerUid(p.owner);
    if (::lchown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
      return base::Fail(base::LastSystemError("SetSecurityInfo").Wrap(BaseName(path)));
    }
  }
  return base::Ok();
}

}  // namespace

base::Status CreateDirWithSecurity(const std::string& path, const std::string& sddl) {
  auto parsed = parseSddl(sddl);
  if (!parsed) return base::Fail(parsed.error());
  if (::mkdir(path.c_str(), 0700) != 0)
    return base::Fail(base::LastSystemError("CreateDirectoryW").Wrap(BaseName(path)));
  return applyParsed(path, *parsed);
}

base::Status SetSecurity(const std::string& path, const std::string& sddl) {
  auto parsed = parseSddl(sddl);
  if (!parsed) return base::Fail(parsed.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::LastSystemError("CreateFileW").Wrap(BaseName(path)));
  if (S_ISLNK(st.st_mode))
    return base::Fail(base::SystemError("SetSecurityInfo", base::win::kAccessDenied).Wrap(BaseName(path)));
  return applyParsed(path, *parsed);
}

}  // namespace files
