// The service core: the capabilities it was given, the effective timing, the settings, the connection status and the
// state lock, with one component for each subject (each in its own header, reached through this one).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/task.hpp"
#include "core/ipc/settings.hpp"
#include "core/ipc/status.hpp"
#include "service/internal/app/deps.hpp"
#include "service/internal/ipcsrv/bus.hpp"
#include "service/internal/ipcsrv/server.hpp"

namespace app {

// Proof that the state lock is held: a function that needs it takes one, so it cannot be called without it.
class StateLock {
 public:
  explicit StateLock(std::mutex& mu) : lock_(mu) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

// The core's own connection status, from which the status record is built. Written by sessions under `mu`.
struct ConnStatus {
  std::string state = std::string(ipc::state::kDisconnected);
  std::string profileId;
  std::string profileName;
  std::string mode;
  int64_t since = 0;
  std::optional<ipc::ErrorInfo> error;
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  std::string route;
  std::string routeReason;
  std::optional<ipc::SwitchInfo> switching;
  std::optional<ipc::SwitchInfo> switchFailed;
  std::string restartFor;
  std::optional<ipc::SwitchInfo> autoOffer;
};

class Service final : public ipcsrv::Handler {
 public:
  // Builds the core; starts nothing. `publisher` may be null: then nothing is published.
  static base::Result<std::unique_ptr<Service>> New(ipcsrv::Publisher* publisher, Deps deps);
  ~Service() override;

  // The ordered start: settings, login data, the first status, the background tasks.
  base::Status Start();
  // The ordered stop within ShutdownMax. Close removes the session mark; CloseFailed keeps it, so that the next start
  // restores the connection.
  void Close();
  void CloseFailed();

  // The control channel's side of the core.
  std::vector<std::string> Events(const base::Context& ctx, const peer::Info* caller,
                                  std::vector<std::string> names) override;
  ipcsrv::Reply Handle(const base::Context& ctx, const peer::Info* caller, std::string_view method,
                       const json::Raw& params) override;
  void Snapshot(const std::vector<std::string>& names, const std::function<void(const ipc::Event&)>& send) override;

  ipc::Status Status();
  ipc::Settings SettingsGet();

  const Timing& timing() const { return t_; }
  const Deps& deps() const { return d_; }

 private:
  Service(ipcsrv::Publisher* publisher, Deps deps);

  // Starts a named background task counted for the stop; a failure inside is logged with its name and stack.
  void goSafe(std::string name, std::function<void()> fn);
  void shutdown(bool removeMark);

  ipc::Status statusLocked(const StateLock&);
  void publishStatusLocked(const StateLock&);
  void publishStatus();

  ipcsrv::Reply handle(const base::Context& ctx, const peer::Info* caller, std::string_view method,
                       const json::Raw& params);
  ipcsrv::Reply hello(const json::Raw& params);
  ipcsrv::Reply logsTail(const json::Raw& params);

  Deps d_;
  Timing t_;
  ipcsrv::Publisher* pub_;
  base::Clock& clock_;
  base::Context ctx_;  // the service context: ends when the stop begins
  base::TaskGroup wg_;
  std::once_flag stopped_;

  std::mutex mu_;  // the state lock; the innermost of the core's locks
  ipc::Settings settings_;
  ConnStatus conn_;
  bool ksActive_ = false;  // the last applied filter policy blocks traffic outside the tunnel
};

// Whether a caller may manage the VPN: no identity (a call from inside the service), the console's user, or an
// administrator.
bool CanManage(const peer::Info* caller);

}  // namespace app
