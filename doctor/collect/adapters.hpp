// The first two sections of every run: the network adapters and the default-like routes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

// Appends every adapter, in the system's order; an error only when the list cannot be read.
base::Status collectAdapters(Snapshot& s);
// Appends the default-like routes (prefix length 0 or 1), in the table's order.
base::Status collectRoutes(Snapshot& s);

// The route's destination, "address/length", is 0.0.0.0/0, ::/0 or one of the four half-space routes.
bool isDefaultish(std::string_view dest);

// The hand-set DNS servers of the interface, IPv4 ones first.
std::vector<std::string> manualDNS(const std::string& guid);

// One entry of a dial-up phonebook: its kind, "vpn", "broadband" or "dialup", and for a VPN entry its tunnel,
// "pptp", "l2tp", "sstp" or "ikev2" (empty where Windows chooses).
struct PhonebookEntry {
  std::string kind;
  std::string line;
  bool operator==(const PhonebookEntry&) const = default;
};
// Lower-case entry name of a dial-up phonebook → its entry.
using Phonebook = std::map<std::string, PhonebookEntry>;
Phonebook parseRasPhonebook(std::string_view text);
// The phonebooks of all users and of each user profile, earlier files winning.
Phonebook rasPhonebook();
// A file that may be UTF-16 with a mark, UTF-8 with or without one, or in the ANSI code page.
std::string decodeANSI(std::string_view bytes);

}  // namespace doctor::collect
