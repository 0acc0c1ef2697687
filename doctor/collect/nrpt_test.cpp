// The NRPT rules as the registry keeps them, under group policy and under the DNS client's own key.
#include "doctor/collect/nrpt.hpp"

#include <gtest/gtest.h>

#include "lab/testing/testing.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

TEST(NRPT, RulesOfBothKeys) {
  if (labtest::UnderWine()) GTEST_SKIP() << "the registry of the Wine prefix is shared; the program's test reads one";
  const std::string policy = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
  const std::string own = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
  {
    auto r = registry::Key::Create(registry::Root::kLocalMachine, own + "\\{AB12}");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->SetString("Name", "."));
    ASSERT_TRUE(r->SetString("GenericDNSServers", "10.8.0.1; 10.8.0.2,,10.8.0.3"));
    ASSERT_TRUE(r->SetString("DisplayName", "NordVPN"));
    ASSERT_TRUE(r->SetDword("ConfigOptions", 8));
    auto p = registry::Key::Create(registry::Root::kLocalMachine, policy + "\\corp");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SetString("Comment", "office"));
  }
  Snapshot s;
  ASSERT_TRUE(collectNRPT(s));
  EXPECT_TRUE(registry::DeleteTree(registry::Root::kLocalMachine, own));
  EXPECT_TRUE(registry::DeleteTree(registry::Root::kLocalMachine, policy));
  ASSERT_EQ(s.NRPT.size(), 2u);
  EXPECT_TRUE(s.NRPT[0].Policy);
  EXPECT_EQ(s.NRPT[0].Comment, "office");
  EXPECT_FALSE(s.NRPT[0].Namespaces);
  const NRPTRule& r = s.NRPT[1];
  EXPECT_EQ(r.Key, "{AB12}");
  EXPECT_FALSE(r.Policy);
  EXPECT_EQ(r.Servers, (std::vector<std::string>{"10.8.0.1", "10.8.0.2", "10.8.0.3"}));
  EXPECT_EQ(r.ConfigOptions, 8u);
  EXPECT_TRUE(nrptAllNames(r));
  EXPECT_FALSE(nrptAllNames(s.NRPT[0]));
}

}  // namespace
}  // namespace doctor::collect
