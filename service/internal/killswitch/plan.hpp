// The filters that a policy stands for: a pure function from the wanted protection to the list of rules, in the
// order they are added. It knows nothing of the system; the engine turns each rule into a system filter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.hpp"
#include "service/internal/killswitch/killswitch.hpp"

namespace killswitch {

// A GUID as the system lays it out, so that a key can be handed over without conversion.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  // "{6F1C2A7E-3B54-4E2D-9A61-0D5E7C21F401}", braces optional, either case.
  static std::optional<Guid> Parse(std::string_view text);
  bool Zero() const { return *this == Guid{}; }
  std::string ToString() const;  // upper case, in braces
  bool operator==(const Guid&) const = default;
};

// One of the four filtering layers the engine uses: 0 connect IPv4, 1 connect IPv6, 2 receive/accept IPv4,
// 3 receive/accept IPv6.
struct layer {
  uint8_t value = 0;

  bool connect() const { return value == 0 || value == 1; }
  bool v6() const { return value == 1 || value == 3; }
  // The system's key of the layer; none for a value outside the map.
  std::optional<Guid> key() const;
  bool operator==(const layer&) const = default;
};

inline constexpr int kLayers = 4;

// One planned filter, before it becomes a system filter.
struct rule {
  std::string Name;     // the filter's short name
  layer Layer;          //
  uint64_t Weight = 0;  // inside the engine's sublayer; the highest matching weight decides
  bool Permit = false;  // false = block
  std::string App;      // program path; empty = any program
  bool Loopback = false;
  std::optional<net::Prefix> Remote;  // none = any remote address
  uint8_t Proto = 0;                  // IP protocol; 0 = any
  uint16_t LocalPort = 0;             // 0 = any
  uint16_t RemotePort = 0;            // 0 = any
  uint64_t TunLUID = 0;               // the local interface; 0 = any

  bool operator==(const rule&) const = default;
};

// The rules of a policy, layer by layer; none for an empty policy.
std::vector<rule> plan(const Policy& policy);

}  // namespace killswitch
