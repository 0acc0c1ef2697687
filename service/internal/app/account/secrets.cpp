// Login files: sealed on write, checked on read, deleted when their content is unusable.
#include "service/internal/app/account/secrets.hpp"

#include "base/text/unicode.hpp"
#include "net/url/url.hpp"
#include "os/files/files.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

// Keeps login secrets as sealed files: Save seals and writes, Read loads and unseals, and the two
// loaders check the plaintext before handing it out. LoadAPISecrets treats its three files
// independently and gathers the failures, while LoadSubURL handles one file and returns its error
// directly. The object holds no cached content, so each load goes back to the disk.
constexpr size_t kMaxFile = 64 * 1024;

bool missing(const base::Error& e) { return e.Is(base::errc::kNotFound); }

}  // namespace

bool ValidToken(std::string_view token) {
  return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool ValidOwner(std::string_view sid) {
  // The character search starts at offset 4, past the prefix, because its "S" is not in the
  // allowed set. The minimum of 5 bytes refuses a bare "S-1-".
  return sid.size() >= 5 && sid.size() <= 184 && sid.starts_with("S-1-") &&
         sid.find_first_not_of("0123456789-", 4) == std::string_view::npos;
}

bool ValidSubURL(std::string_view link) {
  if (link.size() > 2048) return false;
  auto u = url::Parse(link);
  return u && u->scheme == "https" && !u->HostName().empty() && !u->userinfo;
}

std::string LoginFiles::Path(std::string_view name) const { return files::Join(dir_, name); }

base::Status LoginFiles::Save(std::string_view name, std::string_view plaintext) const {
  auto sealed = protect_(plaintext);
  if (!sealed) return base::Wrap("шифрование", sealed.error());
  return datadir::WriteFileAtomic(Path(name), *sealed, 0600);
}

base::Result<std::string> LoginFiles::Read(std::string_view name) const {
  auto raw = files::ReadFile(Path(name), kMaxFile);
  if (!raw) return base::Fail(raw.error());
  return unprotect_(*raw);
}

base::Status LoginFiles::Remove(std::string_view name) const {
  auto st = files::RemoveFile(Path(name));
  if (!st && !missing(st.error())) return st;
  return base::Ok();
}

LoginFiles::APISecrets LoginFiles::LoadAPISecrets() const {
  APISecrets out;
  std::string failures;
  struct File {
    std::string_view name;
    bool (*valid)(std::string_view);
    std::string* field;
  };
  // Each row ties a file to its rule and its target field. The main link is not here; LoadSubURL
  // reads it.
  for (const File& f : {File{kTokenFile, ValidToken, &out.token}, File{kOwnerFile, ValidOwner, &out.owner},
                        File{kMobileFile, ValidSubURL, &out.mobileURL}}) {
    auto plain = Read(f.name);
    if (!plain) {
      // A missing file leaves its field empty and is not reported. Other failures are joined with
      // line breaks, and the loop goes on to the next file.
      if (!missing(plain.error()))
        failures += (failures.empty() ? "" : "\n") + std::string(f.name) + ": " + plain.error().Message();
      continue;
    }
    // Trimming comes before the check, or a token stored with a final line break would fail the
    // exact length of 64.
    auto value = text::TrimSpace(*plain);
    if (f.valid(value)) {
      *f.field = std::string(value);
    } else {
      (void)Remove(f.name);  // unusable content: the next login writes a good one
    }
  }
  if (!failures.empty()) out.failures = base::Fail(failures);
  return out;
}

base::Result<std::string> LoginFiles::LoadSubURL() const {
  auto plain = Read(kSubFile);
  if (!plain) return base::Wrap("ссылка подписки", plain.error());
  // Unlike in LoadAPISecrets, a link that breaks the rule is reported and its file stays.
  if (!ValidSubURL(*plain)) return base::Fail("ссылка подписки: не https — нужен новый вход");
  return std::move(*plain);
}

}  // namespace app
