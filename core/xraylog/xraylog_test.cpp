// Tests of the classification of the core's output lines.
#include "core/xraylog/xraylog.hpp"

#include <gtest/gtest.h>

namespace xraylog {
namespace {

using Lines = std::vector<std::string>;

TEST(Xraylog, RoutineAndConnectionLines) {
  const struct {
    const char* line;
    bool routine, conn;
  } cases[] = {
      {"[Warning] core: Xray 26.7.28 started", true, false},
      {"[Error] app/router: Unables to find local process name: x", false, false},
      {"2026/12/26 17:49:41.597049 [Info] infra/conf/serial: Reading config", true, true},
      {"2026/12/26 17:49:41 [DEBUG] x", true, true},
      {"2026/12/26 17:49:41.6 from tcp:127.0.0.1:58926 accepted tcp:203.0.113.9:80 [health-in -> kvelo-direct]", true,
       true},
      {"2026/12/26 17:49:41 from tcp:127.0.0.1:58932 rejected  proxy/socks: invalid username or password", true, true},
      {"2026/12/26 17:49:41 UDP:1.1.1.1:53 got answer: a.test. -> [203.0.113.9] 8.877689ms", true, true},
      {"2026/12/26 17:49:41 UDP:1.1.1.1:53 cache HIT: a.test. -> [203.0.113.9]", true, true},
      {"  Failed to find matching adapter name x  ", true, false},
      {"Failed to start: main: failed to create server > app/router: balancer zz not found", false, false},
      {"from tcp:127.0.0.1:1 accepted tcp:x:80", false, false},  // an access line always has its time stamp
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Routine(c.line), c.routine) << c.line;
    EXPECT_EQ(Conn(c.line), c.conn) << c.line;
  }
}

TEST(Xraylog, CausesKeepOrder) {
  Lines lines = {"[Info] a", "panic: x", "[Warning] b", "Failed to start: y"};
  EXPECT_EQ(Causes(lines), (Lines{"panic: x", "Failed to start: y"}));
}

TEST(Xraylog, ConfigRejected) {
  const struct {
    Lines lines;
    bool rejected;
  } cases[] = {
      {{"Failed to start: main: failed to create server > x"}, true},
      {{"FAILED TO CREATE SERVER"}, true},
      {{"Failed to start: main: failed to load config files: [x] > failed to read config: y"}, false},
      {{"Failed to start: main: failed to load config files: [x]", "open x: Access is denied."}, false},
      {{"Failed to start: main: failed to load config files: [x] > common/geodata: failed to open geoip.dat"}, false},
      {{"[Info] failed to create server"}, false},
      {{"Отказано в доступе", "failed to create server"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigRejected(c.lines), c.rejected) << testing::PrintToString(c.lines);
}

}  // namespace
}  // namespace xraylog
