// Fuzzing what the backend answers: each call of the client reads the fuzzed body as its answer, through the HTTP
// client, the envelope and the call's own fields. Nothing may crash, and an accepted answer never carries a link
// that is not https.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/clientapi/awg.hpp"
#include "core/clientapi/clientapi.hpp"
#include "core/clientapi/loginlink.hpp"
#include "lab/fakes/memstream.hpp"
#include "net/http/client.hpp"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

// An HTTP client whose every connection answers with the same response.
std::shared_ptr<const http::Client> answering(std::string response) {
  http::ClientOptions o;
  o.dial = [response = std::move(response)](const base::Context& ctx, std::string_view,
                                            std::string_view) -> base::Result<base::StreamPtr> {
    auto [client, server] = fakes::StreamPair();
    if (auto ok = server->Write(ctx, response); !ok) return base::Fail(ok.error());
    (void)server->CloseWrite();
    // The server's end stays open with the client's, which is all a memory pair needs.
    struct Joined final : base::Stream {
      base::StreamPtr c, s;
      base::Result<size_t> Read(const base::Context& x, std::span<char> b) override { return c->Read(x, b); }
      base::Status Write(const base::Context& x, std::string_view d) override { return c->Write(x, d); }
      base::Status CloseWrite() override { return c->CloseWrite(); }
      void Close() override { c->Close(), s->Close(); }
      std::string LocalName() const override { return c->LocalName(); }
      std::string RemoteName() const override { return c->RemoteName(); }
    };
    auto j = std::make_unique<Joined>();
    j->c = std::move(client);
    j->s = std::move(server);
    return base::StreamPtr(std::move(j));
  };
  o.protocol = http::Protocol::kHttp1;
  o.limits.connect = o.limits.tls = o.limits.headers = std::chrono::milliseconds(2000);
  return std::make_shared<http::Client>(std::move(o));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the status, so that refusals are read as well as answers.
  static constexpr int kStatuses[] = {200, 200, 200, 400, 401, 403, 404, 409, 429, 500, 503};
  int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string response = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(body.size()) + "\r\nRetry-After: 1\r\n\r\n" +
                         std::string(body);
  clientapi::Client c{.Base = "http://127.0.0.1:9", .HTTP = answering(response), .DeviceKey = "0123456789ab"};
  auto ctx = base::Context::Background();
  constexpr std::string_view token = "t0k3n";

  switch ((data[0] >> 4) % 8) {
    case 0:
      if (auto a = c.Account(ctx, token)) (void)a->Mobile;
      break;
    case 1:
      if (auto l = c.RenewLink(ctx, token)) check(clientapi::HttpsURL(l->URL));
      break;
    case 2: (void)c.Support(ctx, token); break;
    case 3: (void)c.Rev(ctx, token); break;
    case 4: (void)c.AWG(ctx, token); break;
    case 5: (void)c.LoginLinkPreview(ctx, "ABCD-EFGH", token); break;
    case 6: (void)c.LoginLinkRedeem(ctx, "ABCD-EFGH", "retry-key"); break;
    default: (void)c.ServerTime(ctx); break;
  }
  return 0;
}
