// The PowerShell frame (one script, sections by key, errors per section) and the devices and bindings it gives.
#include "doctor/collect/ps.hpp"

#include "base/json/record.hpp"
#include "base/text/unicode.hpp"

namespace doctor::collect {
namespace {

// Limits the single script run that gathers both sections, so devices and bindings share these
// seconds.
constexpr auto kDevicesLimit = std::chrono::seconds(40);
// Counted on the message after its JSON escapes are decoded, not on the raw section text.
constexpr size_t kSectionErrorCut = 200;  // bytes

// The stop action turns cmdlet errors into exceptions, which the catch in psTry needs. Problem is
// put inside a string so that it arrives as text such as "CM_PROB_NONE", not as an enum's number.
constexpr std::string_view kPnp =
    "Get-PnpDevice -Class Net -ErrorAction Stop | Select-Object "
    "FriendlyName,InstanceId,Status,Present,@{n='Problem';e={\"$($_.Problem)\"}},"
    "@{n='HardwareID';e={@($_.HardwareID)}}";
constexpr std::string_view kBind =
    "Get-NetAdapterBinding -AllBindings -IncludeHidden -ErrorAction Stop | Where-Object { $_.ComponentID -notlike "
    "'ms_*' } | Select-Object Name,ComponentID,DisplayName,Enabled";

// The shapes PowerShell writes; members are matched without regard to case.
struct psDev {
  // These must arrive as JSON strings or null-like absences; a number here, such as FriendlyName
  // 5, fails the decode of the whole section.
  std::string FriendlyName, InstanceId, Status, Problem;
  // Kept undecoded because their form varies: Present may be false or "True", HardwareID one
  // string or a list. psBool and psStrings settle them later.
  json::Value Present, HardwareID;

  // Every member is optional, so a record without one keeps that field's default and still
  // decodes.
  static constexpr auto kJson = json::Record(
      json::Optional("FriendlyName", &psDev::FriendlyName), json::Optional("InstanceId", &psDev::InstanceId),
      json::Optional("Status", &psDev::Status), json::Optional("Present", &psDev::Present),
      json::Optional("Problem", &psDev::Problem), json::Optional("HardwareID", &psDev::HardwareID));
};

struct psBind {
  std::string Name, ComponentID, DisplayName;
  json::Value Enabled;

  static constexpr auto kJson =
      json::Record(json::Optional("Name", &psBind::Name), json::Optional("ComponentID", &psBind::ComponentID),
                   json::Optional("DisplayName", &psBind::DisplayName), json::Optional("Enabled", &psBind::Enabled));
};

// A value's plain text: a string unchanged, anything else as JSON writes it.
std::string plainText(const json::Value& v) {
  // Encoding a string would add quotes and escapes. The number 7 has no such problem and becomes
  // "7".
  if (const std::string* s = v.AsString()) return *s;
  return json::Encode(v);
}

}  // namespace

// The key is spliced in unquoted, so it must be a plain PowerShell member name. The closing
// semicolon lets sections be joined end to end.
std::string psTry(std::string_view key, std::string_view command) {
  std::string k(key);
  return "try{$r." + k + "=@(" + std::string(command) + ")}catch{$r." + k + "_error=\"$($_.Exception.Message)\"};";
}

// ConvertTo-Json goes only two levels deep by default, so the depth is given.
std::string psScript(std::string_view body) {
  return "$r=@{};" + std::string(body) + ";$r | ConvertTo-Json -Depth 5 -Compress";
}

base::Result<psMap> psSections(const CmdResult& run) {
  std::string_view out = text::TrimSpace(run.out);
  // The mark goes before the empty check, so an answer of nothing but a mark counts as no answer.
  if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
  if (out.empty()) {
    if (!run.status) return base::Fail(run.status.error());
    return base::Fail("PowerShell ничего не ответил");
  }
  auto v = json::Parse(out);
  const json::Object* obj = v ? v->AsObject() : nullptr;
  if (obj == nullptr) {
    // The tool's own error comes first, since it explains an unusable answer better than a parse
    // error does.
    if (!run.status) return base::Fail(run.status.error());
    if (!v) return base::Wrap("ответ PowerShell", v.error());
    return base::Fail("ответ PowerShell: не объект");
  }
  // An answer that decodes counts even when the tool reported an error: the sections carry their own.
  psMap sections;
  // Each member is encoded again on its own, so a later type mismatch spoils one section and not
  // its neighbour.
  for (const auto& [name, value] : *obj) sections.emplace(name, json::Encode(value));
  return sections;
}

std::optional<base::Error> psErr(const psMap& sections, std::string_view key) {
  auto it = sections.find(std::string(key) + "_error");
  if (it == sections.end()) return std::nullopt;
  // The stored message is still JSON; parsing removes its quotes and escapes.
  auto v = json::Parse(it->second);
  const std::string* text = v ? v->AsString() : nullptr;
  // A message that is not a string still yields an error, with empty text.
  return base::Error(cutText(text != nullptr ? *text : "", kSectionErrorCut));
}

// The view points into the map, which must outlive it.
std::string_view psRaw(const psMap& sections, std::string_view key) {
  auto it = sections.find(key);
  return it != sections.end() ? std::string_view(it->second) : std::string_view();
}

bool psBool(const json::Value& v) {
  std::string t(text::TrimSpace(plainText(v)));
  // plainText has already unquoted a JSON string; this removes a pair of quotes that is part of
  // the text itself.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  t = text::ToLower(t);
  return t == "true" || t == "1";
}

std::vector<std::string> psStrings(const json::Value& v) {
  std::vector<std::string> out;
  if (v.IsNull()) return out;
  if (const json::Array* list = v.AsArray()) {
    // Null elements are dropped, so ["a",null,7] gives "a" and "7".
    for (const json::Value& e : *list)
      if (!e.IsNull()) out.push_back(plainText(e));
    return out;
  }
  out.push_back(plainText(v));
  return out;
}

// The keys here must match those psDevicesFrom reads.
std::string devicesScript() { return psScript(psTry("pnp", kPnp) + psTry("bind", kBind)); }

void psDevicesFrom(Snapshot& s, const base::Result<psMap>& sections) {
  if (!sections) {
    s.setErr("devices", sections.error());
    s.setErr("bindings", sections.error());
    return;
  }
  if (auto devs = psRecords<psDev>(*sections, "pnp"); !devs) {
    s.setErr("devices", devs.error());
  } else {
    for (const psDev& d : *devs) {
      std::string problem = d.Problem;
      // Both spellings of "no problem" become empty text; a real code such as "28" stays.
      if (problem == "0" || text::ToLower(problem) == "cm_prob_none") problem.clear();
      s.Devices.push_back({.Name = d.FriendlyName,
                           .InstanceID = d.InstanceId,
                           .Status = d.Status,
                           .Present = psBool(d.Present),
                           .Problem = problem,
                           .HardwareIDs = psStrings(d.HardwareID)});
    }
  }
  if (auto binds = psRecords<psBind>(*sections, "bind"); !binds) {
    s.setErr("bindings", binds.error());
  } else {
    for (const psBind& b : *binds)
      s.Bindings.push_back({.Adapter = b.Name,
                            .ComponentID = b.ComponentID,
                            .DisplayName = b.DisplayName,
                            .Enabled = psBool(b.Enabled)});
  }
}

void psDevices(const base::Context& ctx, Snapshot& s) {
  psDevicesFrom(s, psSections(runPS(ctx, kDevicesLimit, devicesScript())));
}

}  // namespace doctor::collect
