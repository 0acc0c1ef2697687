// The filtering-platform section: paging through the engine's lists and keeping the filters that may be foreign.
#include "doctor/collect/wfp.hpp"

#include <set>

#include "base/text/strings.hpp"

namespace doctor::collect {
namespace {

constexpr uint32_t kActionBlock = 0x1001;
constexpr uint32_t kActionPermit = 0x1002;
constexpr uint32_t kActionCallout = 0x4000;

struct layerName {
  std::string_view key;
  std::string_view name;
};
// The platform's published identifiers of the layers where a kill switch blocks or lets traffic in.
constexpr layerName kLayers[] = {
    {"c38d57d1-05a7-4c33-904f-7fbceee60e82", "connect4"},  {"4a72393b-319f-44bc-84c3-ba54dcb3b6b4", "connect6"},
    {"09e61aea-d214-46e2-9b21-b26b0b2f28c8", "outbound4"}, {"e1735bde-013f-4655-b351-a49e15762df0", "outbound6"},
    {"1e5c9fae-8a84-4135-a331-950b54229ecd", "ippacket4"}, {"a3b3ab6b-3564-488c-9117-f34e82142763", "ippacket6"},
    {"e1cd9fe7-f4b5-4273-96c0-592e487b8650", "recv4"},     {"a3b42c97-9f04-4672-b87e-cee9c483257f", "recv6"},
};

constexpr std::string_view kAVWords[] = {
    "kaspersky",  "eset",        "avast",        "avg",       "dr.web",
    "drweb",      "bitdefender", "norton",       "symantec",  "mcafee",
    "comodo",     "360",         "malwarebytes", "sophos",    "trend micro",
    "f-secure",   "panda",       "adguard",      "glasswire", "windows firewall control",
    "simplewall", "tinywall",    "portmaster",   "zonealarm", "outpost",
};

std::string joined(std::string_view a, std::string_view b) { return std::string(a) + " " + std::string(b); }

}  // namespace

bool isMicrosoftText(std::string_view text) {
  std::string t = text::AsciiLower(text);
  return t.find("microsoft") != std::string::npos || t.find("windows ") != std::string::npos;
}

bool isAVText(std::string_view text) {
  std::string t = text::AsciiLower(text);
  for (std::string_view w : kAVWords)
    if (t.find(w) != std::string::npos) return true;
  return false;
}

std::string wfpLayerName(std::string_view key) {
  std::string k = text::AsciiLower(key);
  for (const layerName& l : kLayers)
    if (l.key == k) return std::string(l.name);
  return "other";
}

std::string wfpActionName(uint32_t type) {
  if (type == kActionBlock) return "block";
  if (type == kActionPermit) return "permit";
  if ((type & kActionCallout) != 0) return "callout";
  return "other";
}

base::Result<WFPState> readWFP(WFPEngine& engine) {
  WFPState st;
  if (engine.openProviders()) {
    for (;;) {
      auto page = engine.providers(kWFPProviderPage);
      if (!page) break;
      for (WFPProvider& p : *page) st.Providers.push_back(std::move(p));
      if (page->size() < kWFPProviderPage) break;
    }
  }
  std::set<std::string, std::less<>> microsoft;
  for (const WFPProvider& p : st.Providers)
    if (isMicrosoftText(joined(p.Name, p.Description))) microsoft.insert(text::AsciiLower(p.Key));

  if (auto opened = engine.openFilters(); !opened) return base::Wrap("перечислить фильтры WFP", opened.error());
  for (;;) {
    auto page = engine.filters(kWFPFilterPage);
    if (!page) return base::Wrap("перечислить фильтры WFP", page.error());
    for (WFPRawFilter& f : *page) {
      ++st.Total;
      if ((f.Flags & (kWFPPersistent | kWFPBootTime)) == 0) continue;
      if (!f.ProviderKey.empty() && microsoft.contains(text::AsciiLower(f.ProviderKey))) continue;
      if (f.ProviderKey.empty() && isMicrosoftText(joined(f.Name, f.Description))) continue;
      st.Filters.push_back({.Key = text::AsciiLower(f.Key),
                            .Name = std::move(f.Name),
                            .Description = std::move(f.Description),
                            .ProviderKey = text::AsciiLower(f.ProviderKey),
                            .Layer = wfpLayerName(f.LayerKey),
                            .Action = wfpActionName(f.ActionType),
                            .Persistent = (f.Flags & kWFPPersistent) != 0,
                            .BootTime = (f.Flags & kWFPBootTime) != 0,
                            .Conditions = f.Conditions});
    }
    if (page->size() < kWFPFilterPage) break;
  }
  return st;
}

base::Status collectWFP(Snapshot& s) {
  if (!s.Admin) return base::Fail("нужны права администратора");
  auto engine = wfpOpen();
  if (!engine) return base::Fail(engine.error());
  auto st = readWFP(**engine);
  if (!st) return base::Fail(st.error());
  s.WFP = std::move(*st);
  return base::Ok();
}

}  // namespace doctor::collect
