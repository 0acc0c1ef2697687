// The listening IPv4 TCP sockets that local clients can reach, with their programs: whether a local proxy that the
// settings name is there at all, and whose it is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

// One request for the system's table of listening sockets: 0 when it filled the buffer, kInsufficientBuffer (122)
// with the size it needs, or another system code.
struct TableAnswer {
  uint32_t code = 0;
  uint32_t need = 0;
};
using AskTable = std::function<TableAnswer(std::vector<uint8_t>& buffer)>;
// The system's own asker: the owner-pid table of listening IPv4 sockets.
TableAnswer askListenerTable(std::vector<uint8_t>& buffer);

// Reads the table (a count, then 24-byte entries in network order) with at most 5 requests, keeps the sockets on
// 0.0.0.0 and on loopback addresses, and names their programs.
base::Status collectListenersWith(Snapshot& s, const AskTable& ask, const std::map<uint32_t, std::string>& names);
base::Status collectListeners(Snapshot& s);

// Process id to executable file name; empty when the process list cannot be taken.
std::map<uint32_t, std::string> processNames();
// The full path of a process's program; empty when it cannot be queried.
std::string processPath(uint32_t pid);

}  // namespace doctor::collect
