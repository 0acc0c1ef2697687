// The server address cache: look-ups, the file, the three kinds of host table, and a session whose core gets the
// addresses pinned and, with DNS down, the ones hosts.json kept.
#include "service/internal/app/session/hosts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/session/fakes_test.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// A configuration whose proxy outbounds reach these servers.
std::string config(const std::vector<std::string>& servers) {
  std::string outs;
  for (const auto& s : servers) {
    if (!outs.empty()) outs += ",";
    // The server text is pasted in unescaped, so it must not hold a quote or a backslash.
    outs += R"({"protocol":"vless","settings":{"vnext":[{"address":")" + s + R"(","port":443,"users":[]}]}})";
  }
  // With no servers this is a valid configuration with an empty outbound list, not broken JSON.
  return R"({"outbounds":[)" + outs + "]}";
}

// Keeps the message texts in order and drops level and fields, so a test can compare whole lists
// of lines. The lock lets several threads write at once.
class logLines final : public base::LogSink {
 public:
  void Write(base::Level, std::string_view message, std::span<const base::Field>) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Drives the cache by hand: look-ups are answered from `answers`, the clock moves when a test sets
// it, and background tasks wait in `tasks` until runTasks. `cache` is declared last because its
// options refer to the members above, which must be built before it and destroyed after it.
struct HostsTest : ::testing::Test {
  labtest::Scratch dir{"orv-hosts-"};
  base::ManualClock clock;
  std::map<std::string, std::vector<std::string>> answers;  // name -> addresses; absent: the look-up fails
  std::vector<std::string> asked;
  // Look-ups of one batch may run at the same time, so `asked` needs this lock. `answers` is read
  // without one and must not change while a look-up runs.
  std::mutex askedMu;
  // What the cache handed to goSafe, with its name, not yet run.
  std::vector<std::pair<std::string, std::function<void()>>> tasks;
  bool linked = true;
  // None stands for a service without a subscription cache; otherHosts then has nothing to add.
  std::optional<std::vector<std::string>> configs;
  // Runs inside a look-up, after the name is recorded and before its answer is chosen. It may
  // throw, or call back into the cache.
  std::function<void()> duringLookup;
  std::shared_ptr<logLines> log = std::make_shared<logLines>();
  // Read while the fixture is constructed, before SetUp installs `log`, so that TearDown can put
  // the earlier sink back.
  std::shared_ptr<base::LogSink> previous = base::CurrentLogSink();
  HostCache cache{HostCache::Options{
      .path = dir / "hosts.json",
      .resolve = [this](const base::Context&, std::string_view name) -> base::Result<std::vector<net::IpAddress>> {
        {
          std::lock_guard lock(askedMu);
          asked.emplace_back(name);
        }
        if (duringLookup) duringLookup();
        auto it = answers.find(std::string(name));
        // An absent name makes the look-up fail, while a name with an empty list would succeed
        // without addresses.
        if (it == answers.end()) return base::Fail("no such host");
        std::vector<net::IpAddress> out;
        // value() needs text that parses, so `answers` may hold valid addresses only.
        for (const auto& ip : it->second) out.push_back(net::IpAddress::Parse(ip).value());
        return out;
      },
      .linkStored = [this] { return linked; },
      .profileConfigs = [this] { return configs; },
      .goSafe = [this](std::string name,
                       std::function<void()> fn) { tasks.emplace_back(std::move(name), std::move(fn)); },
      .lifetime = base::Context::Background(),
      .resolveTimeout = 2s,
      .clock = &clock}};

  void SetUp() override {
    base::SetLogSink(log);
    // The starting time in Unix seconds. A save made before the clock is moved carries it as
    // "at":1800000000.
    clock.SetWall(base::WallTime(std::chrono::seconds(1'800'000'000)));
  }
  void TearDown() override { base::SetLogSink(previous); }

  // Runs the waiting tasks on the test's own thread, then the ones they queued in turn, and gives
  // the names in the order they ran.
  std::vector<std::string> runTasks() {
    std::vector<std::string> names;
    while (!tasks.empty()) {
      // The queue is swapped out before the loop because a task may queue another, which would
      // grow the vector being walked. The outer loop picks the newcomer up.
      for (auto& [name, fn] : std::exchange(tasks, {})) {
        names.push_back(name);
        fn();
      }
    }
    return names;
  }
  std::string file() { return files::ReadFile(dir / "hosts.json", 1 << 20).value_or("<none>"); }
  // Empties the list as it reads it, so the next call shows only what was logged in between.
  std::vector<std::string> takeLog() {
    std::lock_guard lock(log->mu);
    return std::exchange(log->lines, {});
  }
};

TEST(HostAddresses, PublicAndSame) {
  EXPECT_EQ(publicIPs({"10.0.0.5", "203.0.113.7", "::ffff:198.51.100.1", "2001:db8::1", "198.18.0.9", "100.64.1.1",
                       "0.0.0.0", "255.255.255.255", "127.0.0.1", "169.254.1.1", "224.0.0.1", "172.16.0.1",
                       "192.168.1.1", "nonsense", "192.0.2.1", "192.0.2.1"}),
            (std::vector<std::string>{"203.0.113.7", "192.0.2.1", "192.0.2.1"}));
  std::vector<std::string> twenty;
  twenty.reserve(20);
  // Twenty distinct public addresses, four more than the limit of 16.
  for (int i = 1; i <= 20; i++) twenty.push_back("192.0.2." + std::to_string(i));
  EXPECT_EQ(publicIPs(twenty).size(), 16u);
  EXPECT_TRUE(sameIPs({"192.0.2.1", "192.0.2.2"}, {"192.0.2.2", "192.0.2.1"}));
  // Copies count: two of one address are not the same as a single one.
  EXPECT_FALSE(sameIPs({"192.0.2.1", "192.0.2.1"}, {"192.0.2.1"}));
  EXPECT_TRUE(sameIPs({}, {}));
}

TEST_F(HostsTest, StartLooksUpTheFirst32NamesAndCachesOnlyPublicAddresses) {
  std::vector<std::string> names;
  names.reserve(40);
  // Two digits make the text order equal the number order, which the check of the last key relies
  // on.
  for (int i = 0; i < 40; i++) names.push_back(fmt::format("s{:02}.example", i));
  for (const auto& n : names) answers[n] = {"192.0.2.1"};
  // One private and one public address: the start uses both, the file keeps the second.
  answers["s00.example"] = {"10.0.0.5", "203.0.113.7"};
  answers["s01.example"] = {"198.18.0.1"};

  auto table = cache.serverHosts(base::Context::Background(), config(names));
  ASSERT_TRUE(table);
  // 32 keys of which the last is s31.example can only be s00 to s31, so the names were taken in
  // the configuration's order and the last eight of the 40 were left out.
  EXPECT_EQ(table->size(), 32u);
  EXPECT_EQ(table->rbegin()->first, "s31.example");
  EXPECT_EQ((*table)["s00.example"], (std::vector<std::string>{"10.0.0.5", "203.0.113.7"}));
  EXPECT_EQ((*table)["s01.example"], (std::vector<std::string>{"198.18.0.1"})) << "used for this start";
  // One save is queued for the whole batch, not one for each name.
  EXPECT_EQ(runTasks(), (std::vector<std::string>{"hosts-save"}));
  EXPECT_NE(file().find(R"("s00.example":{"ips":["203.0.113.7"],"at":1800000000})"), std::string::npos) << file();
  // A name left without addresses by the filter gets no member at all, rather than one with an
  // empty list.
  EXPECT_EQ(file().find("s01.example"), std::string::npos) << "nothing public to keep";
}

TEST_F(HostsTest, FreshNamesAnswerAtOnceAndAreRefreshedBehind) {
  answers["a.example"] = {"192.0.2.1"};
  ASSERT_TRUE(cache.serverHosts(base::Context::Background(), config({"a.example"})));
  // Runs the save of the first start, so that the tasks seen later belong to the second.
  runTasks();
  asked.clear();
  // The new answer differs from the cached one, so the table shows which of the two the start
  // used.
  answers["a.example"] = {"192.0.2.9"};
  auto table = cache.serverHosts(base::Context::Background(), config({"a.example"}));
  EXPECT_EQ((*table)["a.example"], (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_TRUE(asked.empty()) << "the start did not wait";
  // The refresh runs first, finds the changed address and queues the save, which runTasks takes in
  // its next round.
  EXPECT_EQ(runTasks(), (std::vector<std::string>{"resolve", "hosts-save"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"a.example"}));
}

TEST_F(HostsTest, FailedLookupFallsBackOnOldAddresses) {
  answers = {{"a.example", {"192.0.2.1"}}, {"b.example", {"192.0.2.2"}}};
  ASSERT_TRUE(cache.serverHosts(base::Context::Background(), config({"a.example", "b.example"})));
  takeLog();
  // After two hours neither entry is fresh, so both names are looked up again: a.example now fails
  // and b.example succeeds.
  clock.SetWall(clock.WallNow() + 2h);
  answers.erase("a.example");
  auto table = cache.serverHosts(base::Context::Background(), config({"a.example", "b.example"}));
  EXPECT_EQ((*table)["a.example"], (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"адреса серверов не обновились, взяты прежние"}));

  // Now a.example still has its old address but c.example was never known, so the table holds one
  // name.
  answers.clear();
  table = cache.serverHosts(base::Context::Background(), config({"a.example", "c.example"}));
  EXPECT_EQ(table->size(), 1u);
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"адреса серверов не найдены, ядро спросит систему"}))
      << "only the missing line when a name is missing";
  answers.clear();
  // Neither an answer nor an old address: the result is no table, not an empty one.
  EXPECT_FALSE(cache.serverHosts(base::Context::Background(), config({"d.example"})));
  HostCache none{HostCache::Options{.path = dir / "other.json", .lifetime = base::Context::Background()}};
  EXPECT_FALSE(none.serverHosts(base::Context::Background(), config({"a.example"}))) << "no look-up function";
}

// A failure that even the look-up's own catch cannot put into words (its text is null) ends only the worker it hit,
// logged as every failed task of the core is, with its name, the failure and the stack; the batch still answers.
TEST_F(HostsTest, AFailedLookupWorkerIsLoggedAsAFailedBackgroundTask) {
  struct noText final : std::exception {
    const char* what() const noexcept override { return nullptr; }
  };
  answers = {{"a.example", {"192.0.2.1"}}, {"b.example", {"192.0.2.2"}}};
  // Atomic because two look-ups may reach the hook at the same moment.
  std::atomic<bool> thrown{false};
  duringLookup = [&] {
    // exchange lets exactly one of the two look-ups throw, whichever comes first. That is why the
    // test counts the names in the table and does not say which one is left.
    if (!thrown.exchange(true)) throw noText();
  };
  auto lines = LogLines::Capture();
  auto table = cache.resolveAll(base::Context::Background(), {"a.example", "b.example"});
  lines->Release();
  // A missing table counts as 0 and fails the expectation instead of being dereferenced.
  EXPECT_EQ(table ? table->size() : 0u, 1u);
  auto failed = lines->Starting("сбой");
  ASSERT_EQ(failed.size(), 1u) << lines->Text();
  const std::string head = "сбой фоновой задачи task=resolve-host panic=";
  EXPECT_TRUE(failed[0].starts_with(head)) << failed[0];
  // " stack=" is 7 characters long, so the check wants at least one character of stack text after
  // it.
  auto stack = failed[0].find(" stack=");
  EXPECT_TRUE(stack != std::string::npos && stack + 7 < failed[0].size()) << failed[0];
}

// Shows the cache's limit from both sides: 255 names still fit, 265 do not, and then the entries
// held before are gone.
TEST_F(HostsTest, FullCacheStartsAgainEmpty) {
  std::vector<std::string> many;
  for (int i = 0; i < 250; i++) {
    many.push_back(fmt::format("m{:03}.example", i));
    answers[many.back()] = {"192.0.2.1"};
  }
  // Ten batches of 25. 250 is a multiple of 25, so the end iterator never passes the vector's end.
  for (size_t i = 0; i < many.size(); i += 25)
    (void)cache.resolveAll(base::Context::Background(), {many.begin() + static_cast<std::ptrdiff_t>(i),
                                                         many.begin() + static_cast<std::ptrdiff_t>(i + 25)});
  // Makes the look-up of m000.example fail, so a table can come only from its cached address, then
  // puts the answer back for later calls.
  auto cachedStill = [&] {
    answers.erase("m000.example");
    auto t = cache.resolveAll(base::Context::Background(), {"m000.example"});
    answers["m000.example"] = {"192.0.2.1"};
    return t.has_value();
  };
  std::vector<std::string> six{"n1", "n2", "n3", "n4", "n5"};
  for (auto& n : six) answers[n] = {"192.0.2.3"};
  (void)cache.resolveAll(base::Context::Background(), six);  // 250 + 5 fits
  EXPECT_TRUE(cachedStill());
  std::vector<std::string> ten;
  for (int i = 0; i < 10; i++) {
    ten.push_back(fmt::format("t{}", i));
    answers[ten.back()] = {"192.0.2.4"};
  }
  (void)cache.resolveAll(base::Context::Background(), ten);  // 255 + 10 does not
  EXPECT_FALSE(cachedStill());
}

TEST_F(HostsTest, UnchangedAddressesAreSavedOnlyEvery600s) {
  answers["a.example"] = {"192.0.2.1", "192.0.2.2"};
  (void)cache.resolveAll(base::Context::Background(), {"a.example"});
  EXPECT_EQ(runTasks().size(), 1u);
  // The same two addresses in the other order count as unchanged.
  answers["a.example"] = {"192.0.2.2", "192.0.2.1"};
  // 599 s after the save nothing is written; the one second added below makes it 600, which is
  // enough.
  clock.SetWall(clock.WallNow() + 599s);
  (void)cache.resolveAll(base::Context::Background(), {"a.example"});
  EXPECT_TRUE(runTasks().empty());
  clock.SetWall(clock.WallNow() + 1s);
  (void)cache.resolveAll(base::Context::Background(), {"a.example"});
  EXPECT_EQ(runTasks().size(), 1u);
  // The clock stands still here, so the save can only come from the change of address.
  answers["a.example"] = {"192.0.2.3"};
  (void)cache.resolveAll(base::Context::Background(), {"a.example"});
  EXPECT_EQ(runTasks().size(), 1u) << "changed addresses are saved at once";
}

TEST_F(HostsTest, FileLoadsWhatIsUsableAndWritesItBack) {
  std::string twenty;
  for (int i = 1; i <= 20; i++) twenty += fmt::format("{}\"192.0.2.{}\"", i > 1 ? "," : "", i);
  // One hour ahead of the test clock, a time that cannot be true for a look-up already made.
  const int64_t future = 1'800'000'000 + 3600;
  // Four members, each with its own trouble: too many addresses and an unknown key, no public
  // address, a time in the future, and an empty name.
  ASSERT_TRUE(files::WriteFile(dir / "hosts.json",
                               fmt::format(R"({{"many":{{"ips":[{}],"at":1799999000,"x":1}},)"
                                           R"("local":{{"ips":["127.0.0.1"],"at":1}},)"
                                           R"("later":{{"ips":["198.51.100.1"],"at":{}}},"":{{"ips":["192.0.2.1"]}}}})",
                                           twenty, future)));
  // Loading and saving at once makes the file show what the load accepted.
  cache.loadHosts();
  cache.saveHosts();
  // "many" is cut to the addresses .1 to .16 and loses its unknown key, "local" and the empty name
  // are gone, and the future time of "later" has become kUnknownAt. The members come out sorted by
  // name.
  EXPECT_EQ(file(), fmt::format(R"({{"later":{{"ips":["198.51.100.1"],"at":-62135596800}},)"
                                R"("many":{{"ips":[{}],"at":1799999000}}}})",
                                twenty.substr(0, twenty.find(",\"192.0.2.17\""))));
  // A stale entry is not fresh: the start looks it up.
  answers["later"] = {"198.51.100.2"};
  EXPECT_EQ((*cache.serverHosts(base::Context::Background(), config({"later"})))["later"],
            (std::vector<std::string>{"198.51.100.2"}));

  linked = false;
  // The file is removed first, so finding none afterwards proves that saveHosts wrote nothing.
  ASSERT_TRUE(files::RemoveFile(dir / "hosts.json"));
  cache.saveHosts();
  EXPECT_EQ(file(), "<none>") << "nobody logged in: nothing written";
}

TEST_F(HostsTest, FileLimitsAndErrors) {
  std::string body = R"({"a":{"ips":["192.0.2.1"],"at":1}})";
  // Spaces before the closing brace bring the text to exactly 262144 bytes: the body without its
  // last character, 262144 minus its length in spaces, and the brace. JSON allows the spaces, so
  // the content stays the same.
  std::string exact = body.substr(0, body.size() - 1) + std::string(262144 - body.size(), ' ') + "}";
  ASSERT_EQ(exact.size(), 262144u);
  ASSERT_TRUE(files::WriteFile(dir / "hosts.json", exact));
  auto read = readHostsFile(dir / "hosts.json");
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().Message());
  EXPECT_EQ((*read)->at("a").ips, (std::vector<std::string>{"192.0.2.1"}));
  // One more space, still valid JSON, goes over the limit: the raw size decides, not the content.
  ASSERT_TRUE(files::WriteFile(dir / "hosts.json", exact + " "));
  read = readHostsFile(dir / "hosts.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "hosts.json больше 262144 байт");

  // Another top-level type is an error, while null and a missing file are successes that hold
  // none.
  ASSERT_TRUE(files::WriteFile(dir / "hosts.json", "[1,2]"));
  EXPECT_EQ(readHostsFile(dir / "hosts.json").error().Message(), "hosts.json не разобран");
  ASSERT_TRUE(files::WriteFile(dir / "hosts.json", "null"));
  EXPECT_FALSE(*readHostsFile(dir / "hosts.json"));
  ASSERT_TRUE(files::RemoveFile(dir / "hosts.json"));
  EXPECT_FALSE(*readHostsFile(dir / "hosts.json"));

  ASSERT_TRUE(files::WriteFile(dir / "hosts.json", "{broken"));
  // loadHosts returns nothing, so a damaged file shows only as this one log line.
  cache.loadHosts();
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"адреса серверов не прочитаны"}));
}

TEST_F(HostsTest, ForgettingDuringABatchKeepsTheNewCacheEmpty) {
  answers["a.example"] = {"192.0.2.1"};
  (void)cache.resolveAll(base::Context::Background(), {"a.example"});
  runTasks();
  // The file must exist at this point, or its absence at the end would prove nothing.
  ASSERT_NE(file(), "<none>");
  answers["b.example"] = {"192.0.2.2"};
  // Empties the cache while the look-up is under way, so the batch ends in a cache other than the
  // one it began with.
  duringLookup = [this] { cache.forgetHosts(); };
  auto raw = cache.resolveAll(base::Context::Background(), {"b.example"});
  duringLookup = nullptr;
  // The caller still gets the address; it is only not stored or saved.
  EXPECT_EQ((*raw)["b.example"], (std::vector<std::string>{"192.0.2.2"}));
  EXPECT_TRUE(runTasks().empty());
  EXPECT_EQ(file(), "<none>");
  // Without answers a table could come only from the cache. None for both names shows that
  // a.example was forgotten and b.example never entered.
  answers.clear();
  EXPECT_FALSE(cache.resolveAll(base::Context::Background(), {"a.example", "b.example"}));
}

TEST_F(HostsTest, LiveChangeNeedsTheRunningTableToServeEveryName) {
  answers = {{"a.example", {"192.0.2.1"}}, {"b.example", {"192.0.2.2"}}};
  (void)cache.resolveAll(base::Context::Background(), {"a.example", "b.example"});
  // The same addresses as in the cache, so a refusal below comes from the name, the configuration
  // or a later change.
  HostTable running{{"a.example", {"192.0.2.1"}}, {"b.example", {"192.0.2.2"}}};
  auto ctx = base::Context::Background();

  EXPECT_TRUE(cache.liveHosts(ctx, running, config({"a.example"}), false).second);
  EXPECT_FALSE(cache.liveHosts(ctx, running, config({"c.example"}), false).second) << "not in the running table";
  EXPECT_FALSE(cache.liveHosts(ctx, running, "not json", false).second);
  // No server names means nothing is lacking, so the change is allowed, unlike a configuration
  // that cannot be read.
  EXPECT_TRUE(cache.liveHosts(ctx, running, R"({"outbounds":[]})", false).second);

  // Stale and changed meanwhile: without a refresh it passes on the old knowledge; with one, it looks and fails.
  clock.SetWall(clock.WallNow() + 601s);
  answers["b.example"] = {"192.0.2.20"};
  asked.clear();
  EXPECT_TRUE(cache.liveHosts(ctx, running, config({"b.example"}), false).second);
  EXPECT_TRUE(asked.empty());
  auto [table, ok] = cache.liveHosts(ctx, running, config({"b.example"}), true);
  EXPECT_FALSE(ok);
  EXPECT_EQ(asked, (std::vector<std::string>{"b.example"}));
  EXPECT_FALSE(cache.liveHosts(ctx, running, config({"b.example"}), false).second) << "the cache now knows";
}

TEST_F(HostsTest, OtherProfilesAddTheirCachedAddresses) {
  // Without configurations the given table comes back as it was.
  EXPECT_EQ(cache.otherHosts(HostTable{{"x", {"192.0.2.9"}}}), (HostTable{{"x", {"192.0.2.9"}}})) << "no cache";
  answers = {{"a.example", {"192.0.2.1"}}};
  (void)cache.resolveAll(base::Context::Background(), {"a.example"});
  runTasks();
  // The unreadable configuration in the middle must not keep the names after it from being
  // collected.
  configs = std::vector<std::string>{config({"a.example", "b.example"}), "broken", config({"c.example"})};
  auto table = cache.otherHosts(std::nullopt);
  EXPECT_EQ(table, (HostTable{{"a.example", {"192.0.2.1"}}}));
  // b and c have no entry: looked up behind; a is fresh.
  asked.clear();
  EXPECT_EQ(runTasks(), (std::vector<std::string>{"resolve-others"}));
  // Look-ups of one batch may come in any order, so the names are sorted before the comparison.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"b.example", "c.example"}));
}

// Runs a whole session over a replaced resolver. `dnsDown` and `lookups` are atomic because the
// resolver may be called from the service's threads.
class Hosts : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    d.Resolve = [this](const base::Context&, std::string_view host) -> base::Result<std::vector<net::IpAddress>> {
      ++lookups;
      // Names other than srv.example fail even while DNS is up.
      if (dnsDown || host != "srv.example") return base::Fail("DNS: нет ответа", base::errc::kTimeout);
      return std::vector<net::IpAddress>{*net::IpAddress::Parse("10.0.0.5"), *net::IpAddress::Parse("203.0.113.7")};
    };
  }
  std::string hostsFile() { return files::Join(scratch.path(), "hosts.json"); }
  std::atomic<bool> dnsDown{false};
  std::atomic<int> lookups{0};
};

// Two services run one after the other over the same directory: the first fills hosts.json, the
// second has to live on it.
TEST_F(Hosts, AddressesArePinnedKeptAndServeWhenDNSIsDown) {
  start();
  login({profile("a", "srv.example")});
  ASSERT_FALSE(connect("a"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  // This start uses every address found; the file keeps only the public one.
  auto config = runner->last()->config;
  EXPECT_NE(config.find("10.0.0.5"), std::string::npos);
  EXPECT_NE(config.find("203.0.113.7"), std::string::npos);
  // The save is a background task and may finish after the session is connected, so the test waits
  // for the file.
  ASSERT_TRUE(waitFor([&] { return files::Exists(hostsFile()); }));
  auto saved = files::ReadFile(hostsFile(), 4096).value();
  EXPECT_NE(saved.find(R"("srv.example":{"ips":["203.0.113.7"],"at":)"), std::string::npos) << saved;
  svc->Close();

  // From here look-ups fail, and the new service has no entries in memory, so hosts.json is the
  // only source of an address.
  dnsDown = true;
  start();
  login({profile("a", "srv.example")});
  ASSERT_FALSE(connect("a"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  config = runner->last()->config;
  EXPECT_NE(config.find("203.0.113.7"), std::string::npos);
  // The private address was never written, so its absence confirms that the pinned one came from
  // the file.
  EXPECT_EQ(config.find("10.0.0.5"), std::string::npos);
}

}  // namespace
}  // namespace app
