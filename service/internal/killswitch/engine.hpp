// The filter engine over the system's filtering calls: one dynamic session that holds exactly the filters of the
// policy in force. The calls themselves sit behind `platform`, so that the rules of changing a filter set (the new
// set complete before the old one goes, a failed add undone) are the same code everywhere.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "net/address.hpp"
#include "service/internal/killswitch/killswitch.hpp"
#include "service/internal/killswitch/plan.hpp"

namespace killswitch {

// The condition fields the engine uses, by their system keys.
namespace field {
inline constexpr Guid kAppID{0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
inline constexpr Guid kFlags{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
inline constexpr Guid kRemoteAddress{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr Guid kProtocol{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
inline constexpr Guid kLocalPort{0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr Guid kRemotePort{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr Guid kLocalInterface{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
}  // namespace field

inline constexpr uint32_t kFlagLoopback = 1;

// One condition of a filter: a field compared with a value. Flags are matched as "all of these set", everything
// else as equal.
struct condition {
  Guid field;
  std::variant<uint8_t, uint16_t, uint32_t, uint64_t, std::string /* application identifier */, net::Prefix> value;
  bool flagsAllSet = false;
};

// A filter as the system takes it.
struct filterSpec {
  Guid key;
  std::string name;  // display name
  Guid layerKey;
  Guid sublayerKey;
  Guid providerKey;
  uint64_t weight = 0;
  bool permit = false;  // terminating permit, else terminating block
  // The action right is cleared (FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT): a block so marked also overrides a hard
  // permit that another program's heavier sublayer decided first.
  bool clearActionRight = false;
  std::vector<condition> conditions;
};

// The system's filtering calls, as the engine needs them. Every failure carries the system's code.
class platform {
 public:
  virtual ~platform() = default;
  // A dynamic session with its display name and description; the session's objects go with it.
  virtual base::Status Open(const std::string& name, const std::string& description) = 0;
  virtual base::Status AddProvider(const Guid& key, const std::string& name) = 0;
  virtual base::Status AddSublayer(const Guid& key, const std::string& name, const Guid& provider, uint16_t weight) = 0;
  virtual base::Status AddFilter(const filterSpec& filter) = 0;
  virtual base::Status DeleteFilter(const Guid& key) = 0;
  // Ends the session; nothing happens when none is open.
  virtual base::Status Close() = 0;
  // The program's application identifier, as the system compares it.
  virtual base::Result<std::string> AppID(const std::string& path) = 0;
  virtual base::Result<Guid> NewGuid() = 0;
  // The long form of a path; the path itself when it has none.
  virtual std::string LongPath(const std::string& path) = 0;
};

// The system's calls on Windows; natively a session in memory that filters nothing.
std::unique_ptr<platform> systemPlatform();

// The engine: what `NewEngine` makes over the system's calls, and tests over their own.
class wfpEngine final : public Engine {
 public:
  wfpEngine(const Owner& owner, std::unique_ptr<platform> calls);
  ~wfpEngine() override;

  base::Status Apply(const Policy& policy) override;
  base::Status Close() override;

  // One rule as a system filter. `appIDs` caches identifiers by program path for one Apply.
  base::Result<filterSpec> toWF(const rule& r, std::map<std::string, std::string>& appIDs);

 private:
  base::Status open();
  base::Status closeLocked();

  std::mutex mu;
  std::unique_ptr<platform> calls_;
  bool sess = false;        // whether a session is open
  std::vector<Guid> rules;  // the keys of the filters in force, in the order they were added
  Policy cur;               // the policy those filters implement
  const Guid provider;
  const Guid sublayer;
  const uint16_t weight;
  const std::string name;
};

}  // namespace killswitch
