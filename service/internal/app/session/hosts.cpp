// The server address cache: look-ups in batches, the cache and its file, and the three kinds of host table.
#include "service/internal/app/session/hosts.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "core/xcfg/build.hpp"
#include "doctor/mask/mask.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// An entry is fresh while its age is strictly below this; at exactly 600 s it counts as old and is
// looked up again.
constexpr auto kFreshFor = 600s;  // also how often an unchanged cache is saved
// serverHosts cuts its list to this many names; names beyond it get no entry in the table it
// returns.
constexpr size_t kStartNames = 32;
constexpr size_t kOtherNames = 64;
// Caps one background batch of otherHosts; old names beyond it wait for a later call.
constexpr size_t kOtherRefresh = 32;
constexpr size_t kParallel = 8;
constexpr size_t kMaxIPs = 16;
// Bounds both what loadHosts takes from the file and the cache in memory, which resolveAll empties
// whole rather than let it pass this size.
constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxName = 253;
// A larger file is refused unread by readHostsFile, and loadHosts then leaves the cache as it was.
constexpr size_t kMaxFile = 262144;

// Addresses that are no server's on the internet: unspecified, broadcast, loopback, link-local, multicast, private,
// shared (carrier-grade NAT) and benchmarking.
const std::vector<net::Prefix>& notPublic() {
  // Parsed once, on the first call; the language makes that initialisation safe when several
  // threads arrive together.
  static const std::vector<net::Prefix> list = [] {
    std::vector<net::Prefix> out;
    for (const char* p : {"0.0.0.0/32", "255.255.255.255/32", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4",
                          "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "198.18.0.0/15"})
      out.push_back(net::Prefix::Parse(p).value());
    return out;
  }();
  return list;
}

// A configuration whose names cannot be taken counts here as one without names. liveHosts asks
// xcfg itself, because it has to tell the two apart.
std::vector<std::string> namesOf(std::string_view config) {
  auto names = xcfg::ServerDomains(config);
  return names ? *names : std::vector<std::string>{};
}

// Callers get "no table" instead of an empty one, so they have a single case to test.
std::optional<HostTable> orNone(HostTable t) {
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<base::WallTime> loadedAt(int64_t seconds, base::WallTime now) {
  // An unknown time, or one the clock cannot hold (beyond some 290 years of 1970), is unknown.
  constexpr int64_t kRange = int64_t{9'000'000'000};
  // The range is tested before the conversion, which could overflow: even in nanoseconds
  // 9'000'000'000 s is 9.0e18, still below the int64 limit of about 9.22e18.
  if (seconds == kUnknownAt || seconds > kRange || seconds < -kRange) return std::nullopt;
  base::WallTime at{std::chrono::seconds(seconds)};
  // A time ahead of the clock would give a negative age and keep the entry fresh for too long.
  // With no time the entry is never fresh, yet its addresses still serve as a fallback.
  if (at > now) return std::nullopt;
  return at;
}

}  // namespace

// Keeps the order and any repeats of the input. The limit counts the addresses kept, not those
// read, so rejected ones do not use it up.
std::vector<std::string> publicIPs(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  for (const auto& text : ips) {
    if (out.size() == kMaxIPs) break;
    auto ip = net::IpAddress::Parse(text);
    if (!ip || !ip->IsV4()) continue;  // IPv6 notation, an IPv4-mapped one included, is dropped
    if (std::any_of(notPublic().begin(), notPublic().end(), [&](const net::Prefix& p) { return p.Contains(*ip); }))
      continue;
    out.push_back(ip->ToString());
  }
  return out;
}

// Takes copies, so sorting leaves the callers' lists alone. Order does not matter but repeats do:
// {a, b} equals {b, a}, while {a, a} differs from {a}.
bool sameIPs(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

std::string maskErr(const std::optional<base::Error>& err) {
  if (!err) return {};
  return doctor::mask::MaskLog(err->Message());
}

// Three outcomes: no value when the file is absent or holds JSON null, an error when it cannot be
// read or has the wrong shape, otherwise the records. One malformed record rejects the whole file;
// nothing is taken in part.
base::Result<std::optional<std::map<std::string, hostRecord>>> readHostsFile(const std::string& path) {
  const std::string name = files::BaseName(path);
  auto text = files::ReadFile(path, kMaxFile);
  if (!text) {
    if (text.error().Is(base::errc::kNotFound)) return std::nullopt;
    if (text.error().Is(base::errc::kTooLarge))
      return base::Fail(fmt::format("{} больше {} байт", name, kMaxFile), base::errc::kTooLarge);
    return base::Fail(text.error());
  }
  auto bad = [&] { return base::Fail(name + " не разобран", base::errc::kInvalid); };
  auto doc = json::Parse(*text);
  if (!doc) return bad();
  if (doc->type() == json::Type::kNull) return std::nullopt;
  const json::Object* members = doc->AsObject();
  if (members == nullptr) return bad();
  std::map<std::string, hostRecord> out;
  for (const auto& [host, value] : *members) {
    const json::Object* record = value.AsObject();
    if (record == nullptr) return bad();
    hostRecord r;
    // Absent or null "ips" leaves the list empty, which is no error here; loadHosts later skips
    // such a record.
    if (const json::Value* ips = record->FindExact("ips"); ips != nullptr && ips->type() != json::Type::kNull) {
      const json::Array* list = ips->AsArray();
      if (list == nullptr) return bad();
      for (const auto& ip : *list) {
        if (ip.AsString() == nullptr) return bad();
        r.ips.push_back(*ip.AsString());
      }
    }
    if (const json::Value* at = record->FindExact("at"); at != nullptr && at->type() != json::Type::kNull) {
      auto seconds = at->AsNumber() ? at->AsNumber()->Int64() : base::Result<int64_t>(base::Fail("no number"));
      if (!seconds) return bad();
      r.at = *seconds;
    }
    out[host] = std::move(r);
  }
  return out;
}

HostCache::HostCache(Options options) : o_(std::move(options)) {}

base::WallTime HostCache::now() const { return o_.clock ? o_.clock->WallNow() : std::chrono::system_clock::now(); }

// Both addresses and a known time are needed, so an entry loaded without a usable time is looked
// up again at the next chance.
bool HostCache::fresh(const hostEntry& e, base::WallTime at) const {
  return !e.ips.empty() && e.at && at - *e.at < kFreshFor;
}

// Turns whatever the look-up throws into an error, so one throwing name counts as failed and the
// worker goes on to the next.
base::Result<std::vector<std::string>> HostCache::resolve(const base::Context& ctx, std::string_view name) {
  base::Result<std::vector<net::IpAddress>> found = base::Fail("no look-up");
  try {
    found = o_.resolve(ctx, name);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("сбой поиска адреса: {}", e.what()));
  } catch (...) {
    return base::Fail("сбой поиска адреса: неизвестная ошибка");
  }
  if (!found) return base::Fail(found.error());
  std::vector<std::string> out;
  for (const auto& ip : *found) {
    net::IpAddress v4 = ip.Unmap();
    if (v4.IsV4()) out.push_back(v4.ToString());
  }
  return out;
}

// Looks the names up, merges the answers into the cache and returns a table for the caller. A name
// without an answer falls back to its cached addresses, however old. Answers that are not public
// go into the table but never into the cache.
std::optional<HostTable> HostCache::resolveAll(const base::Context& ctx, const std::vector<std::string>& names) {
  uint64_t gen = 0;
  {
    std::lock_guard lock(hostsMu);
    // Remembered before the look-ups, which run without hostsMu, so that a forgetHosts in the
    // meantime can be noticed afterwards.
    gen = hostsGen;
  }

  // Look-ups, at most kParallel at once; once the context ends the names left are not asked.
  HostTable found;
  std::optional<base::Error> firstErr;
  std::mutex batchMu;
  std::atomic<size_t> next{0};
  {
    base::TaskGroup workers;
    for (size_t w = 0; w < std::min(kParallel, names.size()); w++) {
      workers.Go("resolve-host", [&] {
        RecoverLog("resolve-host", [&] {
          // The shared counter hands each index to one worker only. With 10 names, eight workers
          // take 0 to 7 and whichever finish first take 8 and 9.
          for (size_t i = next++; i < names.size() && !ctx.Ended(); i = next++) {
            auto ips = resolve(ctx, names[i]);
            // Locked only after the look-up has returned; taken earlier, it would make the
            // look-ups run one by one.
            std::lock_guard lock(batchMu);
            if (!ips) {
              if (!firstErr) firstErr = ips.error();
            } else if (!ips->empty()) {
              found[names[i]] = std::move(*ips);
            }
          }
        });
      });
    }
    // From here on found and firstErr are read without batchMu, which is right only because every
    // worker has finished.
    workers.Wait();
  }
  if (!firstErr && ctx.Ended()) firstErr = ctx.Err().error();

  size_t staleUsed = 0, missing = 0;
  bool due = false;
  {
    std::lock_guard lock(hostsMu);
    if (hostsGen != gen) return orNone(std::move(found));  // forgotten meanwhile: the new cache stays empty
    // The sum counts every asked name as new: 250 entries and 8 names make 258, so the cache
    // starts afresh even if some of the 8 are already in it.
    if (!hostCache || hostCache->size() + names.size() > kMaxEntries) hostCache.emplace();
    const base::WallTime at = now();
    bool changed = false, stored = false;
    for (const auto& name : names) {
      auto got = found.find(name);
      auto cached = hostCache->find(name);
      if (got != found.end()) {
        auto kept = publicIPs(got->second);
        if (kept.empty()) continue;  // this start uses them; the cache keeps what it had
        if (cached == hostCache->end() || !sameIPs(cached->second.ips, kept)) changed = true;
        (*hostCache)[name] = hostEntry{std::move(kept), at};
        stored = true;
      } else if (cached != hostCache->end() && !cached->second.ips.empty()) {
        found[name] = cached->second.ips;
        staleUsed++;
      } else {
        missing++;
      }
    }
    // Changed addresses are saved at once; unchanged ones only to renew their times. With the last
    // save 300 s ago an unchanged batch writes nothing, at 700 s it does.
    due = changed || (stored && (!hostsSavedAt || at - *hostsSavedAt >= kFreshFor));
    // Set under the lock, before the write itself, so that a batch ending right after this one
    // does not schedule the same save again.
    if (due) hostsSavedAt = at;
  }
  // Scheduled after the block has released hostsMu, because saveHosts takes that lock itself.
  if (due && o_.goSafe) o_.goSafe("hosts-save", [this] { saveHosts(); });

  if (missing > 0) {
    base::LogWarn("адреса серверов не найдены, ядро спросит систему",
                  {{"count", missing}, {"of", names.size()}, {"err", maskErr(firstErr)}});
  } else if (staleUsed > 0) {
    base::LogInfo("адреса серверов не обновились, взяты прежние",
                  {{"count", staleUsed}, {"of", names.size()}, {"err", maskErr(firstErr)}});
  }
  return orNone(std::move(found));
}

// The context comes from the cache's own lifetime, not from the caller's, so the look-up can
// outlast the start that asked for it. The timeout begins when the task runs.
void HostCache::refreshLater(std::string task, std::vector<std::string> names) {
  if (!o_.goSafe) return;
  o_.goSafe(std::move(task),
            [this, names = std::move(names)] { (void)resolveAll(o_.lifetime.WithTimeout(o_.resolveTimeout), names); });
}

// All or nothing: with two of three names fresh, all three are looked up and the caller waits, up
// to the timeout.
std::optional<HostTable> HostCache::serverHosts(const base::Context& ctx, std::string_view config) {
  if (!o_.resolve) return std::nullopt;
  std::vector<std::string> names = namesOf(config);
  if (names.empty()) return std::nullopt;
  if (names.size() > kStartNames) names.resize(kStartNames);

  HostTable cached;
  {
    std::lock_guard lock(hostsMu);
    const base::WallTime at = now();
    for (const auto& name : names) {
      if (!hostCache) break;
      auto it = hostCache->find(name);
      if (it != hostCache->end() && fresh(it->second, at)) cached[name] = it->second.ips;
    }
  }
  if (cached.size() == names.size()) {
    // The start does not wait: the same names are looked up again behind it.
    refreshLater("resolve", names);
    return cached;
  }
  return resolveAll(ctx.WithTimeout(o_.resolveTimeout), names);
}

// Never waits for a look-up: it adds what the cache holds, even old addresses, to the given table,
// whose own entries win. Names that are old or unknown are looked up behind it for a later call.
std::optional<HostTable> HostCache::otherHosts(const std::optional<HostTable>& given) {
  auto configs = o_.profileConfigs ? o_.profileConfigs() : std::nullopt;
  if (!configs) return given;
  std::vector<std::vector<std::string>> perProfile;
  for (const auto& c : *configs) perProfile.push_back(namesOf(c));

  HostTable table = given.value_or(HostTable{});
  std::vector<std::string> refresh;
  {
    std::lock_guard lock(hostsMu);
    const base::WallTime at = now();
    for (const auto& names : perProfile) {
      for (const auto& name : names) {
        // Once the table is full the remaining names are skipped altogether, so they are not
        // queued for a refresh either.
        if (table.count(name) || table.size() >= kOtherNames) continue;
        const hostEntry* e = nullptr;
        if (hostCache) {
          auto it = hostCache->find(name);
          if (it != hostCache->end()) e = &it->second;
        }
        if (e != nullptr && !e->ips.empty()) table[name] = e->ips;
        bool old = e == nullptr || !e->at || at - *e->at >= kFreshFor;
        // A name without addresses does not enter the table, so it can come up again from another
        // profile; the search keeps it from being queued twice.
        if (old && refresh.size() < kOtherRefresh && std::find(refresh.begin(), refresh.end(), name) == refresh.end())
          refresh.push_back(name);
      }
    }
  }
  if (!refresh.empty() && o_.resolve) refreshLater("resolve-others", std::move(refresh));
  return orNone(std::move(table));
}

// Fails when the running table lacks a name or the cache now holds other addresses for it. A name
// the cache knows nothing about passes, but is reported as stale when the caller asks for that
// list.
HostCache::check HostCache::liveCheck(const HostTable& running, const std::vector<std::string>& names,
                                      std::vector<std::string>* stale) {
  std::lock_guard lock(hostsMu);
  const base::WallTime at = now();
  for (const auto& name : names) {
    auto have = running.find(name);
    if (have == running.end()) return check::kFail;
    const hostEntry* e = nullptr;
    if (hostCache) {
      auto it = hostCache->find(name);
      if (it != hostCache->end() && !it->second.ips.empty()) e = &it->second;
    }
    // The name's addresses changed since the core started: it would reach an old address.
    if (e != nullptr && !sameIPs(e->ips, have->second)) return check::kFail;
    if (stale && (e == nullptr || !fresh(*e, at))) stale->push_back(name);
  }
  return check::kPass;
}

// The flag tells whether the running core's table still suits this configuration. The table can be
// absent while the flag is true: a configuration without names passes against an empty table.
std::pair<std::optional<HostTable>, bool> HostCache::liveHosts(const base::Context& ctx, const HostTable& running,
                                                               std::string_view config, bool refresh) {
  auto names = xcfg::ServerDomains(config);
  if (!names) return {std::nullopt, false};
  std::vector<std::string> stale;
  if (liveCheck(running, *names, &stale) == check::kFail) return {std::nullopt, false};
  if (refresh && !stale.empty() && o_.resolve) {
    (void)resolveAll(ctx.WithTimeout(o_.resolveTimeout), stale);
    // The look-up may have put new addresses into the cache, so the comparison is repeated. If it
    // failed, the cache is unchanged and the running table passes again.
    if (liveCheck(running, *names, nullptr) == check::kFail) return {std::nullopt, false};
  }
  // The table the core already runs with is returned whole, not one rebuilt from the cache.
  return {orNone(running), true};
}

void HostCache::loadHosts() {
  auto file = readHostsFile(o_.path);
  if (!file) {
    base::LogWarn("адреса серверов не прочитаны", {{"err", maskErr(file.error())}});
    return;
  }
  cacheMap next;
  const base::WallTime at = now();
  for (auto& [name, record] : file->value_or(std::map<std::string, hostRecord>{})) {
    if (next.size() == kMaxEntries) break;
    if (name.empty() || name.size() > kMaxName) continue;
    // The file's addresses pass the same filter as fresh answers, so a private address written
    // there does not enter the cache.
    auto ips = publicIPs(record.ips);
    if (ips.empty()) continue;
    next[name] = hostEntry{std::move(ips), loadedAt(record.at, at)};
  }
  // Reading and filtering are done before the lock, which then covers only the swap of the whole
  // cache.
  std::lock_guard lock(hostsMu);
  hostCache = std::move(next);
}

void HostCache::saveHosts() {
  // Held from the login check to the end of the write, so forgetHosts cannot remove the file in
  // between and have it written back. Where both locks are needed, this one is taken before
  // hostsMu.
  std::lock_guard fileLock(hostsFileMu);
  if (!o_.linkStored || !o_.linkStored()) return;  // nobody is logged in
  json::Object doc;
  {
    // Held only while the entries are copied into the document; look-ups need not wait for the
    // disk.
    std::lock_guard lock(hostsMu);
    if (hostCache) {
      for (const auto& [name, e] : *hostCache) {
        if (name.size() > kMaxName) continue;
        json::Array ips(e.ips.begin(), e.ips.end());
        int64_t at =
            e.at ? std::chrono::duration_cast<std::chrono::seconds>(e.at->time_since_epoch()).count() : kUnknownAt;
        doc.Append(name, json::Object{{"ips", std::move(ips)}, {"at", at}});
      }
    }
  }
  if (auto written = datadir::WriteFileAtomic(o_.path, json::Write(json::Value(std::move(doc))), 0600); !written)
    base::LogWarn("адреса серверов не сохранены", {{"err", maskErr(written.error())}});
}

void HostCache::forgetHosts() {
  std::lock_guard fileLock(hostsFileMu);
  {
    std::lock_guard lock(hostsMu);
    hostCache.reset();
    hostsSavedAt.reset();
    // A batch still in flight sees the new number and leaves the cache alone, so forgotten names
    // do not return.
    hostsGen++;
  }
  if (auto removed = files::RemoveFile(o_.path); !removed && !removed.error().Is(base::errc::kNotFound))
    base::LogWarn("адреса серверов не удалены", {{"err", maskErr(removed.error())}});
}

}  // namespace app
