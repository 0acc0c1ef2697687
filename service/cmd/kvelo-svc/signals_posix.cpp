// Console signals on the native target: blocked in every thread and taken by one waiter.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "service/cmd/kvelo-svc/signals.hpp"

namespace svc {

base::Signal WatchConsoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::Signal fired;
  std::thread([set, fired] {
    int sig = 0;
    sigwait(&set, &sig);
    fired.Fire();
  }).detach();
  return fired;
}

}  // namespace svc
