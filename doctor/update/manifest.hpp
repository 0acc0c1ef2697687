// The doctor's own signed manifest: the downloadable doctor builds, their checks, which of them count as usable,
// and the names of build files in the store folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doctor/updcore/store.hpp"

namespace doctor::update {

// The name the update core puts into its log messages for this store.
inline constexpr std::string_view kStoreLabel = "«Zuzeroа»";

// "kvelo-doctor-" + 1 to 64 of [0-9A-Za-z._-], not starting with ".", + ".exe"; case-sensitive.
bool IsBuildFile(std::string_view name);

// One downloadable build.
struct Entry {
  int64_t proto = 0;  // the service-mode protocol the build speaks
  int64_t build = 0;  // higher is newer
  std::string sha256;
  int64_t size = 0;
  std::string path;  // a build file name, stored directly in the store folder

  base::Status check() const;
  // Keyed by the build number in decimal.
  updcore::FileRef ref() const;

  static constexpr auto kJson = json::Record(json::Member("proto", &Entry::proto), json::Member("build", &Entry::build),
                                             json::Member("sha256", &Entry::sha256), json::Member("size", &Entry::size),
                                             json::Member("path", &Entry::path));
};

// The doctor manifest, believed only after its signature verified and ParseManifest passed.
struct Manifest {
  std::string kind;
  int64_t seq = 0;
  base::WallTime notAfter{};
  std::vector<Entry> entries;
  std::vector<int64_t> revoked;
  std::vector<std::string> mirrors;

  int64_t GetSeq() const { return seq; }
  bool Expired(base::WallTime now) const { return now > notAfter; }
  // The entries of that protocol newer than the built-in build and not revoked, newest first.
  std::vector<Entry> usable(int64_t proto, int64_t builtin) const;
};

// The whole check of a fetched or saved manifest's bytes; the signature is verified before, on the same bytes.
base::Result<Manifest> ParseManifest(std::string_view raw);

}  // namespace doctor::update
