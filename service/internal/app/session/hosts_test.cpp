// The server address cache: looked-up addresses are pinned into the core's configuration, only public ones are kept
// in hosts.json, and with DNS down the file still serves.
#include <gtest/gtest.h>

#include "service/internal/app/session/fakes_test.hpp"

namespace app {
namespace {

class Hosts : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    d.Resolve = [this](const base::Context&, std::string_view host) -> base::Result<std::vector<net::IpAddress>> {
      ++lookups;
      if (dnsDown || host != "srv.example") return base::Fail("DNS: нет ответа", base::errc::kTimeout);
      return std::vector<net::IpAddress>{*net::IpAddress::Parse("10.0.0.5"), *net::IpAddress::Parse("203.0.113.7")};
    };
  }
  std::string hostsFile() { return files::Join(scratch.path(), "hosts.json"); }
  std::atomic<bool> dnsDown{false};
  std::atomic<int> lookups{0};
};

TEST_F(Hosts, AddressesArePinnedKeptAndServeWhenDNSIsDown) {
  start();
  login({profile("a", "srv.example")});
  ASSERT_FALSE(connect("a"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  // This start uses every address found; the file keeps only the public one.
  auto config = runner->last()->config;
  EXPECT_NE(config.find("10.0.0.5"), std::string::npos);
  EXPECT_NE(config.find("203.0.113.7"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return files::Exists(hostsFile()); }));
  auto saved = files::ReadFile(hostsFile(), 4096).value();
  EXPECT_NE(saved.find(R"("srv.example":{"ips":["203.0.113.7"],"at":)"), std::string::npos) << saved;
  svc->Close();

  dnsDown = true;
  start();
  login({profile("a", "srv.example")});
  ASSERT_FALSE(connect("a"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  config = runner->last()->config;
  EXPECT_NE(config.find("203.0.113.7"), std::string::npos);
  EXPECT_EQ(config.find("10.0.0.5"), std::string::npos);
}

}  // namespace
}  // namespace app
