// The backend's clock: the Date of a token-less revision poll, against the middle of the exchange.
#include "core/clientapi/clientapi.hpp"
#include "core/clientapi/frame.hpp"
#include "core/internal/netx/netx.hpp"

namespace clientapi {

using namespace std::chrono_literals;

Result<ServerClock> Client::ServerTime(const base::Context& ctx) const {
  auto address = Endpoint("/rev");
  if (!address) return base::Fail(address.error());
  http::Request req{.url = *address};
  req.headers.Set("Accept", "application/json");
  req.headers.Set("X-Client-Caps", "sublink");
  if (!UserAgent.empty()) req.headers.Set("User-Agent", UserAgent);

  base::Context call = ctx.WithTimeout(Timeout > 0ms ? Timeout : std::chrono::milliseconds(15s));
  const auto& clock = call.clock();
  WallTime t0 = clock.WallNow();
  auto resp = http().Start(call, req);
  if (!resp) return base::Fail(detail::Sentinel(ErrUnreachable, netx::Reason(resp.error())));
  // Only the Date counts; a little of the body is read so that the exchange ends cleanly.
  char buf[4096];
  (void)resp->stream->Read(call, buf);
  resp->stream->Close();
  WallTime t1 = clock.WallNow();

  auto date = text::ParseHttpDate(resp->headers.Get("Date").value_or(""));
  if (!date) return base::Fail(detail::Sentinel(ErrBadResponse, "сервер не сообщил время"));
  WallTime server = *date + 500ms;
  auto offset = std::chrono::duration_cast<std::chrono::milliseconds>((t0 + (t1 - t0) / 2) - server);
  return ServerClock{server, offset};
}

}  // namespace clientapi
