// The system proxy's set and restore over a scripted system, the marker on disk and the wish machine's retries.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/src/sysproxy/proxy.hpp"
#include "os/files/files.hpp"

namespace sysproxy {
namespace {

// The system's values in memory; writes can be made to fail, or to wait until they are let through.
class ScriptedSystem : public System {
 public:
  Snapshot values{kDirect, "", "", ""};
  bool restoreAtLogon = false;
  int failWrites = 0;
  std::atomic<int> writes = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool held = false;  // under mu: writes wait while it is set

  void hold() {
    std::lock_guard l(mu);
    held = true;
  }
  void let() {
    std::lock_guard l(mu);
    held = false;
    cv.notify_all();
  }
  int done = 0;  // under mu: writes that have ended

  // Waits until `n` writes have begun, or ended; false after 10 s.
  bool writesBegun(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return writes.load() >= n; });
  }
  bool writesDone(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return done >= n; });
  }
  Snapshot now() {
    std::lock_guard l(mu);
    return values;
  }

  Result<Snapshot> ReadValues() override {
    std::lock_guard l(mu);
    return values;
  }
  Status WriteValues(const Snapshot& v) override {
    std::unique_lock l(mu);
    ++writes;
    cv.notify_all();
    cv.wait(l, [&] { return !held; });
    ++done;
    cv.notify_all();
    if (failWrites > 0) {
      --failWrites;
      return base::Fail("InternetSetOptionW: отказ");
    }
    values = v;  // before the lock is let go: a test that saw the write end sees its values
    return base::Ok();
  }
  // The dial-up entries by name; those in `connected` are connected. Their writes are recorded.
  std::map<std::string, Snapshot> entries;
  std::vector<std::string> connected;
  std::vector<std::string> entryWrites;

  Result<std::vector<std::string>> ActiveConnections() override { return connected; }
  Result<Snapshot> ReadConnection(const std::string& name) override {
    auto it = entries.find(name);
    if (it == entries.end()) return base::Fail("InternetQueryOptionW: нет такого подключения");
    return it->second;
  }
  Status WriteConnection(const std::string& name, const Snapshot& v) override {
    entryWrites.push_back(name);
    if (!entries.contains(name)) return base::Fail("InternetSetOptionW: нет такого подключения");
    entries[name] = v;
    return base::Ok();
  }
  Status SetRestoreAtLogon() override {
    restoreAtLogon = true;
    return base::Ok();
  }
  Status ClearRestoreAtLogon() override {
    restoreAtLogon = false;
    return base::Ok();
  }
};

class SysProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir =
        files::Join(files::TempDir(), "sysproxy-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                          "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    (void)files::RemoveAll(dir);
    marker = files::Join(dir, std::string(kMarkerName));
  }
  void TearDown() override { (void)files::RemoveAll(dir); }

  std::optional<Marker> onDisk() { return ReadMarker(marker).value(); }

  ScriptedSystem system;
  std::string dir, marker;
};

const Snapshot kUsers{kDirect | kUseProxy, "10.0.0.5:3128", "<local>", ""};

TEST_F(SysProxy, SetThenRestoreGivesTheUsersValuesBackExactly) {
  system.values = kUsers;
  ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:10809")));
  EXPECT_EQ(system.values, Ours("127.0.0.1:10809"));
  EXPECT_TRUE(system.restoreAtLogon);
  EXPECT_EQ(onDisk(), (Marker{1, Ours("127.0.0.1:10809"), kUsers}));
  auto text = files::ReadFile(marker, 1 << 16).value();
  EXPECT_TRUE(text.starts_with("{\n  \"v\": 1,\n  \"ours\": {\n    \"flags\": 3,")) << text;
  EXPECT_EQ(text.back(), '}');

  ASSERT_TRUE(Apply(system, marker, Wish::Restore()));
  EXPECT_EQ(system.values, kUsers);
  EXPECT_FALSE(system.restoreAtLogon);
  EXPECT_FALSE(files::Exists(marker));
}

TEST_F(SysProxy, ValuesThatLookOursAreNeverSavedAsTheUsers) {
  system.values = {kUseProxy, " 127.0.0.1:10809 ", "x", "y"};
  ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:10809")));
  EXPECT_EQ(onDisk()->before, (Snapshot{kDirect, "", "", ""}));
}

TEST_F(SysProxy, ValuesChangedBySomeoneElseAreLeftAlone) {
  system.values = kUsers;
  ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:10809")));
  system.values = {kDirect, "", "", ""};  // the user switched the proxy off in Windows
  ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:10809")));
  EXPECT_EQ(system.values.flags, kDirect);
  ASSERT_TRUE(Apply(system, marker, Wish::Restore()));
  EXPECT_EQ(system.values, (Snapshot{kDirect, "", "", ""}));
  EXPECT_FALSE(files::Exists(marker));
  EXPECT_FALSE(system.restoreAtLogon);
}

TEST_F(SysProxy, AMovedPortKeepsTheFirstSavedValues) {
  system.values = kUsers;
  ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:10809")));
  ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:20809")));
  EXPECT_EQ(onDisk(), (Marker{1, Ours("127.0.0.1:20809"), kUsers}));
  ASSERT_TRUE(Apply(system, marker, Wish::Restore()));
  EXPECT_EQ(system.values, kUsers);
}

TEST_F(SysProxy, AFailedWriteAfterAMoveStillRestoresTheUsersValues) {
  system.values = kUsers;
  ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:10809")));
  system.failWrites = 1;
  EXPECT_FALSE(Apply(system, marker, Wish::Set("127.0.0.1:20809")));
  // The values still point at the old port, and so does the marker.
  EXPECT_EQ(onDisk()->ours.server, "127.0.0.1:10809");
  ASSERT_TRUE(Apply(system, marker, Wish::Restore()));
  EXPECT_EQ(system.values, kUsers);
}

TEST_F(SysProxy, AFailedFirstWriteLeavesNoMarker) {
  system.values = kUsers;
  system.failWrites = 1;
  EXPECT_FALSE(Apply(system, marker, Wish::Set("127.0.0.1:10809")));
  EXPECT_FALSE(files::Exists(marker));
  EXPECT_FALSE(system.restoreAtLogon);
  EXPECT_EQ(system.values, kUsers);
}

// A truncated file, and one grown past what a marker can be, are no marker: neither blocks a set or a restore.
TEST_F(SysProxy, AMalformedMarkerCountsAsNone) {
  for (const std::string& junk : {std::string(R"({"v":1,"ours":{"flags":3)"), std::string((1 << 20) + 1, 'x')}) {
    SCOPED_TRACE(junk.size());
    ASSERT_TRUE(files::CreateDirs(dir));
    ASSERT_TRUE(files::WriteFile(marker, junk));
    system.restoreAtLogon = true;
    ASSERT_TRUE(Apply(system, marker, Wish::Restore()));
    EXPECT_FALSE(files::Exists(marker));
    EXPECT_FALSE(system.restoreAtLogon);

    ASSERT_TRUE(files::WriteFile(marker, junk));
    system.values = kUsers;
    ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:10809")));
    EXPECT_EQ(onDisk(), (Marker{1, Ours("127.0.0.1:10809"), kUsers}));
    ASSERT_TRUE(Apply(system, marker, Wish::Restore()));
    EXPECT_EQ(system.values, kUsers);
  }

  ASSERT_TRUE(files::WriteFile(marker, R"({"v":1,"ours":{"flags":3,"server":"","bypass":"","autoconfig":""}})"));
  system.values = kUsers;
  ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:10809")));
  EXPECT_EQ(onDisk()->before, kUsers);
}

TEST_F(SysProxy, AFailingWishIsRetriedAtMostEveryTenSeconds) {
  system.values = kUsers;
  system.failWrites = 1000;
  auto proxy = std::make_shared<Proxy>(system, marker);
  proxy->Request(Wish::Set("127.0.0.1:10809"));
  // Applications run on the proxy's thread; Off takes the apply lock, so after it the first attempt is over.
  while (system.writes.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) proxy->Request(Wish::Set("127.0.0.1:10809"));
  proxy->Off(true);
  EXPECT_EQ(system.writes.load(), 1);
  // Sticky: wishes are ignored from now on.
  system.failWrites = 0;
  proxy->Request(Wish::Set("127.0.0.1:10809"));
  proxy->Off(false);
  EXPECT_EQ(system.values, kUsers);
  EXPECT_FALSE(files::Exists(marker));
}

// Windows keeps proxy values for each dial-up entry, and while one is connected its programs follow that entry's
// values: a user whose internet is a PPPoE entry had browsers going direct while proxy mode said it was on.
TEST_F(SysProxy, ConnectedDialUpEntriesAreSetAndGivenBackWithTheDefaultConnection) {
  const std::string pppoe = "Высокоскоростное подключение";
  const Snapshot entryOwn{kDirect | kUseProxy, "10.1.1.1:8080", "", "http://wpad.example/proxy.pac"};
  system.values = kUsers;
  system.entries = {{pppoe, entryOwn}, {"Рабочий VPN", {kDirect, "", "", ""}}};
  system.connected = {pppoe};

  ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:10809")));
  EXPECT_EQ(system.values, Ours("127.0.0.1:10809"));
  EXPECT_EQ(system.entries[pppoe], Ours("127.0.0.1:10809"));
  EXPECT_EQ(system.entries["Рабочий VPN"], (Snapshot{kDirect, "", "", ""}));  // not connected: left alone
  EXPECT_EQ(onDisk()->entries, (std::vector<EntryBefore>{{pppoe, entryOwn}}));

  // The port moves, and the work VPN entry has been connected meanwhile.
  system.connected = {pppoe, "Рабочий VPN"};
  ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:20809")));
  EXPECT_EQ(system.entries[pppoe], Ours("127.0.0.1:20809"));
  EXPECT_EQ(system.entries["Рабочий VPN"], Ours("127.0.0.1:20809"));
  EXPECT_EQ(onDisk()->entries.size(), 2u);

  // The restore at the next logon finds the PPPoE entry as we left it and the work entry changed by its owner.
  system.entries["Рабочий VPN"] = {kDirect | kUseProxy, "corp:3128", "", ""};
  system.entryWrites.clear();
  ASSERT_TRUE(Restore(system, marker));
  EXPECT_EQ(system.entries[pppoe], entryOwn);
  EXPECT_EQ(system.entries["Рабочий VPN"], (Snapshot{kDirect | kUseProxy, "corp:3128", "", ""}));
  EXPECT_EQ(system.entryWrites, std::vector<std::string>{pppoe});
  EXPECT_EQ(system.values, kUsers);
  EXPECT_FALSE(files::Exists(marker));
}

// An entry deleted from the phone book since, or one that refuses, is left: the default connection comes back.
TEST_F(SysProxy, AnEntryThatCannotBeReadNeverHoldsUpTheRestore) {
  system.values = kUsers;
  system.entries = {{"PPPoE", {kDirect, "", "", ""}}};
  system.connected = {"PPPoE", "Исчезнувшее"};
  ASSERT_TRUE(Apply(system, marker, Wish::Set("127.0.0.1:10809")));
  EXPECT_EQ(onDisk()->entries.size(), 1u);
  system.entries.clear();
  ASSERT_TRUE(Restore(system, marker));
  EXPECT_EQ(system.values, kUsers);
  EXPECT_FALSE(files::Exists(marker));
}

// A status that comes while the thread applies the one before it compares its wish with what was applied before:
// "disconnected" right after "connected" found the old restore applied, and the proxy stayed on a port nobody
// listens on; "connected" right after "disconnected" left the session's browsers outside the VPN.
TEST_F(SysProxy, AWishMadeWhileAnotherIsAppliedIsAppliedAfterIt) {
  system.values = kUsers;
  auto proxy = std::make_shared<Proxy>(system, marker);
  proxy->Off(false);  // the start's restore: restore is the applied wish

  system.hold();
  proxy->Request(Wish::Set("127.0.0.1:10809"));
  ASSERT_TRUE(system.writesBegun(1));
  proxy->Request(Wish::Restore());
  system.let();
  ASSERT_TRUE(system.writesDone(2)) << "the restore was lost";
  EXPECT_EQ(system.now(), kUsers);

  proxy->Request(Wish::Set("127.0.0.1:10809"));
  ASSERT_TRUE(system.writesDone(3));
  // The other way: "disconnected" is being applied when "connected" comes again.
  system.hold();
  proxy->Request(Wish::Restore());
  ASSERT_TRUE(system.writesBegun(4));
  proxy->Request(Wish::Set("127.0.0.1:10809"));
  system.let();
  ASSERT_TRUE(system.writesDone(5)) << "the set was lost";
  proxy->Off(true);
  EXPECT_EQ(system.now(), kUsers);
  EXPECT_EQ(system.writes.load(), 6);
}

}  // namespace
}  // namespace sysproxy
