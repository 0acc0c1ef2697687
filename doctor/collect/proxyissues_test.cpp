// The proxy issues: which setting wins, what a target's listening state rests on, and the probe targets.
#include "doctor/collect/proxyissues.hpp"

#include <gtest/gtest.h>

namespace doctor::collect {
namespace {

TEST(ProxyIssues, TheBlobWinsAndEachSchemeIsAnIssueButOneTarget) {
  Snapshot s;
  s.UserProxies = {{.SID = "S-1-5-21-1",
                    .Current = true,
                    .Enabled = true,
                    .Server = "10.9.9.9:3128",
                    .HasBlob = true,
                    .BlobFlags = kBlobProxy,
                    .BlobServer = "http=127.0.0.1:1080;https=127.0.0.1:1080"}};
  s.WinHTTP = {{.View = "64", .Present = true, .Flags = 2, .Server = "user:secret@proxy.corp:8080"},
               {.View = "32", .Present = true, .Flags = 1, .Server = "ignored:1"}};
  auto issues = proxyIssues(s);
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].Kind, "wininet");
  EXPECT_EQ(issues[0].Target.Scheme, "http");
  EXPECT_EQ(issues[1].Target.Scheme, "https");
  EXPECT_TRUE(issues[0].Loopback);
  EXPECT_EQ(issues[2].Kind, "winhttp");
  EXPECT_EQ(issues[2].SID, "");
  EXPECT_EQ(issues[2].View, "64");
  EXPECT_EQ(issues[2].Target.addr(), "proxy.corp:8080");

  auto targets = proxyProbeTargets(s);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].addr(), "127.0.0.1:1080");
  EXPECT_EQ(targets[1].addr(), "proxy.corp:8080");
}

TEST(ProxyIssues, ListeningStateComesFromTheProbeThenTheListeners) {
  Snapshot s;
  s.Processes = {{.PID = 7, .Name = "xray.exe", .Path = "C:\\Program Files\\Happ\\core\\xray.exe"}};
  s.Listeners = {{.Addr = "0.0.0.0", .Port = 10808, .PID = 7, .Process = "xray.exe"},
                 {.Addr = "127.0.0.1", .Port = 9000, .PID = 8, .Process = "tool.exe"}};
  auto state = [&](std::string_view host, uint16_t port) {
    return listenState(s, {.Host = std::string(host), .Port = port});
  };

  // No probe: a loopback target is judged by the listeners alone.
  EXPECT_EQ(state("127.0.0.1", 10808), std::make_pair(std::optional<bool>(true), std::string("Happ")));
  EXPECT_EQ(state("localhost", 1080), std::make_pair(std::optional<bool>(false), std::string()));
  EXPECT_EQ(state("10.1.1.1", 10808), std::make_pair(std::optional<bool>(), std::string()));

  // A probe that found a listener without a name takes the owner of the port; one that names it is believed.
  s.Net.Proxies = {{.Addr = "127.0.0.1:9000", .Listening = true},
                   {.Addr = "10.1.1.1:10808", .Listening = true, .Process = "squid"}};
  EXPECT_EQ(state("127.0.0.1", 9000), std::make_pair(std::optional<bool>(true), std::string("tool.exe")));
  EXPECT_EQ(state("10.1.1.1", 10808), std::make_pair(std::optional<bool>(true), std::string("squid")));

  // Without the listeners nobody can tell.
  s.Net.Proxies.clear();
  s.setErr("listeners", base::Error("таблица недоступна"));
  EXPECT_EQ(state("127.0.0.1", 1080), std::make_pair(std::optional<bool>(), std::string()));
  Snapshot none;
  EXPECT_EQ(listenState(none, {.Host = "127.0.0.1", .Port = 1080}),
            std::make_pair(std::optional<bool>(), std::string()));
}

}  // namespace
}  // namespace doctor::collect
