// The table of listening sockets, read in growing buffers.
#include "doctor/collect/listeners.hpp"

#include <array>

#include "base/syserr.hpp"
#include "net/address.hpp"
#include "os/proc/proc.hpp"

namespace doctor::collect {
namespace {

// Turns the system's table of listening sockets into the Snapshot's listeners.
// collectListenersWith repeats its request until the table fits the buffer, and only then decodes
// it: a little-endian count, then entries of fixed size. The asker and the process names are
// passed in, so the decoding does not depend on where the table comes from; collectListeners
// supplies the system's own.
constexpr size_t kFirstBuffer = 16384;
constexpr size_t kRoom = 4096;
constexpr int kRequests = 5;
constexpr size_t kEntry = 24;

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened before its shift, because 0x80 or more shifted by 24 does not fit a
  // signed int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace

base::Status collectListenersWith(Snapshot& s, const AskTable& ask, const std::map<uint32_t, std::string>& names) {
  std::vector<uint8_t> buf(kFirstBuffer);
  bool filled = false;
  for (int i = 0; i < kRequests && !filled; ++i) {
    TableAnswer a = ask(buf);
    if (a.code == 0) {
      filled = true;
    } else if (a.code == base::win::kInsufficientBuffer) {
      // The table can grow between two requests, so the new buffer gets room beyond the size just
      // reported.
      buf.assign(a.need + kRoom, 0);
    } else {
      return base::Fail(base::SystemError("GetExtendedTcpTable", a.code).Wrap("таблица TCP"));
    }
  }
  // A table that outgrew every buffer leaves the section without listeners: the proxy analysis then cannot tell
  // whether anything listens, exactly as when the section failed.
  if (!filled) return base::Ok();
  if (buf.size() < 4) return base::Fail("таблица TCP: неверный размер");
  uint32_t count = le32(buf, 0);
  // The count is checked before any entry is indexed, in 64 bits so that the product cannot wrap.
  // The first buffer of 16384 bytes has room for 682 entries.
  if (static_cast<uint64_t>(count) * kEntry + 4 > buf.size()) return base::Fail("таблица TCP: неверный размер");
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = 4 + i * kEntry;
    std::array<uint8_t, 4> addr{buf[at + 4], buf[at + 5], buf[at + 6], buf[at + 7]};
    net::IpAddress ip = net::IpAddress::V4(addr);
    if (!ip.IsLoopback() && !ip.IsUnspecified()) continue;
    // The port has its high byte first, unlike the count and the process id: bytes 1F 90 are port
    // 8080.
    uint16_t port = static_cast<uint16_t>((buf[at + 8] << 8) | buf[at + 9]);
    uint32_t pid = le32(buf, at + 20);
    auto name = names.find(pid);
    s.Listeners.push_back(
        {.Addr = ip.ToString(), .Port = port, .PID = pid, .Process = name == names.end() ? "" : name->second});
  }
  return base::Ok();
}

base::Status collectListeners(Snapshot& s) { return collectListenersWith(s, askListenerTable, processNames()); }

std::map<uint32_t, std::string> processNames() {
  std::map<uint32_t, std::string> out;
  auto list = proc::List();
  // Without a process list the map stays empty, and listeners are still recorded, with an empty
  // program name.
  if (!list) return out;
  for (const proc::Entry& e : *list) out[e.pid] = e.name;
  return out;
}

std::string processPath(uint32_t pid) {
  auto p = proc::ImagePath(pid);
  return p ? *p : std::string();
}

}  // namespace doctor::collect
