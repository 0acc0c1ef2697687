// Fuzzing what a network peer answers: DNS messages, HTTP/1.1 and HTTP/2 responses with their bodies, and gzip
// bodies. Each is read to its end or refused; nothing may crash, hang or pass the limits the callers set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lab/fakes/memstream.hpp"
#include "net/dns/message.hpp"
#include "net/http/exchange.hpp"
#include "net/http/gzip.hpp"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

constexpr size_t kMaxBody = 64 * 1024;

void dnsAnswer(std::string_view wire) {
  auto m = dns::Decode(wire);
  if (!m) return;
  for (const auto& q : m->questions) check(q.name.size() <= 253 + 1);
}

void httpAnswer(std::string_view bytes, bool h2) {
  auto [client, server] = fakes::StreamPair();
  auto ctx = base::Context::Background();
  check(server->Write(ctx, bytes).has_value());
  (void)server->CloseWrite();
  http::wire::Target target{"http", "example.test", 80, "example.test", "/"};
  http::Request request;
  request.url = "http://example.test/";
  http::Limits limits;
  limits.maxHeaderBytes = 8 * 1024;
  limits.maxBody = kMaxBody;
  auto ex = h2 ? http::wire::Http2(ctx, ctx, std::move(client), target, request, limits)
               : http::wire::Http1(ctx, ctx, std::move(client), target, request, limits);
  if (!ex) return;
  check((*ex)->status >= 100 && (*ex)->status <= 999);
  char buf[4096];
  for (int reads = 0; reads < 4096; ++reads) {
    auto n = (*ex)->ReadBody(ctx, buf);
    if (!n || *n == 0) break;
    check(*n <= sizeof buf);
  }
  (*ex)->Close();
}

void gzipBody(std::string_view bytes) {
  http::wire::Gunzip gz;
  std::string out;
  // Fed in two pieces, so that a stream cut anywhere is read on.
  auto half = bytes.size() / 2;
  if (gz.Feed(bytes.substr(0, half), out, kMaxBody) && !gz.Done()) (void)gz.Feed(bytes.substr(half), out, kMaxBody);
  check(out.size() <= kMaxBody);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, so that one corpus serves them all.
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: dnsAnswer(rest); break;
    case 1: httpAnswer(rest, false); break;
    case 2: httpAnswer(rest, true); break;
    default: gzipBody(rest); break;
  }
  return 0;
}
