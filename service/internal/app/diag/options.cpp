// The run options of a diagnosis from the service's state.
#include "service/internal/app/diag/options.hpp"

#include <algorithm>
#include <array>

#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "doctor/svcproto/kyrgyz.hpp"
#include "net/url/url.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/candidates.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {

// The doctor's server tests leave the same servers out, by the same rule.
bool doctorKyrgyzName(std::string_view name) { return doctor::svcproto::KyrgyzName(name); }

bool doctorKyrgyzProfile(const CachedProfile& profile) {
  // A country that is set settles the matter, so a server marked "RU" is not matched even when its
  // name says Бишкек.
  if (!profile.Country.empty()) return text::EqualFold(profile.Country, "KG");
  return doctorKyrgyzName(profile.Name);
}

std::vector<doctor::svcproto::ProfileConfig> doctorProfiles(const std::vector<CachedProfile>& profiles) {
  std::vector<doctor::svcproto::ProfileConfig> out;
  for (const auto& p : profiles) {
    // A profile without a configuration gives the server tests nothing to connect with, so it is
    // left out and the result can be shorter than the input.
    if (text::TrimSpace(p.Config.text()).empty()) continue;
    auto country = text::ToUpper(p.Country);
    // Fills in the country from the name only where none was given, so the receiver can go by the
    // country alone.
    if (country.empty() && doctorKyrgyzName(p.Name)) country = "KG";
    out.push_back({.ID = p.ID,
                   .Name = plainName(p.Name),
                   .CDN = p.CDN,
                   .Source = p.Source.empty() ? "main" : p.Source,
                   .Config = p.Config,
                   .Country = std::move(country)});
  }
  return out;
}

std::string subHost(std::string_view link) {
  auto url = url::Parse(text::TrimSpace(link));
  // An empty host stands for a link that cannot be used; addDomain below drops it.
  if (!url) return {};
  return text::ToLower(url->HostName());  // names are compared, and so kept, in one case
}

// Copies the shared state under the lock and does the parsing and converting on the copies after
// it is released.
doctor::update::Options Diagnostics::doctorOptions(bool deep) {
  const auto& d = s_.deps();
  std::vector<CachedProfile> all, main;
  std::string subLink, mobileLink;
  s_.WithLock([&](const StateLock& lock) {
    if (auto c = s_.cache().Current(lock)) {
      main = c->Profiles;
      all = c->Profiles;
      all.insert(all.end(), c->Mobile.begin(), c->Mobile.end());
    }
    subLink = s_.login().SubURL(lock);
    mobileLink = s_.login().MobileURL(lock);
  });

  // The service's own host names, each once, in this order.
  std::vector<std::string> domains;
  auto addDomain = [&](std::string host) {
    if (host.empty() || std::find(domains.begin(), domains.end(), host) != domains.end()) return;
    domains.push_back(std::move(host));
  };
  addDomain(subHost(product::Get().pairBase));
  addDomain(subHost(subLink));
  addDomain(subHost(mobileLink));
  // A blank base address means the product's default one; without an API client no host is added.
  if (d.API) addDomain(subHost(text::TrimSpace(d.API->Base).empty() ? product::Get().apiBase : d.API->Base));

  doctor::update::Options o;
  o.OwnClient = true;
  o.Deep = deep;
  // Endpoints come from the main servers alone, while the profiles below also include the mobile
  // ones.
  o.Endpoints = endpointsFor(main);
  o.OwnDomains = std::move(domains);
  o.TunnelSocks = s_.sessions().TunnelSocks();
  o.TunnelServers = s_.sessions().TunnelServers();
  o.Profiles = doctorProfiles(all);
  o.XrayPath = d.XrayPath;
  if (!d.XrayPath.empty()) o.XrayAssets = files::DirName(d.XrayPath);
  // The three conditions are read under one lock, so they describe the same moment: no session, a
  // disconnected state, and a games-only mode that carries traffic.
  o.GamesOnly = s_.WithLock([&](const StateLock& lock) {
    return !s_.sessionLocked(lock) && s_.conn_.state == ipc::state::kDisconnected && s_.gamesOnly().CarriesLocked(lock);
  });
  // Comes last because it rewrites fields set above: it moves the profiles into the server check,
  // clears the core's path and filters the endpoints.
  if (d.Limits.DoctorLite) lite_.liteOptions(o);
  return o;
}

}  // namespace app
