// The connectivity indicator's settings, read from the registry.
#include "doctor/collect/ncsi.hpp"

#include <gtest/gtest.h>

#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

// Checks that the connectivity indicator's settings reach the Snapshot, by writing values under
// the local-machine root and collecting again after each change.
constexpr std::string_view kKey = "SYSTEM\\CurrentControlSet\\Services\\NlaSvc\\Parameters\\Internet";

TEST(NCSI, SettingsAndTheStandardProbe) {
  Snapshot untouched;
  // Runs before the test writes anything, so it expects only that NCSI is set, whatever the
  // registry holds.
  ASSERT_TRUE(collectNCSI(untouched));
  ASSERT_TRUE(untouched.NCSI);

  auto key = registry::Key::Create(registry::Root::kLocalMachine, kKey);
  ASSERT_TRUE(key) << key.error().Message();
  ASSERT_TRUE(key->SetDword("EnableActiveProbing", 0));
  ASSERT_TRUE(key->SetString("ActiveWebProbeHost", "www.MSFTconnecttest.com"));
  Snapshot s;
  ASSERT_TRUE(collectNCSI(s));
  EXPECT_EQ(s.NCSI->ActiveProbing, 0u);
  // The host was written in mixed case and still has to be recognised as standard.
  EXPECT_TRUE(s.NCSI->DefaultedProbe);
  EXPECT_FALSE(s.NCSI->PolicyNoProbe);

  // Replaces only the host; the probing value written earlier stays in the key.
  ASSERT_TRUE(key->SetString("ActiveWebProbeHost", "probe.optimizer.example"));
  Snapshot changed;
  ASSERT_TRUE(collectNCSI(changed));
  EXPECT_FALSE(changed.NCSI->DefaultedProbe);
  EXPECT_EQ(changed.NCSI->ProbeHost, "probe.optimizer.example");
  (void)registry::DeleteTree(registry::Root::kLocalMachine, kKey);
}

}  // namespace
}  // namespace doctor::collect
