// The known VPN and proxy programs, and the kind of every adapter: what recognises another VPN on the machine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

// One known program. Every text but the name is matched in lower case.
struct vpnSig {
  std::string_view Name;
  std::vector<std::string_view> Procs;     // process image names
  std::vector<std::string_view> Services;  // service-name prefixes
  std::vector<std::string_view> Adapters;  // words in adapter, device, filter and folder names
  std::vector<uint16_t> Ports;             // its local proxy ports
  bool Corporate = false;                  // a company VPN client
  bool Mesh = false;                       // a mesh network
  bool AlwaysLive = false;                 // part of Windows: live whenever its adapter exists
};

// The 34 programs, in their fixed order.
std::span<const vpnSig> vpnSigs();

const vpnSig* sigByName(std::string_view name);
// By process name; a generic proxy core belongs to the program whose folder holds it.
const vpnSig* sigForProcess(std::string_view name, std::string_view path);
const vpnSig* sigByPath(std::string_view path);
const vpnSig* sigForService(std::string_view name, std::string_view display);
const vpnSig* sigForText(const std::vector<std::string_view>& texts);

bool isOurAdapter(const Adapter& a);
const vpnSig* adapterSig(const Adapter& a);
std::string adapterLabel(const Adapter& a);
std::string vpnLabel(std::string_view name, std::string_view description);
// "loopback", "ours", "vpn", "physical" or "virtual".
std::string_view adapterKind(const Adapter& a);
// Physical, or virtual with a gateway; up or not.
bool isUplink(const Adapter& a);
// A device of another VPN: recognised by its program, or by a tunnel driver's words; never the own one nor the
// system's dial-up devices.
bool isVPNDevice(const PnPDevice& d);
// Gives the dial-up adapters without a phonebook kind "broadband" or "vpn".
void resolvePPP(Snapshot& s);

}  // namespace doctor::collect
