// The process's bridge over the tunnel manager. The loop owns the one lwIP instance, so it starts once, with the
// first run, and lives as long as the bridge.
#include "service/internal/awg/channel.hpp"

#include <mutex>

#include "service/internal/awg/bind.hpp"
#include "service/internal/awg/loop.hpp"
#include "service/internal/awg/manager.hpp"

namespace awg {
namespace {

// Forwards each bridge call to one tunnel manager and adds the two things the manager needs from
// outside: the event loop and the options in its own form. Start makes the loop on first use and
// hands the manager a bare pointer to it. Stop ends only the manager's run, so a later Start finds
// the same loop again.
class managedBridge final : public Bridge {
 public:
  explicit managedBridge(base::Clock& clock) : clock_(clock) {}
  ~managedBridge() override { m_.Stop(); }

  std::pair<awg::Proxy, bool> Proxy() override { return m_.proxy(); }
  void Rebind() override { m_.Rebind(); }
  void SetFallback(PathPtr path) override { m_.SetFallback(std::move(path)); }

  base::Status Start(const base::Context& ctx, const clientapi::AWGConfig* config, std::shared_ptr<const Key> key,
                     Options options) override {
    auto loop = ensureLoop();
    if (!loop) return base::Fail(loop.error());
    Manager::Options o;
    o.loop = *loop;
    // Bind is passed on to the listener either way, but the physical callback is set only when
    // Bind is true; otherwise it stays empty.
    o.listen = physicalListener(options.Bind);
    if (options.Bind) o.physical = [] { return directdial::Physical(); };
    o.fallback = std::move(options.Fallback);
    o.OnUp = std::move(options.OnUp);
    o.OnPick = std::move(options.OnPick);
    return m_.Start(ctx, config, std::move(key), std::move(o));
  }

  awg::Status Status() override { return m_.status(); }
  void Stop() override { m_.Stop(); }
  base::Status Update(const clientapi::AWGConfig* config, std::shared_ptr<const Key> key) override {
    return m_.Update(config, std::move(key));
  }
  void SetPrefer(std::string id) override { m_.SetPrefer(std::move(id)); }
  std::map<std::string, base::Duration> MeasureRTT(const base::Context& ctx) override { return m_.MeasureRTT(ctx); }

 private:
  // A failed start leaves loop_ empty, so the next call tries again. The returned pointer stays
  // valid after the lock is released, because loop_ is never replaced or reset once set.
  base::Result<Loop*> ensureLoop() {
    std::lock_guard lock(mu_);
    if (!loop_) {
      auto started = Loop::Start(clock_);
      if (!started) return base::Wrap("awg: цикл туннелей", started.error());
      loop_ = std::move(*started);
    }
    return loop_.get();
  }

  base::Clock& clock_;
  std::mutex mu_;               // guards loop_
  std::unique_ptr<Loop> loop_;  // declared before the manager, which it outlives
  Manager m_;
};

}  // namespace

std::shared_ptr<Bridge> NewBridge(base::Clock& clock) { return std::make_shared<managedBridge>(clock); }

}  // namespace awg
