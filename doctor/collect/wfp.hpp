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

// "microsoft", or "windows " with its blank, in the lower-cased text.
bool isMicrosoftText(std::string_view text);
// The name of an antivirus or firewall product in the lower-cased text.
bool isAVText(std::string_view text);
// The short name of a layer GUID (lower case, no braces), or "other".
std::string wfpLayerName(std::string_view key);
std::string wfpActionName(uint32_t type);

}  // namespace doctor::collect
