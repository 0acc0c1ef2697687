// Fuzzing what a local caller sends the service: the control channel's frames, the requests in them, every
// method's parameters and the settings patch with its rules. Nothing may crash, and a patch that the rules accept
// must be accepted again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/record.hpp"
#include "core/ipc/account.hpp"
#include "core/ipc/conn.hpp"
#include "core/ipc/diagnostics.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/records.hpp"
#include "core/ipc/settings.hpp"
#include "core/ipc/update.hpp"
#include "lab/fakes/memstream.hpp"
#include "service/internal/app/settings_rules.hpp"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

template <typename... Records>
void decodeAs(const json::Raw& params) {
  ((void)json::Decode<Records>(params.text()), ...);
}

void request(std::string_view frame) {
  auto req = json::Decode<ipc::Request>(frame);
  if (!req) return;
  decodeAs<ipc::AccountParams, ipc::LoginLinkParams, ipc::CabinetLinkParams, ipc::DeviceRenameParams,
           ipc::SupportSendParams, ipc::ConnLogStopParams, ipc::DoctorRunParams, ipc::DoctorReportParams,
           ipc::DoctorFixParams, ipc::DoctorUndoParams, ipc::DoctorCancelParams, ipc::DoctorCurrentParams,
           ipc::DoctorSendParams, ipc::HelloParams, ipc::SubscribeParams, ipc::LogsTailParams, ipc::ConnectParams,
           ipc::MobileSetParams, ipc::ProfilesPingParams, ipc::ProxyTestParams, ipc::UpdateStatusParams,
           ipc::UpdateSetAutoParams, ipc::GamesServersParams>(req->params);
  auto patch = json::Decode<ipc::SettingsPatch>(req->params.text());
  if (!patch) return;
  static const ipc::Settings defaults = app::defaultSettings();
  for (bool tun : {true, false}) {
    auto next = app::applyPatch(defaults, *patch, tun);
    if (!next) {
      check(next.error().code == "bad_params" && !next.error().message.empty());
      continue;
    }
    // The rules are idempotent: what they made passes them again as it is.
    auto again = app::applyPatch(*next, *patch, tun);
    check(again && json::Encode(*again) == json::Encode(*next));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto [client, server] = fakes::StreamPair();
  auto ctx = base::Context::Background();
  check(client->Write(ctx, bytes).has_value());
  (void)client->CloseWrite();
  // A small buffer puts the input's line ends on every side of a buffer's edge.
  ipc::Conn conn(*server, 64);
  for (int frames = 0; frames < 64; ++frames) {
    auto frame = conn.ReadFrame(ctx);
    if (!frame) break;
    check(frame->size() <= ipc::kMaxFrame && frame->find('\n') == std::string::npos);
    request(*frame);
  }
  return 0;
}
