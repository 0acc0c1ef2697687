// The run options of a diagnosis from the service's state.
#include "service/internal/app/diag/options.hpp"

#include <array>

#include "base/text/unicode.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/service.hpp"

namespace app {

namespace {

constexpr std::string_view kKyrgyzFlag = "\U0001F1F0\U0001F1EC";
constexpr std::array<std::string_view, 6> kKyrgyzMarks = {"кирги", "кыргыз", "kyrgyz", "kirgiz", "бишкек", "bishkek"};

}  // namespace

bool doctorKyrgyzName(std::string_view name) {
  if (name.find(kKyrgyzFlag) != std::string_view::npos) return true;
  auto lower = text::ToLower(name);
  for (auto mark : kKyrgyzMarks)
    if (lower.find(mark) != std::string::npos) return true;
  return false;
}

bool doctorKyrgyzProfile(std::string_view country, std::string_view name) {
  if (!country.empty()) return text::ToUpper(country) == "KG";
  return doctorKyrgyzName(name);
}

std::vector<doctor::svcproto::ProfileConfig> doctorProfiles(const std::vector<CachedProfile>& profiles) {
  std::vector<doctor::svcproto::ProfileConfig> out;
  for (const auto& p : profiles) {
    if (text::TrimSpace(p.Config.text()).empty()) continue;
    auto country = text::ToUpper(p.Country);
    if (country.empty() && doctorKyrgyzName(p.Name)) country = "KG";
    out.push_back({.ID = p.ID,
                   .Name = p.Name,
                   .CDN = p.CDN,
                   .Source = p.Source.empty() ? "main" : p.Source,
                   .Config = p.Config,
                   .Country = std::move(country)});
  }
  return out;
}

doctor::update::Options Diagnostics::doctorOptions(bool deep) {
  const auto& d = s_.deps();
  std::vector<CachedProfile> all;
  s_.WithLock([&](const StateLock& lock) {
    if (auto c = s_.cache().Current(lock)) {
      all = c->Profiles;
      all.insert(all.end(), c->Mobile.begin(), c->Mobile.end());
    }
  });
  doctor::update::Options o;
  o.OwnClient = true;
  o.Deep = deep;
  o.Profiles = doctorProfiles(all);
  o.XrayPath = d.XrayPath;
  if (!d.XrayPath.empty()) o.XrayAssets = files::DirName(d.XrayPath);
  return o;
}

}  // namespace app
