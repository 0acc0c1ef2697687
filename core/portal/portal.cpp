// The captive-portal check and its verdicts.
#include "core/portal/portal.hpp"

#include <chrono>

#include "base/text/unicode.hpp"
#include "core/health/public.hpp"
#include "net/dns/client.hpp"
#include "net/http/client.hpp"
#include "net/http/status.hpp"

namespace portal {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultTimeout = 4s;
constexpr size_t kMaxBody = 4096;
constexpr size_t kMaxHeaders = 64 * 1024;

// The zero status makes String print the verdict alone.
Result unknown() { return Result{std::string(verdict::kUnknown), 0}; }

}  // namespace

std::string Result::String() const {
  if (Status == 0) return Verdict;
  std::string_view phrase = http::StatusText(Status);
  // A status without a known phrase is shown as its number.
  return Verdict + " (" + (phrase.empty() ? std::to_string(Status) : std::string(phrase)) + ")";
}

std::string_view classify(int status, std::string_view body) {
  // Blanks around the body are ignored, so a final line break does not turn the right answer into
  // a login page.
  if (status == 200 && text::TrimSpace(body) == health::kConnectTestBody) return verdict::kOpen;
  // A 200 that gets here has the wrong body, so something else answered. 511 is the status for
  // networks that want a login. Others, such as 404, stay unknown.
  if (status == 200 || (status >= 300 && status <= 399) || status == 511) return verdict::kLogin;
  return verdict::kUnknown;
}

Result Check(const base::Context& ctx, const net::DialFunc& dial, std::string_view url, base::Duration timeout) {
  // Must come first: the dialer, the limits and the context below all use the corrected value.
  if (timeout <= base::Duration::zero()) timeout = kDefaultTimeout;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // One fresh connection, no redirect followed (a portal's redirect is the answer), no compression, no proxy.
  http::Client client(
      {.dial = dial ? dial : dns::SystemIPv4Dial(timeout),
       .protocol = http::Protocol::kHttp1,
       .limits = {.connect = limit, .tls = limit, .headers = limit, .total = limit, .maxHeaderBytes = kMaxHeaders},
       .gzip = false,
       .userAgent = "Microsoft NCSI"});
  http::Request request{.url = std::string(url.empty() ? health::kConnectTestURL : url)};
  request.headers.Set("Cache-Control", "no-cache");
  // One deadline covers the request and all reads together, so a body that trickles in cannot
  // outlast the timeout.
  base::Context bounded = ctx.WithTimeout(timeout);
  auto answer = client.Start(bounded, request);
  if (!answer) return unknown();
  // A read error keeps what was read: a portal page cut short is still a portal page.
  std::string body;
  char buffer[1024];
  while (body.size() < kMaxBody) {
    // Asks for no more than is left of the 4096 bytes, so the body never grows past the cap.
    auto n = answer->stream->Read(bounded, std::span<char>(buffer, std::min(sizeof buffer, kMaxBody - body.size())));
    // Zero bytes mean the end of the body.
    if (!n || *n == 0) break;
    body.append(buffer, *n);
  }
  answer->stream->Close();
  return Result{std::string(classify(answer->status, body)), answer->status};
}

}  // namespace portal
