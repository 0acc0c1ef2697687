// What the lab's filtering platform says about the filters in force in this process: the verdict on a packet, the
// number of filters, a call on every change, and failures on demand. Only the Windows build under Wine has it;
// elsewhere Available() is false and the rest does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace labwfp {

// One packet: the layer as the kill switch numbers them (0 connect IPv4, 1 connect IPv6, 2 receive/accept IPv4,
// 3 receive/accept IPv6), the program, the remote address, protocol, ports and the local interface.
struct Packet {
  uint8_t layer = 0;
  std::string program;  // empty: no program
  std::string remote;
  uint8_t proto = 6;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  uint64_t iface = 0;
};

enum class Verdict { kPermit, kBlock, kUnknown };

struct Judgement {
  Verdict verdict = Verdict::kUnknown;
  std::string by;  // the deciding filter's display name; empty when none matched
};

bool Available();
Judgement Classify(const Packet& packet);
uint32_t FilterCount();
// Runs `onChange` after every change of the filters in force; an empty function stops it.
void Watch(const std::function<void()>& onChange);
// The n-th filter add from now fails with `code`; 0 clears it.
void FailAdd(uint32_t nth, uint32_t code);

// What another program's kill switch leaves when the program is gone: a persistent provider of its name and service,
// and a persistent filter of that provider that blocks every outgoing connection over IPv4 (no conditions).
struct Leftover {
  std::string provider;
  std::string service;
  std::string filter;
};
// Another firewall's or VPN's rule while it runs: in a sublayer of its own, as heavy as a sublayer can be, a permit of
// every connection of one program on the four layers whose action right is cleared (a hard permit), in a session of
// its own that ends with the object.
class ForeignPermit {
 public:
  static base::Result<std::unique_ptr<ForeignPermit>> Add(const std::string& program);
  ForeignPermit(const ForeignPermit&) = delete;
  ForeignPermit& operator=(const ForeignPermit&) = delete;

 private:
  explicit ForeignPermit(std::shared_ptr<void> session) : session_(std::move(session)) {}
  std::shared_ptr<void> session_;  // the program's session: closing it removes the permit
};

// Adds the leftover through the platform's own calls; an error when the platform refuses it.
base::Status Leave(const Leftover& left);
// Deletes what Leave added; what is already gone is no error.
void Clear();

}  // namespace labwfp
