// The native stand-in for the listener table: /proc/net/tcp's listening sockets in the table's own layout, each
// socket's owner found through the processes' descriptors.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "base/syserr.hpp"
#include "base/text/number.hpp"
#include "base/text/strings.hpp"
#include "doctor/collect/listeners.hpp"

namespace doctor::collect {
namespace {

// Socket inode to process id, from /proc/<pid>/fd.
std::map<unsigned long, uint32_t> socketOwners() {
  std::map<unsigned long, uint32_t> out;
  DIR* procs = opendir("/proc");
  // Without the folder no owner is known, and the listeners then carry process id 0.
  if (procs == nullptr) return out;
  while (dirent* p = readdir(procs)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(p->d_name, &end, 10);
    // Only names that are numbers throughout are processes; entries such as "self" are passed
    // over.
    if (end == p->d_name || *end != 0) continue;
    std::string dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(dir.c_str());
    // Descriptors of another user's process often cannot be opened; its sockets stay without an
    // owner instead of failing the table.
    if (fds == nullptr) continue;
    while (dirent* f = readdir(fds)) {
      char target[64] = {};
      std::string link = dir + "/" + f->d_name;
      // readlink writes no terminator, so the length it returns bounds the text. "." and ".." are
      // not links and fail here.
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // "socket:[12345]"
      std::string_view t(target, static_cast<size_t>(n));
      if (!t.starts_with("socket:[") || !t.ends_with(']')) continue;
      t.remove_prefix(8);
      t.remove_suffix(1);
      // When several processes share a socket, the one listed last stays as its owner.
      if (auto inode = text::ParseUint<unsigned long>(t)) out[*inode] = static_cast<uint32_t>(pid);
    }
    closedir(fds);
  }
  closedir(procs);
  return out;
}

// Appends the value with its low byte first, the order in which the reader of the table takes its
// count and process ids.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Builds the complete table before looking at the buffer, so a buffer that is too small stays
// untouched and the reported need is exact for this reading. Each call reads /proc again, and the
// need may differ the next time.
TableAnswer askListenerTable(std::vector<uint8_t>& buffer) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return {.code = base::win::kFileNotFound};
  auto owners = socketOwners();
  std::vector<uint8_t> table;
  // Holds the place of the count, which is written over once all lines have been read.
  put32(table, 0);
  uint32_t count = 0;
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned long inode = 0;
    // "  0: 0100007F:1F90 00000000:0000 0A ... inode"
    std::istringstream f(line);
    std::string slot, local, remote, st, queues, timer, retr, uid, timeout;
    f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    auto hostPort = text::Cut(local, ":");
    if (!hostPort) continue;
    auto addr = text::ParseUint<uint32_t>(hostPort->first, 16);
    auto port = text::ParseUint<uint32_t>(hostPort->second, 16);
    auto state = text::ParseUint<uint32_t>(st, 16);
    if (!addr || !port || !state) continue;
    if (*state != 0x0A) continue;  // LISTEN
    put32(table, 2);               // MIB_TCP_STATE_LISTEN
    put32(table, *addr);           // the kernel prints the address as the host reads network-order bytes
    // The two bytes are swapped so that put32 lays them out high byte first: 8080 is 0x1F90,
    // becomes 0x901F and is stored as 1F 90.
    uint32_t netPort = ((*port & 0xff) << 8) | (*port >> 8);
    put32(table, netPort);
    // These two zeros stand for the remote address and port; they keep the process id at offset 20
    // of the entry.
    put32(table, 0);
    put32(table, 0);
    auto owner = owners.find(inode);
    put32(table, owner == owners.end() ? 0 : owner->second);
    ++count;
  }
  for (int i = 0; i < 4; ++i) table[static_cast<size_t>(i)] = static_cast<uint8_t>(count >> (8 * i));
  if (table.size() > buffer.size())
    return {.code = base::win::kInsufficientBuffer, .need = static_cast<uint32_t>(table.size())};
  std::copy(table.begin(), table.end(), buffer.begin());
  return {};
}

}  // namespace doctor::collect
