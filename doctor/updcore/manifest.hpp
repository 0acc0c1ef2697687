// Signed manifests of both updaters: the signature rule and the built-in keys, mirror bases, the client manifest
// with its checks, version order and the staged rollout. Everything here is computation on values: the current time
// is passed in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"

namespace doctor::updcore {

inline constexpr size_t kManifestLimit = 65536;
inline constexpr int64_t kMaxFileSize = 64LL * 1024 * 1024;
inline constexpr size_t kMaxEntries = 32;
inline constexpr size_t kMaxMirrors = 8;
inline constexpr size_t kMaxRevoked = 256;
inline constexpr size_t kMaxNotes = 1000;  // code points

using PublicKey = crypto::Ed25519PublicKey;

// The built-in public keys from their Base64 texts (44 characters each, 32 bytes). A bad text fails the whole list:
// that is a build error of the program.
base::Result<std::vector<PublicKey>> ParseKeys(const std::vector<std::string>& texts);

// Whether a raw Ed25519 signature of exactly 64 bytes verifies the message under one of the keys. One error text
// for a wrong length, no key and a bad signature.
base::Status VerifySignature(const std::vector<PublicKey>& keys, std::string_view message, std::string_view sig);

// An absolute https folder address ending in "/", with a host and no user, query or fragment.
bool ValidMirror(std::string_view text);

// A parsed version: three numbers and the pre-release identifiers (no build metadata).
struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;

  // Semantic Versioning precedence: -1, 0 or 1.
  int Compare(const Version& other) const;
};

struct ParsedVersion {
  Version v;
  bool ok = false;
};
ParsedVersion ParseVersion(std::string_view text);

// 0..99: the stable bucket of an installation for a version; the installation is in an entry's rollout when its
// bucket is below the entry's percentage.
int RolloutBucket(std::string_view installID, std::string_view version);

// "OrvantaVPN-" + version + "-setup.exe".
std::string ClientFileName(std::string_view version);
// Recognises installer files by name, for clearing the update folder.
bool IsInstallerName(std::string_view name);

// Release notes: valid UTF-8, at most 1000 code points, no control or format character but the line feed.
base::Status CheckNotes(std::string_view notes);

// One offered client version.
struct ClientEntry {
  std::string version;
  std::string sha256;
  int64_t size = 0;
  std::string path;
  int rollout = 0;
  std::string notes;

  base::Status check() const;

  static constexpr auto kJson =
      json::Record(json::Member("version", &ClientEntry::version), json::Member("sha256", &ClientEntry::sha256),
                   json::Member("size", &ClientEntry::size), json::Member("path", &ClientEntry::path),
                   json::Member("rollout", &ClientEntry::rollout), json::Optional("notes", &ClientEntry::notes));
};

// A manifest's notAfter text: none when it is absent or the zero time of the writers' clock, an error when it is no
// RFC 3339 time.
base::Result<std::optional<base::WallTime>> ParseNotAfter(std::string_view text);

// The client manifest, believed only after its signature verified and ParseClientManifest passed.
struct ClientManifest {
  std::string kind;
  int64_t seq = 0;
  base::WallTime notAfter{};
  std::string minVersion;
  std::vector<ClientEntry> entries;
  std::vector<std::string> revoked;
  std::vector<std::string> mirrors;

  int64_t GetSeq() const { return seq; }
  bool Expired(base::WallTime now) const { return now > notAfter; }
  // The entries offered to this installation, newest first.
  std::vector<ClientEntry> Candidates(std::string_view running, std::string_view installID) const;
};

// The whole check of a fetched or saved manifest's bytes; the signature is verified before, on the same bytes.
base::Result<ClientManifest> ParseClientManifest(std::string_view raw);

// Whether a text is 64 lower-case hexadecimal digits.
bool ValidSha256(std::string_view text);

}  // namespace doctor::updcore
