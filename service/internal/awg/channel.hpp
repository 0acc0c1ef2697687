// The games channel as the service drives it: one bridge for the process, started for an owner and stopped when the
// owner ends, over the process's one event loop. The service core sees only this interface, so that its tests run
// against a substitute.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "core/clientapi/awg.hpp"
#include "service/internal/awg/bridge.hpp"
#include "service/internal/awg/keys.hpp"
#include "service/internal/awg/status.hpp"

namespace awg {

class Bridge {
 public:
  struct Options {
    bool Bind = true;  // the tunnels' sockets on the physical adapter
    PathPtr Fallback;  // none: no path while no tunnel is up
    std::function<void(bool up)> OnUp;
    std::function<void()> OnPick;
  };

  virtual ~Bridge() = default;
  // The bridge's address and login, and whether it runs.
  virtual std::pair<awg::Proxy, bool> Proxy() = 0;
  virtual void Rebind() = 0;
  virtual void SetFallback(PathPtr path) = 0;
  // Fails with ErrRunning while it runs. No configuration: the fallback path alone.
  virtual base::Status Start(const base::Context& ctx, const clientapi::AWGConfig* config,
                             std::shared_ptr<const Key> key, Options options) = 0;
  virtual awg::Status Status() = 0;
  virtual void Stop() = 0;
  // Fails with ErrNotRunning while it is stopped.
  virtual base::Status Update(const clientapi::AWGConfig* config, std::shared_ptr<const Key> key) = 0;
  // The server new flows should prefer, by id; empty: the bridge chooses.
  virtual void SetPrefer(std::string id) = 0;
  // A short burst over each tunnel that is up: its delay by server id.
  virtual std::map<std::string, base::Duration> MeasureRTT(const base::Context& ctx) = 0;
};

// The bridge of the process: the tunnel manager on an event loop started with the first run.
std::shared_ptr<Bridge> NewBridge(base::Clock& clock);

}  // namespace awg
