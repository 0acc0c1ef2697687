// The filtering platform's providers and the persistent filters that are not Microsoft's: what another VPN's kill
// switch leaves behind. The engine is reached through a small interface, so that the paging and the choice of
// filters are the same code on every target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

// A filter as the engine lists it, before it is judged.
struct WFPRawFilter {
  std::string Key;
  std::string Name;
  std::string Description;
  std::string ProviderKey;  // empty without a provider
  std::string LayerKey;
  uint32_t Flags = 0;
  uint32_t Conditions = 0;
  uint32_t ActionType = 0;
};

inline constexpr uint32_t kWFPPersistent = 1;
inline constexpr uint32_t kWFPBootTime = 2;
inline constexpr uint32_t kWFPProviderPage = 256;
inline constexpr uint32_t kWFPFilterPage = 512;

// One session of the engine. Each listing is opened once and read in pages until a page comes back short.
class WFPEngine {
 public:
  virtual ~WFPEngine() = default;
  virtual base::Status openProviders() = 0;
  virtual base::Result<std::vector<WFPProvider>> providers(uint32_t max) = 0;
  virtual base::Status openFilters() = 0;
  virtual base::Result<std::vector<WFPRawFilter>> filters(uint32_t max) = 0;
};

// A session of the local engine that is not dynamic; "WFP недоступен: …" or "открыть WFP: …".
base::Result<std::unique_ptr<WFPEngine>> wfpOpen();
// Lists the providers (a failed listing only leaves them out) and every filter, keeping the persistent and boot-time
// ones that are not Microsoft's.
base::Result<WFPState> readWFP(WFPEngine& engine);
// The section "wfp": needs administrator rights.
base::Status collectWFP(Snapshot& s);

// One condition of a saved filter: the value's type code and its bytes (a number little-endian, an address with
// its mask, the bytes of a blob, a SID or a UTF-16 string).
struct SavedCondition {
  std::string field;  // GUID, lower case, without braces
  int64_t match = 0;
  int64_t type = 0;
  std::string value;  // Base64

  static constexpr auto kJson =
      json::Record(json::Member("field", &SavedCondition::field), json::Member("match", &SavedCondition::match),
                   json::Member("type", &SavedCondition::type), json::Optional("value", &SavedCondition::value));
};

// A filter saved whole, so that its deletion can be undone by adding it again under its own key.
struct SavedFilter {
  std::string key;
  std::string name;
  std::string description;
  int64_t flags = 0;
  std::string provider;      // empty without one
  std::string providerData;  // Base64
  std::string layer;
  std::string subLayer;
  int64_t weightType = 0;
  std::string weight;  // Base64 of the weight's bytes
  int64_t action = 0;
  std::string actionKey;  // the callout or filter type
  std::string context;    // Base64 of the raw context or the provider context's key
  std::vector<SavedCondition> conditions;

  static constexpr auto kJson = json::Record(
      json::Member("key", &SavedFilter::key), json::Optional("name", &SavedFilter::name),
      json::Optional("description", &SavedFilter::description), json::Optional("flags", &SavedFilter::flags),
      json::Optional("provider", &SavedFilter::provider), json::Optional("providerData", &SavedFilter::providerData),
      json::Member("layer", &SavedFilter::layer), json::Optional("subLayer", &SavedFilter::subLayer),
      json::Optional("weightType", &SavedFilter::weightType), json::Optional("weight", &SavedFilter::weight),
      json::Member("action", &SavedFilter::action), json::Optional("actionKey", &SavedFilter::actionKey),
      json::Optional("context", &SavedFilter::context), json::Optional("conditions", &SavedFilter::conditions));
};

// The filters of the keys, each saved whole; an error when one is missing or holds a value this layer cannot keep.
base::Result<std::vector<SavedFilter>> wfpSaveFilters(const std::vector<std::string>& keys);
// Deletes a filter by its key; one that is already gone is no error.
base::Status wfpDeleteFilter(std::string_view key);
// Adds a saved filter again under its own key; one that is already there is no error.
base::Status wfpAddFilter(const SavedFilter& f);

// "microsoft", or "windows " with its blank, in the lower-cased text.
bool isMicrosoftText(std::string_view text);
// The name of an antivirus or firewall product in the lower-cased text.
bool isAVText(std::string_view text);
// The short name of a layer GUID (lower case, no braces), or "other".
std::string wfpLayerName(std::string_view key);
std::string wfpActionName(uint32_t type);

}  // namespace doctor::collect
