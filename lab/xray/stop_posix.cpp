// The stop request natively: SIGTERM and SIGINT, blocked in every thread and taken by sigwait.
#include <signal.h>

#include "lab/xray/stop.hpp"

namespace xray {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void PrepareProcess() {
  auto set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void WaitForStop() {
  auto set = stopSignals();
  int got = 0;
  while (sigwait(&set, &got) != 0) {
  }
}

}  // namespace xray
