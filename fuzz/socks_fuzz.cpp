// Fuzzing what a program on this computer sends the games bridge: the SOCKS5 destination of a request, read from
// the connection, and the header of a UDP request datagram. Each is read or refused; a destination that is read
// encodes again to the bytes that read the same, and a datagram's payload lies inside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lab/fakes/memstream.hpp"
#include "service/internal/awg/path.hpp"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

bool same(const awg::Target& a, const awg::Target& b) {
  return a.Addr == b.Addr && a.Host == b.Host && a.Port == b.Port;
}

awg::Target readBack(const std::vector<uint8_t>& encoded) {
  auto [client, bridge] = fakes::StreamPair();
  auto ctx = base::Context::Background();
  check(client->Write(ctx, {reinterpret_cast<const char*>(encoded.data()), encoded.size()}).has_value());
  (void)client->CloseWrite();
  auto again = awg::readAddr(ctx, *bridge);
  check(again.has_value());
  return *again;
}

void requestAddress(std::string_view bytes) {
  auto [client, bridge] = fakes::StreamPair();
  auto ctx = base::Context::Background();
  check(client->Write(ctx, bytes).has_value());
  (void)client->CloseWrite();
  auto to = awg::readAddr(ctx, *bridge);
  if (!to) return;
  std::vector<uint8_t> encoded;
  if (!awg::appendAddr(encoded, *to)) return;
  check(same(readBack(encoded), *to));
}

void datagram(crypto::ByteView d) {
  auto req = awg::parseUDP(d);
  if (!req) return;
  check(req->payload.data() >= d.data() && req->payload.data() + req->payload.size() == d.data() + d.size());
  std::vector<uint8_t> encoded;
  if (awg::appendAddr(encoded, req->to)) check(same(readBack(encoded), req->to));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* rest = data + 1;
  size_t n = size - 1;
  if (data[0] & 1)
    datagram({rest, n});
  else
    requestAddress({reinterpret_cast<const char*>(rest), n});
  return 0;
}
