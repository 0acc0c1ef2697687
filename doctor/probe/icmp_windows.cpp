// ICMP echo through the system's ICMP functions of the IP Helper.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "base/syserr.hpp"
#include "doctor/probe/icmp.hpp"

// MinGW declares only the variant without a source address. Imported, so that the call goes through the import
// slot, as the system headers' declarations do.
extern "C" __declspec(dllimport) DWORD WINAPI
    IcmpSendEcho2Ex(HANDLE IcmpHandle, HANDLE Event, FARPROC ApcRoutine, PVOID ApcContext, IPAddr SourceAddress,
                    IPAddr DestinationAddress, LPVOID RequestData, WORD RequestSize,
                    PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout);

namespace doctor::probe {
namespace {

constexpr UCHAR kTTL = 128;
constexpr UCHAR kDontFragment = 2;
constexpr size_t kReplySlack = 112;  // an echo reply, its options and an ICMP error's room

IPAddr ipv4(const net::IpAddress& ip) {
  auto b = ip.bytes();
  IPAddr a = 0;
  std::memcpy(&a, b.data(), 4);  // network order, as the address's bytes
  return a;
}

class WindowsIcmp final : public IcmpChannel {
 public:
  explicit WindowsIcmp(HANDLE h) : h_(h) {}
  ~WindowsIcmp() override { IcmpCloseHandle(h_); }
  WindowsIcmp(const WindowsIcmp&) = delete;
  WindowsIcmp& operator=(const WindowsIcmp&) = delete;

  EchoResult echo(const std::optional<net::IpAddress>& source, const net::IpAddress& target, std::string_view data,
                  bool dontFragment, std::chrono::milliseconds timeout) override {
    IP_OPTION_INFORMATION options{};
    options.Ttl = kTTL;
    options.Tos = 0;
    options.Flags = dontFragment ? kDontFragment : 0;
    // The buffers live as long as the handle: an echo that timed out may still be answered into them until the handle
    // is closed.
    request_.assign(data.begin(), data.end());
    reply_.assign(data.size() + kReplySlack + sizeof(ICMP_ECHO_REPLY), 0);
    auto& request = request_;
    auto& reply = reply_;
    IPAddr from = source && source->IsV4() ? ipv4(*source) : 0;
    DWORD n = IcmpSendEcho2Ex(h_, nullptr, nullptr, nullptr, from, ipv4(target), request.data(),
                              static_cast<WORD>(request.size()), &options, reply.data(),
                              static_cast<DWORD>(reply.size()), static_cast<DWORD>(timeout.count()));
    if (n == 0) return {.replied = false, .status = GetLastError()};
    const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
    return {.replied = true, .status = r->Status, .ms = static_cast<int64_t>(r->RoundTripTime)};
  }

 private:
  HANDLE h_;
  std::vector<char> request_;
  std::vector<char> reply_;
};

}  // namespace

base::Result<std::unique_ptr<IcmpChannel>> openIcmp() {
  HANDLE h = IcmpCreateFile();
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::LastSystemError("IcmpCreateFile"));
  return std::unique_ptr<IcmpChannel>(new WindowsIcmp(h));
}

}  // namespace doctor::probe
