// The sections that only PowerShell cmdlets give. Each collector runs one script that gathers two sections into one
// JSON object; a section's failure is stored on its own, a failure of the whole script under both.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/text/unicode.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/collect/sys.hpp"

namespace doctor::collect {

// Raw JSON of each member of the script's answer, by section key.
using psMap = std::map<std::string, std::string, std::less<>>;

// One section of a script: the command's output as an array under the key, or its exception's message under the
// key followed by "_error".
std::string psTry(std::string_view key, std::string_view command);
// The whole script around the sections' bodies.
std::string psScript(std::string_view body);
// The script's answer as sections; the tool's error when there is no usable answer.
base::Result<psMap> psSections(const CmdResult& run);
// The section's own error, its text cut to 200 bytes.
std::optional<base::Error> psErr(const psMap& sections, std::string_view key);

// A section's records: one object stands for a list of one, nothing and null for none.
template <typename T>
base::Result<std::vector<T>> psList(std::string_view raw) {
  if (raw.size() > 2 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  raw = text::TrimSpace(raw);
  if (raw.empty() || raw == "null") return std::vector<T>{};
  if (raw.front() == '[') {
    auto list = json::Decode<std::vector<T>>(raw);
    if (!list) return base::Wrap("разбор JSON", list.error());
    return *list;
  }
  auto one = json::Decode<T>(raw);
  if (!one) return base::Wrap("разбор JSON", one.error());
  return std::vector<T>{std::move(*one)};
}

// PowerShell's loose flags and lists: "True", 1 and "1" are true; one value stands for a list of one.
bool psBool(const json::Value& v);
std::vector<std::string> psStrings(const json::Value& v);

// The devices and bindings script, and what its answer gives the snapshot.
std::string devicesScript();
void psDevicesFrom(Snapshot& s, const base::Result<psMap>& sections);
void psDevices(const base::Context& ctx, Snapshot& s);

// The connection profiles and DNS-over-HTTPS script, and what its answer and the registry give the snapshot.
std::string netGroupScript();
void psNetGroupFrom(Snapshot& s, const base::Result<psMap>& sections, DoHState registryState);
void psNetGroup(const base::Context& ctx, Snapshot& s);
// The DNS client's own DNS-over-HTTPS settings in the registry.
DoHState dohRegistry();

// The firewall script (profiles, then the enabled outbound block rules with their filters) and its answer.
std::string firewallScript();
void psFirewallFrom(Snapshot& s, const base::Result<psMap>& sections);
void psFirewall(const base::Context& ctx, Snapshot& s);

// The security center's antivirus and firewall products.
std::string securityScript();
void psSecurityFrom(Snapshot& s, const base::Result<psMap>& sections);
void psSecurity(const base::Context& ctx, Snapshot& s);

// The raw JSON of a section; empty when the answer has no such member.
std::string_view psRaw(const psMap& sections, std::string_view key);

// A section's records, or its own error when it has one.
template <typename T>
base::Result<std::vector<T>> psRecords(const psMap& sections, std::string_view key) {
  if (auto err = psErr(sections, key)) return base::Fail(*err);
  return psList<T>(psRaw(sections, key));
}

}  // namespace doctor::collect
