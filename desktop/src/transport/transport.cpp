// The opening loop and the server's check, which both targets share.
#include "desktop/src/transport/transport.hpp"

#include <chrono>

#include "base/syserr.hpp"
#include "desktop/src/transport/server.hpp"
#include "os/security/security.hpp"

namespace transport {

namespace {

constexpr auto kBusyPause = std::chrono::milliseconds(50);

base::Error refused(std::string text) { return base::Error(std::move(text), base::errc::kAccessDenied); }

}  // namespace

Status CheckServer(const Result<uint32_t>& session, const Result<std::string>& owner) {
  if (!session) return base::Fail(refused("не удалось проверить сеанс канала kvelo-vpn: " + session.error().Message()));
  if (*session != 0) return base::Fail(refused("канал kvelo-vpn открыт не службой"));
  if (!owner) {
    return base::Fail(refused("не удалось проверить владельца канала kvelo-vpn: " + owner.error().Message()));
  }
  if (*owner != security::kSystemSid && *owner != security::kAdministratorsSid) {
    return base::Fail(refused("владелец канала kvelo-vpn — не система"));
  }
  return base::Ok();
}

Result<pipes::ConnPtr> Open(const base::Context& ctx, const std::string& name) {
  for (int busy = 0;; ++busy) {
    auto conn = pipes::OpenOnce(name, kAccess);
    if (conn) {
      if (auto st = CheckPipeServer(**conn); !st) {
        (*conn)->Close();
        return base::Fail(st.error());
      }
      return conn;
    }
    if (conn.error().SystemCode() != base::win::kPipeBusy || busy >= kBusyRetries) return base::Fail(conn.error());
    if (auto st = ctx.Sleep(kBusyPause); !st) return base::Fail(st.error());
  }
}

}  // namespace transport
