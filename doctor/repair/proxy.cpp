// The proxy repairs: the WinINet settings, PAC addresses and environment variables that point at a dead proxy, and
// the WinHTTP proxy. Both act on the dead targets of the same proxy issues that the findings report.
#include <algorithm>
#include <map>

#include "base/text/encoding.hpp"
#include "base/text/unicode.hpp"
#include "doctor/collect/proxy.hpp"
#include "doctor/collect/proxyissues.hpp"
#include "doctor/repair/actions.hpp"

namespace doctor::repair {
namespace {

using collect::ProxyIssue;

constexpr std::string_view kEnable = "ProxyEnable";
constexpr std::string_view kPAC = "AutoConfigURL";

// The connection blobs, each with its own copy of the proxy flags.
const std::vector<std::string>& blobNames() {
  static const std::vector<std::string> names = {"DefaultConnectionSettings", "SavedLegacySettings"};
  return names;
}

// What to clear in one hive.
struct HiveFix {
  bool proxy = false;
  bool pac = false;
};

base::Status openAndSet(const RegPlace& where, const std::function<base::Status(registry::Key&)>& fn) {
  auto key = registry::Key::Open(where.root, where.path, true);
  if (!key) return base::Wrap("раздел " + where.path, key.error());
  return fn(*key);
}

// Turns the proxy off in one hive: the plain switch, the PAC address and the flags of both connection blobs.
base::Status clearHive(const std::string& hive, HiveFix fix) {
  auto inet = regPlace("inet", hive);
  if (!inet) return base::Fail(inet.error());
  auto st = openAndSet(*inet, [&](registry::Key& k) -> base::Status {
    if (fix.proxy) {
      if (auto s = k.SetDword(kEnable, 0); !s) return s;
    }
    if (fix.pac) {
      if (auto s = k.DeleteValue(kPAC); !s && !s.error().Is(base::errc::kNotFound)) return s;
    }
    return base::Ok();
  });
  if (!st) return st;
  auto conn = regPlace("conn", hive);
  if (!conn) return base::Fail(conn.error());
  auto key = registry::Key::Open(conn->root, conn->path, true);
  if (!key) return base::Ok();  // no blobs to change
  uint32_t clear = (fix.proxy ? collect::kBlobProxy : 0) | (fix.pac ? collect::kBlobPAC : 0);
  for (const std::string& name : blobNames()) {
    auto blob = key->GetBinary(name);
    if (!blob) continue;
    auto patched = collect::patchConnBlobFlags(*blob, clear);
    if (!patched) continue;  // a blob we cannot read stays as it is
    if (auto s = key->SetBinary(name, *patched); !s) return base::Wrap("значение " + name, s.error());
  }
  return base::Ok();
}

}  // namespace

base::Result<std::optional<Plan>> planProxyClear(PlanInput& in) {
  std::map<std::string, HiveFix> hives;
  std::map<std::string, std::vector<std::string>> env;  // scope → variable names
  for (const ProxyIssue& i : collect::proxyIssues(in.s)) {
    if (!i.dead()) continue;
    if (i.Kind == "wininet") hives[i.SID].proxy = true;
    if (i.Kind == "pac") hives[i.SID].pac = true;
    if (i.Kind == "env") {
      auto& names = env[i.SID];
      if (std::find(names.begin(), names.end(), i.EnvName) == names.end()) names.push_back(i.EnvName);
    }
  }
  // A hive or scope whose name would not pass the undo's checks is left alone: it could not be restored.
  std::erase_if(hives, [](const auto& h) { return h.first != "machine" && !validHive(h.first); });
  std::erase_if(env, [](const auto& e) { return e.first != "machine" && !validUserSID(e.first); });
  if (hives.empty() && env.empty()) return std::optional<Plan>();

  Plan p;
  for (const auto& [hive, fix] : hives) {
    p.entry.registry.push_back(saveKey("inet", hive, {std::string(kEnable), std::string(kPAC)}));
    p.entry.registry.push_back(saveKey("conn", hive, blobNames()));
  }
  for (const auto& [scope, names] : env) p.entry.registry.push_back(saveKey("env", scope, names));
  p.apply = [hives, env, &repairEnv = in.env]() -> base::Status {
    for (const auto& [hive, fix] : hives)
      if (auto st = clearHive(hive, fix); !st) return st;
    for (const auto& [scope, names] : env) {
      auto where = regPlace("env", scope);
      if (!where) return base::Fail(where.error());
      auto st = openAndSet(*where, [&names = names](registry::Key& k) -> base::Status {
        for (const std::string& n : names)
          if (auto s = k.DeleteValue(n); !s && !s.error().Is(base::errc::kNotFound)) return s;
        return base::Ok();
      });
      if (!st) return st;
    }
    if (!env.empty()) announceEnvironment(repairEnv);
    return base::Ok();
  };
  int count = static_cast<int>(hives.size() + env.size());
  p.done = count == 1 ? "Прокси снят." : "Прокси снят в " + std::to_string(count) + " местах.";
  return std::optional<Plan>(std::move(p));
}

base::Result<std::optional<Plan>> planWinHTTPReset(PlanInput& in) {
  std::vector<std::string> views;
  for (const ProxyIssue& i : collect::proxyIssues(in.s))
    if (i.Kind == "winhttp" && i.dead() && std::find(views.begin(), views.end(), i.View) == views.end())
      views.push_back(i.View);
  if (views.empty()) return std::optional<Plan>();
  Plan p;
  for (const std::string& v : views) p.entry.registry.push_back(saveKey("winhttp" + v, "", {"WinHttpSettings"}));
  p.apply = [views]() -> base::Status {
    for (const std::string& v : views) {
      auto where = regPlace("winhttp" + v, "");
      if (!where) return base::Fail(where.error());
      // Direct access, as "netsh winhttp reset proxy" leaves it: the blob with the proxy bits cleared.
      auto st = openAndSet(*where, [](registry::Key& k) -> base::Status {
        auto blob = k.GetBinary("WinHttpSettings");
        if (!blob) return base::Fail(blob.error());
        auto patched = collect::patchConnBlobFlags(*blob, collect::kBlobProxy | collect::kBlobPAC);
        if (!patched) return k.DeleteValue("WinHttpSettings");
        return k.SetBinary("WinHttpSettings", *patched);
      });
      if (!st) return base::Wrap("прокси WinHTTP", st.error());
    }
    return base::Ok();
  };
  p.done = "Прокси WinHTTP сброшен: службы Windows снова ходят напрямую.";
  return std::optional<Plan>(std::move(p));
}

}  // namespace doctor::repair
