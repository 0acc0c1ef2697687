// The subscription cache: the server profiles that the subscription link returns, in memory and in the protected
// file profiles.bin, so that the list, connecting and restoring a connection work without a download.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <optional>
#include <utility>

#include <tl/expected.hpp>
#include "base/context.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/sync.hpp"
#include "core/ipc/records.hpp"
#include "core/sub/sub.hpp"

namespace app {

class Service;
class StateLock;

// One server profile as cached.
struct CachedProfile {
  std::string ID;
  std::string Name;
  std::string Kind;
  bool CDN = false;  // always set for profiles of the mobile-route subscription
  bool Balancer = false;
  std::string Country;
  std::string Source;  // "main" or "mobile"; empty (older files) counts as "main"
  json::Raw Config;    // the profile's proxy-core configuration, byte for byte

  // Goes by the mobile route.
  bool Mobile() const { return CDN || Source == "mobile"; }
  // The id and the quoted name, for log lines.
  std::string String() const;

  static constexpr auto kJson = json::Record(
      json::Member("id", &CachedProfile::ID), json::Member("name", &CachedProfile::Name),
      json::Member("kind", &CachedProfile::Kind), json::Member("cdn", &CachedProfile::CDN),
      json::Member("balancer", &CachedProfile::Balancer), json::Optional("country", &CachedProfile::Country),
      json::Optional("source", &CachedProfile::Source), json::Member("config", &CachedProfile::Config));
};

// One downloaded subscription: the content of profiles.bin. A record stored in the cache is never changed in place:
// writers build a new one and swap the pointer under the state lock, so a reader may read it after releasing it.
struct SubCache {
  int64_t Version = 0;
  int64_t FetchedAt = 0;  // Unix seconds
  int64_t ExpiresAt = 0;  // Unix seconds; 0 = not given
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  std::vector<CachedProfile> Profiles;  // the main profiles, in the subscription's order
  int64_t Rev = 0;                      // the backend's subscription revision that this cache reflects
  std::vector<CachedProfile> Mobile;    // the mobile-route subscription's profiles
  int64_t MobileFetchedAt = 0;

  static constexpr auto kJson = json::Record(
      json::Member("v", &SubCache::Version), json::Member("fetchedAt", &SubCache::FetchedAt),
      json::Optional("expiresAt", &SubCache::ExpiresAt), json::Optional("upload", &SubCache::Upload),
      json::Optional("download", &SubCache::Download), json::Optional("total", &SubCache::Total),
      json::Member("profiles", &SubCache::Profiles), json::Optional("rev", &SubCache::Rev),
      json::Optional("mobile", &SubCache::Mobile), json::Optional("mobileFetchedAt", &SubCache::MobileFetchedAt));
};

using CacheRef = std::shared_ptr<const SubCache>;

// The cache's owner: loading it and the link at start, the one download in flight, the refresh task, and the
// methods `profiles` and `profiles.refresh`.
class ProfileCache {
 public:
  explicit ProfileCache(Service& core);

  // The current cache; none until one was loaded or downloaded.
  CacheRef Current(const StateLock&) const { return cache_; }
  // Swaps in a new record (the mobile route, a noted revision, sign-out).
  void Replace(const StateLock&, CacheRef next) { cache_ = std::move(next); }

  // The fingerprint of the link last downloaded.
  const std::string& FetchedKeyLocked(const StateLock&) const { return fetchedKey_; }

  // Downloads the subscription, sharing a download in flight.
  tl::expected<CacheRef, ipc::ErrorInfo> Fetch(const base::Context& ctx);

  // The start's load of sub.bin and profiles.bin; the failures of both, joined.
  base::Status LoadSecrets();
  // Writes the current cache to profiles.bin.
  void Save();
  // The background task "refresh": a download every RefreshEvery.
  void RefreshLoop();

  tl::expected<ipc::ProfilesResult, ipc::ErrorInfo> Profiles(const base::Context& ctx);
  tl::expected<ipc::ProfilesResult, ipc::ErrorInfo> ProfilesRefresh(const base::Context& ctx);

 private:
  struct Call {
    base::Signal done;
    CacheRef cache;
    std::optional<ipc::ErrorInfo> err;
  };
  enum class Attempt { kDone, kAgain };
  struct Once {
    CacheRef cache;
    std::optional<ipc::ErrorInfo> err;
    Attempt next = Attempt::kDone;
  };
  void run(const std::shared_ptr<Call>& call);
  Once fetchOnce(bool& linkAsked, bool retry);

  Service& core_;
  CacheRef cache_;          // under the state lock
  std::string fetchedKey_;  // under the state lock
  std::mutex fetchMu_;
  std::shared_ptr<Call> inflight_;  // under fetchMu_
};

// Protects the bytes and writes them atomically, owner-only.
base::Status SaveProtected(const Service& core, const std::string& path, std::string_view data);

// A download's error as the channel shows it, and whether it is an account state (true) or a passing failure.
std::pair<ipc::ErrorInfo, bool> SubError(const base::Error& e);

// Conversions of a download: the main subscription as a new cache, and the mobile route's profiles.
SubCache CacheFrom(const sub::Subscription& s, int64_t now);
std::vector<CachedProfile> MobileFrom(const sub::Subscription& s);
// The id of a profile as reached by the mobile route: 12 hex digits.
std::string MobileProfileID(std::string_view id);
// The visible list of a cache, without the own proxy.
ipc::ProfilesResult ResultOf(const SubCache& c);
// Whether two caches show the same list: ids and names in order, of both lists.
bool ProfilesSame(const SubCache* a, const SubCache* b);
// The one profile of the cache that is the wanted one under another id.
std::optional<CachedProfile> RenamedProfile(const SubCache* c, const CachedProfile& wanted);
// Two configurations equal but for their top-level "remarks", member order and white space.
bool SameWithoutRemarks(const json::Raw& a, const json::Raw& b);

}  // namespace app
