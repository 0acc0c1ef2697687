// The NRPT rules as the registry keeps them, under group policy and under the DNS client's own key.
#include "doctor/collect/nrpt.hpp"

#include <gtest/gtest.h>

#include "doctor/collect/sys.hpp"

#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

TEST(NRPT, RulesOfBothKeys) {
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

// The registry's bytes of a UTF-16 literal, its inner zeros included and its own end left out.
template <size_t N>
std::string utf16(const char16_t (&s)[N]) {
  return std::string(reinterpret_cast<const char*>(s), (N - 1) * 2);
}

// A rule's names come as a multi-string, or as one string of either kind, as stored; other types give nothing.
TEST(NRPT, NamesOfEveryStringType) {
  const std::string path =
      "SOFTWARE\\OrvantaVPN-test\\names-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  auto key = registry::Key::Create(registry::Root::kLocalMachine, path);
  ASSERT_TRUE(key) << key.error().Message();
  struct Case {
    std::string name;
    uint32_t type;
    std::string data;
    std::optional<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"multi", 7, utf16(u".corp\0.lan\0\0"), std::vector<std::string>{".corp", ".lan"}},
      {"plain", 1, utf16(u".corp\0"), std::vector<std::string>{".corp"}},
      {"expandable", 2, utf16(u"%USERDNSDOMAIN%\0"), std::vector<std::string>{"%USERDNSDOMAIN%"}},
      {"empty", 1, utf16(u"\0"), std::vector<std::string>{""}},
      {"number", 4, std::string("\x01\0\0\0", 4), std::nullopt},
      {"absent", 0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.type != 0) {
      ASSERT_TRUE(key->SetRaw(c.name, c.type, c.data)) << c.name;
    }
    EXPECT_EQ(regStrings(path, c.name), c.want) << c.name;
  }
  EXPECT_TRUE(registry::DeleteTree(registry::Root::kLocalMachine, path));
}

}  // namespace
}  // namespace doctor::collect
