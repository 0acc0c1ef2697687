// The method table: rights, platform limits, parameters, then the operation.
#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "core/ipc/records.hpp"
#include "service/internal/app/service.hpp"

namespace app {
namespace {

// Methods that only a caller with the manage right may use.
constexpr std::array<std::string_view, 33> kManageMethods = {
    "login.start",   "login.poll",    "logout",         "login.link.preview", "login.link.redeem", "profiles.refresh",
    "connect",       "disconnect",    "settings.set",   "doctor.run",         "doctor.report",     "doctor.fix",
    "doctor.undo",   "doctor.cancel", "doctor.current", "logs.tail",          "renew.link",        "cabinet.link",
    "support.get",   "support.send",  "doctor.send",    "mobile.set",         "device.rename",     "update.setAuto",
    "connlog.start", "connlog.stop",  "portal.open",    "portal.close",       "reconnect",         "proxy.get",
    "proxy.set",     "proxy.delete",  "proxy.test"};

constexpr std::string_view kNotAdmin =
    "Управлять VPN может тот, кто сейчас работает за этим компьютером, или администратор.";

constexpr size_t kClientNameMax = 64;
constexpr long kTailDefault = 200;
constexpr long kTailMax = 2000;

ipcsrv::Reply badParams(std::string_view message) { return ipcsrv::Reply::Fail("bad_params", std::string(message)); }

// Empty or null parameters leave the record at its zero value; anything else must read into it.
template <typename T>
std::optional<ipcsrv::Reply> decode(const json::Raw& raw, T& out) {
  std::string_view text = text::TrimSpace(raw.text());
  if (text.empty() || text == "null") return std::nullopt;
  auto r = json::Decode<T>(text);
  if (!r) return badParams("Неверные параметры запроса.");
  out = std::move(*r);
  return std::nullopt;
}

}  // namespace

ipcsrv::Reply Service::Handle(const base::Context& ctx, const peer::Info* caller, std::string_view method,
                              const json::Raw& params) {
  ipcsrv::Reply reply = handle(ctx, caller, method, params);
  if (reply.error) reply.error = RewriteForPlatform(*reply.error, d_.Limits);
  return reply;
}

ipcsrv::Reply Service::handle(const base::Context&, const peer::Info* caller, std::string_view method,
                              const json::Raw& params) {
  bool manage = std::find(kManageMethods.begin(), kManageMethods.end(), method) != kManageMethods.end();
  if (manage && !CanManage(caller)) {
    base::LogWarn("команда не от того, кто за компьютером, отклонена",
                  {{"method", ipcsrv::ShortName(method)}, {"session", caller->Session}, {"known", caller->Known}});
    return ipcsrv::Reply::Fail("not_admin", std::string(kNotAdmin));
  }
  if (auto refused = Limited(d_.Limits, method, false)) return ipcsrv::Reply{{}, refused};

  if (method == "hello") return hello(params);
  if (method == "status") return ipcsrv::Reply::Of(Status());
  if (method == "settings.get") return ipcsrv::Reply::Of(SettingsGet());
  if (method == "logs.tail") return logsTail(params);
  return badParams("Неизвестный метод.");
}

ipcsrv::Reply Service::hello(const json::Raw& params) {
  ipc::HelloParams p;
  if (auto bad = decode(params, p)) return *bad;
  if (p.client.size() > kClientNameMax) return badParams("Слишком длинное имя клиента.");
  return ipcsrv::Reply::Of(ipc::HelloResult{d_.Version, d_.OS, ipc::kProto, d_.DeviceName});
}

ipcsrv::Reply Service::logsTail(const json::Raw& params) {
  ipc::LogsTailParams p;
  if (auto bad = decode(params, p)) return *bad;
  if (p.lines < 0) return badParams("Число строк не может быть отрицательным.");
  long n = p.lines == 0 ? kTailDefault : std::min<long>(p.lines, kTailMax);
  ipc::LogsTailResult result;
  if (d_.LogTail) result.lines = d_.LogTail(n);
  return ipcsrv::Reply::Of(result);
}

}  // namespace app
