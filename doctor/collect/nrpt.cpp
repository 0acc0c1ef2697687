// Reading the name-resolution policy rules from the registry.
#include "doctor/collect/nrpt.hpp"

#include "base/text/unicode.hpp"
#include "doctor/collect/sys.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

// Gathers the DNS client's name-resolution rules from two registry places, the group policy's
// first. collectNRPT takes each subkey of a place as one rule, marks it with that place's policy
// flag and appends it to the Snapshot without clearing earlier rules, so a second call on the same
// Snapshot would list them twice. nrptAllNames judges a single collected rule.
struct base_ {
  std::string_view path;
  bool policy;
};
constexpr base_ kBases[] = {
    {"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig", true},
    {"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig", false},
};

}  // namespace

bool nrptAllNames(const NRPTRule& r) {
  // A rule without a list of namespaces is not taken to cover every name.
  if (!r.Namespaces) return false;
  for (const std::string& n : *r.Namespaces)
    if (text::TrimSpace(n) == ".") return true;
  return false;
}

base::Status collectNRPT(Snapshot& s) {
  for (const base_& b : kBases) {
    std::vector<std::string> names;
    {
      auto key = registry::Key::Open(registry::Root::kLocalMachine, b.path);
      if (!key) continue;
      auto listed = key->SubkeyNames();
      // If the listing fails, names stays empty and the loop below adds nothing for this place.
      if (listed) names = std::move(*listed);
    }
    for (const std::string& name : names) {
      std::string path = std::string(b.path) + "\\" + name;
      auto rule = registry::Key::Open(registry::Root::kLocalMachine, path);
      if (!rule) continue;
      // A missing value is recorded as 0, the same as a stored 0.
      auto options = regInt(*rule, "ConfigOptions");
      s.NRPT.push_back({.Key = name,
                        .Policy = b.policy,
                        .Namespaces = regStrings(path, "Name"),
                        .Servers = splitServers(regString(*rule, "GenericDNSServers")),
                        .DisplayName = regString(*rule, "DisplayName"),
                        .Comment = regString(*rule, "Comment"),
                        .ConfigOptions = options ? static_cast<uint32_t>(*options) : 0});
    }
  }
  return base::Ok();
}

}  // namespace doctor::collect
