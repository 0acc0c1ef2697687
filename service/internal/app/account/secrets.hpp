// The login secrets at rest: the client token, the owner's SID and the two subscription links, each one protected
// file in the data directory, with the rule its content must meet when it is read back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace app {

inline constexpr std::string_view kTokenFile = "token.bin";
inline constexpr std::string_view kOwnerFile = "owner.bin";
inline constexpr std::string_view kMobileFile = "mobile.bin";
inline constexpr std::string_view kSubFile = "sub.bin";

// 64 lower-case hexadecimal digits.
bool ValidToken(std::string_view token);
// "S-1-" and digits and hyphens, 5 to 184 bytes.
bool ValidOwner(std::string_view sid);
// https, a host, no user part, at most 2048 bytes.
bool ValidSubURL(std::string_view link);

using SealFunc = std::function<base::Result<std::string>(std::string_view)>;

// The login files of one data directory, sealed and opened with the service's protection.
class LoginFiles {
 public:
  LoginFiles(std::string dir, SealFunc protect, SealFunc unprotect)
      : dir_(std::move(dir)), protect_(std::move(protect)), unprotect_(std::move(unprotect)) {}

  std::string Path(std::string_view name) const;
  // Protects the plaintext and writes it atomically, owner-only; nothing is written when protecting fails.
  base::Status Save(std::string_view name, std::string_view plaintext) const;
  // The plaintext of a file.
  base::Result<std::string> Read(std::string_view name) const;
  // A missing file counts as removed.
  base::Status Remove(std::string_view name) const;

  // What start-up restores of the token, the owner and the mobile link. A file whose content breaks its rule is
  // deleted; one that cannot be read or opened stays and is reported, all such failures in one error.
  struct APISecrets {
    std::string token;
    std::string owner;
    std::string mobileURL;
    base::Status failures;
  };
  APISecrets LoadAPISecrets() const;
  // The main link, as it was stored (not trimmed again).
  base::Result<std::string> LoadSubURL() const;

 private:
  std::string dir_;
  SealFunc protect_;
  SealFunc unprotect_;
};

}  // namespace app
