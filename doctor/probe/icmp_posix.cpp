// ICMP echo natively: a ping socket (or a raw one) bound to the source address. Its answers are mapped to the IP
// status codes that the system's ICMP functions report.
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/clock.hpp"
#include "base/syserr.hpp"
#include "doctor/probe/icmp.hpp"

namespace doctor::probe {
namespace {

// Builds echo requests by hand, sends them from one socket and waits for the matching answer until
// a deadline. openIcmp picks the socket type, and PosixIcmp remembers it, because a raw socket
// delivers the IP header and other ICMP traffic too. The checksum is filled in before sending; on
// the raw path, ICMP errors are turned into the shared status codes. The socket, its binding and
// the sequence counter last from one echo to the next.
uint16_t checksum(const std::vector<uint8_t>& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += (b[i] << 8) | b[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (b.size() % 2 != 0) sum += b.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // For a bare request with id 1 and sequence 1 the words 0800, 0000, 0001 and 0001 add up to
  // 0802, and the complement is F7FD.
  return static_cast<uint16_t>(~sum);
}

uint32_t statusOfIcmp(uint8_t type, uint8_t code) {
  if (type == ICMP_DEST_UNREACH) {
    if (code == ICMP_NET_UNREACH) return ipstatus::kNetUnreachable;
    if (code == ICMP_FRAG_NEEDED) return ipstatus::kPacketTooBig;
    // The remaining unreachable codes, such as port or protocol, are folded into this one.
    return ipstatus::kHostUnreachable;
  }
  if (type == ICMP_TIME_EXCEEDED) return ipstatus::kTTLExpired;
  return ipstatus::kGeneralFailure;
}

// Owns the descriptor and closes it. Echoes must run one at a time: the counter has no lock, and
// two waits on one socket would take each other's packets.
class PosixIcmp final : public IcmpChannel {
 public:
  PosixIcmp(int fd, bool raw) : fd_(fd), raw_(raw) {}
  ~PosixIcmp() override { ::close(fd_); }

  EchoResult echo(const std::optional<net::IpAddress>& source, const net::IpAddress& target, std::string_view data,
                  bool dontFragment, std::chrono::milliseconds timeout) override {
    // Done once, as a socket is bound a single time; the first IPv4 source then holds for the life
    // of the channel.
    if (source && source->IsV4() && !bound_) {
      sockaddr_in local{.sin_family = AF_INET};
      std::memcpy(&local.sin_addr, source->bytes().data(), 4);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return {.status = ipstatus::kGeneralFailure};
      bound_ = true;
    }
    // DO sets the don't-fragment bit and makes the kernel refuse a packet above the known path
    // MTU; DONT lets it be fragmented.
    int pmtu = dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    (void)::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
    // A new number for each echo keeps a late reply to an earlier one from being taken for this
    // one.
    uint16_t seq = ++seq_;
    std::vector<uint8_t> packet(8 + data.size());
    packet[0] = ICMP_ECHO;
    packet[4] = static_cast<uint8_t>(id_ >> 8);
    packet[5] = static_cast<uint8_t>(id_);
    packet[6] = static_cast<uint8_t>(seq >> 8);
    packet[7] = static_cast<uint8_t>(seq);
    std::memcpy(packet.data() + 8, data.data(), data.size());
    // Must come after all other bytes are set and while bytes 2 and 3 are still zero, since the
    // sum covers its own field.
    uint16_t sum = checksum(packet);
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
    sockaddr_in to{.sin_family = AF_INET};
    std::memcpy(&to.sin_addr, target.bytes().data(), 4);
    auto start = base::Clock::System().Now();
    if (::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      // EMSGSIZE means that the packet was too big to leave unfragmented, so it never reached the
      // network.
      return {.status = errno == EMSGSIZE ? ipstatus::kPacketTooBig : ipstatus::kGeneralFailure};
    }
    // One deadline covers the whole wait, so unrelated packets cannot prolong it.
    auto deadline = start + timeout;
    std::vector<uint8_t> buf(65536);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::System().Now());
      // Less than a whole millisecond left rounds down to 0 and ends the wait.
      if (left.count() <= 0) return {.status = ipstatus::kTimedOut};
      pollfd p{.fd = fd_, .events = POLLIN};
      // A time-out or an interrupted poll goes back to the top, where the time left is worked out
      // anew.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EMSGSIZE) return {.replied = true, .status = ipstatus::kPacketTooBig};
        continue;
      }
      size_t at = 0;
      if (raw_) {
        if (n < 20) continue;
        // The low four bits give the IP header's length in 4-byte words: 0x45 gives 5 * 4 = 20
        // bytes.
        at = static_cast<size_t>(buf[0] & 0x0f) * 4;
      }
      // The ICMP header's 8 bytes must be there before the sequence in bytes 6 and 7 is read.
      if (static_cast<size_t>(n) < at + 8) continue;
      const uint8_t* icmp = buf.data() + at;
      uint16_t gotSeq = static_cast<uint16_t>((icmp[6] << 8) | icmp[7]);
      if (icmp[0] == ICMP_ECHOREPLY) {
        // A ping socket rewrites the id to its own; only the sequence tells the reply apart.
        if (gotSeq != seq || (raw_ && ((icmp[4] << 8) | icmp[5]) != id_)) continue;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::System().Now() - start);
        return {.replied = true, .status = ipstatus::kSuccess, .ms = ms.count()};
      }
      // An echo request is passed over, because a raw socket that pings its own host also receives
      // the request it sent.
      if (raw_ && icmp[0] != ICMP_ECHO) return {.replied = true, .status = statusOfIcmp(icmp[0], icmp[1])};
    }
  }

 private:
  int fd_;
  bool raw_;
  bool bound_ = false;
  // Keeps the low 16 bits of the process number: 70000 becomes 4464.
  uint16_t id_ = static_cast<uint16_t>(::getpid());
  uint16_t seq_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<IcmpChannel>> openIcmp() {
  // The ping socket is tried first because it needs no raw-socket privilege; the raw one is the
  // fallback where the system does not allow it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return std::unique_ptr<IcmpChannel>(new PosixIcmp(fd, false));
  fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return base::Fail(base::LastSystemError("socket"));
  return std::unique_ptr<IcmpChannel>(new PosixIcmp(fd, true));
}

}  // namespace doctor::probe
