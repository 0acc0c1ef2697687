// The server address cache: the service looks server names up itself and pins the public addresses into the core's
// configuration; it keeps them in memory and in hosts.json, so that a later start, a failed lookup or a live switch
// can use them.
#include <algorithm>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "core/xcfg/build.hpp"
#include "net/address.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

constexpr size_t kStartNames = 32;
constexpr size_t kOtherNames = 64;
constexpr size_t kOtherRefresh = 32;
constexpr size_t kLookups = 8;
constexpr size_t kMaxIPs = 16;
constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxName = 253;
constexpr size_t kFileMax = 262144;
constexpr auto kFresh = 600s;
constexpr int64_t kUnknownAt = -62135596800;

bool inPrefix(const net::IpAddress& ip, std::string_view prefix) {
  auto p = net::Prefix::Parse(prefix);
  return p && p->Contains(ip);
}

// The addresses worth keeping: public IPv4 only, at most 16, in the order given.
std::vector<std::string> publicIPs(const std::vector<std::string>& list) {
  static constexpr std::string_view kPrivate[] = {"127.0.0.0/8",   "169.254.0.0/16", "224.0.0.0/4",   "10.0.0.0/8",
                                                  "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "198.18.0.0/15"};
  std::vector<std::string> out;
  for (const auto& text : list) {
    if (out.size() >= kMaxIPs) break;
    auto ip = net::IpAddress::Parse(text);
    if (!ip || !ip->IsV4() || text.find(':') != std::string::npos) continue;
    std::string canon = ip->ToString();
    if (canon == "0.0.0.0" || canon == "255.255.255.255") continue;
    if (std::any_of(std::begin(kPrivate), std::end(kPrivate), [&](std::string_view p) { return inPrefix(*ip, p); })) {
      continue;
    }
    out.push_back(canon);
  }
  return out;
}

bool sameIPs(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

bool fresh(const Sessions::HostEntry& e, WallClock::time_point now) {
  return !e.ips.empty() && e.at != WallClock::time_point{} && now - e.at < kFresh;
}

std::vector<std::string> namesOf(std::string_view config) {
  auto names = xcfg::ServerDomains(config);
  if (!names) return {};
  std::vector<std::string> out;
  for (auto& n : *names) {
    if (!net::IpAddress::Parse(n)) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

std::string Sessions::hostsPath() const { return files::Join(core_.deps().DataDir, "hosts.json"); }

Sessions::HostMap Sessions::resolveAll(const base::Context& ctx, const std::vector<std::string>& names) {
  const Deps& d = core_.deps();
  uint64_t gen = 0;
  {
    std::lock_guard lock(hostsMu_);
    gen = hostsGen_;
  }
  HostMap got;
  std::optional<base::Error> firstErr;
  std::mutex batchMu;
  base::Queue<int> slots(kLookups);
  {
    base::TaskGroup workers;
    for (const auto& name : names) {
      workers.Go("resolve-host", [&, name] {
        if (!slots.Push(ctx, 1)) return;
        base::Result<std::vector<net::IpAddress>> answer = base::Fail("нет поиска адресов");
        try {
          answer = d.Resolve(ctx, name);
        } catch (const std::exception& e) {
          answer = base::Fail(std::string("сбой поиска адреса: ") + e.what());
        }
        std::vector<std::string> ips;
        if (answer) {
          for (const auto& ip : *answer) {
            if (ip.IsV4() || ip.IsV4Mapped()) ips.push_back(ip.Unmap().ToString());
          }
        }
        {
          std::lock_guard lock(batchMu);
          if (!answer && !firstErr) firstErr = answer.error();
          if (!ips.empty()) got[name] = std::move(ips);
        }
        slots.TryPop();
      });
    }
    workers.Wait();
  }
  if (!firstErr && ctx.Ended()) firstErr = ctx.Err().error();

  bool due = false;
  size_t missing = 0, stale = 0;
  {
    std::lock_guard lock(hostsMu_);
    if (hostsGen_ != gen) return got;
    if (!hostCache_ || hostCache_->size() + names.size() > kMaxEntries) hostCache_.emplace();
    const auto now = WallClock::now();
    bool changed = false, stored = false;
    for (const auto& name : names) {
      auto& cache = *hostCache_;
      if (auto it = got.find(name); it != got.end()) {
        auto kept = publicIPs(it->second);
        if (kept.empty()) continue;
        auto old = cache.find(name);
        changed = changed || old == cache.end() || !sameIPs(old->second.ips, kept);
        cache[name] = HostEntry{kept, now};
        stored = true;
      } else if (auto old = cache.find(name); old != cache.end() && !old->second.ips.empty()) {
        got[name] = old->second.ips;
        ++stale;
      } else {
        ++missing;
      }
    }
    const auto mono = std::chrono::steady_clock::now();
    due = changed ||
          (stored && (hostsSavedAt_ == std::chrono::steady_clock::time_point{} || mono - hostsSavedAt_ >= kFresh));
    if (due) hostsSavedAt_ = mono;
  }
  if (due) core_.goSafe("hosts-save", [this] { saveHosts(); });
  const std::string err = firstErr ? firstErr->Message() : "";
  if (missing > 0) {
    base::LogWarn("адреса серверов не найдены, ядро спросит систему",
                  {{"count", static_cast<int64_t>(missing)}, {"of", static_cast<int64_t>(names.size())}, {"err", err}});
  } else if (stale > 0) {
    base::LogInfo("адреса серверов не обновились, взяты прежние",
                  {{"count", static_cast<int64_t>(stale)}, {"of", static_cast<int64_t>(names.size())}, {"err", err}});
  }
  return got;
}

Sessions::HostMap Sessions::serverHosts(const base::Context& ctx, std::string_view config) {
  if (!core_.deps().Resolve) return {};
  auto names = namesOf(config);
  if (names.empty()) return {};
  if (names.size() > kStartNames) names.resize(kStartNames);
  HostMap cached;
  {
    std::lock_guard lock(hostsMu_);
    const auto now = WallClock::now();
    for (const auto& n : names) {
      if (!hostCache_) break;
      if (auto it = hostCache_->find(n); it != hostCache_->end() && fresh(it->second, now)) cached[n] = it->second.ips;
    }
  }
  if (cached.size() == names.size()) {
    core_.goSafe("resolve", [this, names] {
      static_cast<void>(resolveAll(core_.ctx_.WithTimeout(core_.timing().ResolveTimeout), names));
    });
    return cached;
  }
  return resolveAll(ctx.WithTimeout(core_.timing().ResolveTimeout), names);
}

Sessions::HostMap Sessions::otherHosts(HostMap table) {
  CacheRef cache;
  {
    StateLock lock(core_.mu_);
    cache = core_.cache_->Current(lock);
  }
  if (!cache) return table;
  std::vector<std::string> refresh;
  {
    std::lock_guard lock(hostsMu_);
    const auto now = WallClock::now();
    for (const auto* list : {&cache->Profiles, &cache->Mobile}) {
      for (const auto& p : *list) {
        for (const auto& n : namesOf(p.Config.text())) {
          if (table.count(n) || table.size() >= kOtherNames) continue;
          const HostEntry* e = nullptr;
          if (hostCache_) {
            if (auto it = hostCache_->find(n); it != hostCache_->end()) e = &it->second;
          }
          if (e && !e->ips.empty()) table[n] = e->ips;
          if ((!e || !fresh(*e, now)) && refresh.size() < kOtherRefresh &&
              std::find(refresh.begin(), refresh.end(), n) == refresh.end()) {
            refresh.push_back(n);
          }
        }
      }
    }
  }
  if (!refresh.empty() && core_.deps().Resolve) {
    core_.goSafe("resolve-others", [this, refresh] {
      static_cast<void>(resolveAll(core_.ctx_.WithTimeout(core_.timing().ResolveTimeout), refresh));
    });
  }
  return table;
}

bool Sessions::liveHosts(const base::Context& ctx, const Run& r, std::string_view config, bool refresh) {
  if (!r.live) return false;
  const HostMap& pinned = r.live->opts.ServerHosts;
  auto names = xcfg::ServerDomains(config);
  if (!names) return false;
  std::vector<std::string> stale;
  auto check = [&] {
    stale.clear();
    std::lock_guard lock(hostsMu_);
    const auto now = WallClock::now();
    for (const auto& n : *names) {
      if (net::IpAddress::Parse(n)) continue;
      auto it = pinned.find(n);
      if (it == pinned.end()) return false;
      const HostEntry* e = nullptr;
      if (hostCache_) {
        if (auto c = hostCache_->find(n); c != hostCache_->end()) e = &c->second;
      }
      if (e && !e->ips.empty() && !sameIPs(e->ips, it->second)) return false;
      if (!e || !fresh(*e, now)) stale.push_back(n);
    }
    return true;
  };
  if (!check()) return false;
  if (refresh && !stale.empty() && core_.deps().Resolve) {
    static_cast<void>(resolveAll(ctx.WithTimeout(core_.timing().ResolveTimeout), stale));
    if (!check()) return false;
  }
  return true;
}

void Sessions::LoadHosts() {
  std::map<std::string, HostEntry> loaded;
  auto path = hostsPath();
  if (files::Exists(path)) {
    auto text = files::ReadFile(path, kFileMax + 1);
    std::optional<json::Value> v;
    if (!text) {
      base::LogWarn("адреса серверов не прочитаны", {{"err", text.error()}});
      return;
    }
    if (text->size() > kFileMax) {
      base::LogWarn("адреса серверов не прочитаны", {{"err", "hosts.json больше 262144 байт"}});
      return;
    }
    auto parsed = json::Parse(*text);
    if (!parsed || !(parsed->IsObject() || parsed->IsNull())) {
      base::LogWarn("адреса серверов не прочитаны", {{"err", "hosts.json не разобран"}});
      return;
    }
    const auto now = WallClock::now();
    if (const json::Object* obj = parsed->AsObject()) {
      for (const auto& e : *obj) {
        if (loaded.size() >= kMaxEntries) break;
        if (e.name.empty() || e.name.size() > kMaxName || !e.value.IsObject()) continue;
        std::vector<std::string> ips;
        if (const json::Value* list = e.value.Find("ips"); list && list->IsArray()) {
          for (const auto& ip : *list->AsArray()) {
            if (ip.IsString()) ips.push_back(*ip.AsString());
          }
        }
        ips = publicIPs(ips);
        if (ips.empty()) continue;
        WallClock::time_point at{};
        if (const json::Value* a = e.value.Find("at"); a && a->IsNumber()) {
          if (auto secs = a->AsNumber()->Int64(); secs && *secs != kUnknownAt) {
            auto t = WallClock::time_point(std::chrono::seconds(*secs));
            if (t <= now) at = t;
          }
        }
        loaded[e.name] = HostEntry{std::move(ips), at};
      }
    }
  }
  std::lock_guard lock(hostsMu_);
  hostCache_ = std::move(loaded);
}

void Sessions::saveHosts() {
  std::lock_guard file(hostsFileMu_);
  {
    StateLock lock(core_.mu_);
    if (!core_.loggedIn_) return;
  }
  json::Object top;
  {
    std::lock_guard lock(hostsMu_);
    if (!hostCache_) return;
    for (const auto& [name, e] : *hostCache_) {
      if (name.size() > kMaxName) continue;
      json::Array ips;
      for (const auto& ip : e.ips) ips.push_back(json::Value(ip));
      int64_t at = e.at == WallClock::time_point{}
                       ? kUnknownAt
                       : std::chrono::duration_cast<std::chrono::seconds>(e.at.time_since_epoch()).count();
      top.Append(name, json::Object{{"ips", std::move(ips)}, {"at", at}});
    }
  }
  if (auto written = datadir::WriteFileAtomic(hostsPath(), json::Write(json::Value(std::move(top))), 0600); !written) {
    base::LogWarn("адреса серверов не сохранены", {{"err", written.error()}});
  }
}

void Sessions::ForgetHosts() {
  std::lock_guard file(hostsFileMu_);
  {
    std::lock_guard lock(hostsMu_);
    hostCache_.reset();
    hostsSavedAt_ = {};
    ++hostsGen_;
  }
  auto removed = files::RemoveFile(hostsPath());
  if (!removed && !removed.error().Is(base::errc::kNotFound)) {
    base::LogWarn("адреса серверов не удалены", {{"err", removed.error()}});
  }
}

}  // namespace app
