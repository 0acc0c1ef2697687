/*
 * Holds the wire description to a committed copy, byte for byte, and then parses it to check
 * sample entries: omitted members, a nested record, a method without a record, an event and an
 * open record.
 */
#include "core/ipc/wire.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "os/files/files.hpp"

namespace ipc {
namespace {

// The page's tests read the committed description; a record changed without it would let them feed what the service
// no longer sends.
TEST(Wire, TheCommittedDescriptionIsTheRecordsOwn) {
  auto committed = files::ReadFile(ORV_WIRE_FILE, 1 << 20);
  ASSERT_TRUE(committed) << committed.error().Message();
  // Comparing inside EXPECT_TRUE makes a mismatch print the hint below instead of both long texts.
  // The match is exact, so whitespace and the order of entries count.
  EXPECT_TRUE(*committed == WireDescription())
      << "desktop/ui/test/wire.json is stale: write it anew with the native build's ipc-describe";
}

TEST(Wire, TheDescriptionTellsOmittedMembersAndNestedRecords) {
  auto d = json::Parse(WireDescription());
  ASSERT_TRUE(d) << d.error().Message();
  const json::Value* members = d->Find("records")->Find("MobileInfo")->Find("members");
  ASSERT_NE(members, nullptr);
  // Written back without indentation, so the fragments below match as compact text; they also rely
  // on the key order name, type, omitEmpty that writeMember produces.
  std::string seen = json::Write(*members);
  EXPECT_NE(seen.find(R"({"name":"active","type":"bool","omitEmpty":false})"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"({"name":"gbLeft","type":"number","omitEmpty":true})"), std::string::npos) << seen;
  std::string account = json::Write(*d->Find("records")->Find("AccountInfo"));
  EXPECT_NE(account.find(R"({"name":"mobile","type":{"optional":{"record":"MobileInfo"}},"omitEmpty":true})"),
            std::string::npos)
      << account;
  EXPECT_EQ(json::Write(*d->Find("methods")->Find("connect")), "null");
  EXPECT_EQ(*d->Find("events")->Find("status")->AsString(), "Status");
  EXPECT_TRUE(*d->Find("records")->Find("Report")->Find("open")->AsBool());
}

}  // namespace
}  // namespace ipc
