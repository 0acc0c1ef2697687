// Traffic counters: read from the current run while somebody watches the status and before each status answer,
// cumulative over the runs of one session.
#include "base/log.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadTimeout = 1s;
constexpr auto kStatusWait = 100ms;

}  // namespace

void Sessions::statsLoop(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r) {
  for (;;) {
    base::Timer tick(core_.clock_, core_.timing().StatsEvery);
    bool going = base::Select(base::On(tick.Fired(), [] { return true; }), base::On(r->stop, [] { return false; }),
                              base::On(s->ctx.Done(), [] { return false; }));
    if (!going) return;
    if (core_.pub_ && core_.pub_->HasSubscribers("status")) readStats(s, r, kReadTimeout);
  }
}

void Sessions::readStats(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r, base::Duration timeout) {
  const Deps& d = core_.deps();
  if (!d.Stats || r->metricsAddr.empty()) return;
  auto got = d.Stats(s->ctx.WithTimeout(timeout), r->metricsAddr, r->skip);
  if (!got) return;
  StateLock lock(core_.mu_);
  if (core_.sess_ != s || s->cur != r) return;
  if (got->rx == r->lastRx && got->tx == r->lastTx) return;
  r->lastRx = got->rx;
  r->lastTx = got->tx;
  core_.conn_.rxBytes = got->rx + s->rxBase;
  core_.conn_.txBytes = got->tx + s->txBase;
  core_.publishStatusLocked(lock);
}

void Sessions::RefreshStatsNow() {
  std::shared_ptr<base::Signal> read;
  {
    StateLock lock(core_.mu_);
    auto s = core_.sess_;
    if (!s || !s->connected.load() || !s->cur || !core_.deps().Stats || s->cur->metricsAddr.empty()) return;
    if (!statsRead_) {
      statsRead_ = std::make_shared<base::Signal>();
      auto r = s->cur;
      auto signal = statsRead_;
      core_.goSafe("stats-read", [this, s, r, signal] {
        // The next read may start, and this one's waiters go on, however it ends.
        struct End {
          Sessions& self;
          const std::shared_ptr<base::Signal>& signal;
          ~End() {
            {
              StateLock inner(self.core_.mu_);
              if (self.statsRead_ == signal) self.statsRead_ = nullptr;
            }
            signal->Fire();
          }
        } end{*this, signal};
        readStats(s, r, kReadTimeout);
      });
    }
    read = statsRead_;
  }
  read->WaitFor(kStatusWait);
}

}  // namespace app
