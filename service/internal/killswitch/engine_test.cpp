/*
 * Drives the filter engine over a fake platform that records its calls, so that session handling,
 * filter swaps, rollback and error texts can be checked in memory. A fixture test arms a failure
 * in the shared state, calls Apply or Close, then reads back the counters, the order of operations
 * and the filters left in force. The engine owns the platform while the fixture owns the state,
 * which is how a test sees the effects of calls it never makes itself. The last test goes through
 * NewEngine instead, and so runs on whatever platform the build supplies.
 */
#include "service/internal/killswitch/engine.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/syserr.hpp"
#include "service/internal/killswitch/fixtures_test.hpp"

namespace killswitch {
namespace {

// The system's calls as a record of what the engine asked for, with failures on demand.
struct fakeState {
  bool open = false;
  int opens = 0, closes = 0, adds = 0, deletes = 0, appIDCalls = 0;
  // Names may repeat, because a program's rule appears on several layers under one name; byKey is
  // what tells such filters apart.
  std::vector<std::string> live;  // display names of the filters in force, in order
  std::map<std::string, std::string> byKey;
  std::vector<std::string> ops;  // "add"/"del" in order
  // AddFilter counts this down and it ends at 0, so a failure disarms itself: with 10, nine adds
  // succeed, the tenth fails and later ones succeed again.
  int failAddAt = 0;             // the n-th add from now fails (1-based); 0 = never
  // Matched against the path after LongPath, since that is what the engine passes to AppID.
  std::set<std::string> failAppID;
  // Unlike failAddAt, this stays armed until the test clears it.
  std::string failStep;  // "open", "provider", "sublayer", "close"
  std::map<std::string, std::string> shortNames;
};

class fakePlatform final : public platform {
 public:
  explicit fakePlatform(fakeState& s) : s_(s) {}
  base::Status Open(const std::string&, const std::string& description) override {
    EXPECT_FALSE(s_.open) << "a second session";
    // Fails before anything is recorded, so `opens` counts successful openings alone.
    if (s_.failStep == "open") return fail();
    EXPECT_NE(description.find("Orvanta VPN"), std::string::npos);
    s_.open = true;
    s_.opens++;
    return base::Ok();
  }
  base::Status AddProvider(const Guid&, const std::string&) override {
    return s_.failStep == "provider" ? fail() : ok();
  }
  base::Status AddSublayer(const Guid&, const std::string&, const Guid&, uint16_t) override {
    return s_.failStep == "sublayer" ? fail() : ok();
  }
  base::Status AddFilter(const filterSpec& f) override {
    EXPECT_TRUE(s_.open);
    // The first test keeps the counter from going below 0. A refused add returns before it is
    // recorded, so the engine has nothing to undo for it.
    if (s_.failAddAt > 0 && --s_.failAddAt == 0) return fail();
    s_.adds++;
    s_.ops.push_back("add");
    s_.byKey[f.key.ToString()] = f.name;
    s_.live.push_back(f.name);
    return base::Ok();
  }
  base::Status DeleteFilter(const Guid& key) override {
    auto it = s_.byKey.find(key.ToString());
    if (it == s_.byKey.end()) return fail();
    s_.deletes++;
    s_.ops.push_back("del");
    // Erases the first filter of that name. During a swap the old set comes first in the list, so
    // deleting an old filter doesn't remove a new namesake.
    s_.live.erase(std::find(s_.live.begin(), s_.live.end(), it->second));
    s_.byKey.erase(it);
    return base::Ok();
  }
  // The session is gone even when failure is reported, and `deletes` stays untouched, so removal
  // by closing can be told from removal one by one.
  base::Status Close() override {
    s_.closes++;
    s_.open = false;
    s_.live.clear();
    s_.byKey.clear();
    return s_.failStep == "close" ? fail() : base::Ok();
  }
  base::Result<std::string> AppID(const std::string& path) override {
    s_.appIDCalls++;
    if (s_.failAppID.count(path)) return base::Fail(base::SystemError("FwpmGetAppIdFromFileName0", 2));
    return "id:" + path;
  }
  base::Result<Guid> NewGuid() override {
    // A running number gives each filter a key of its own, so equal byKey maps mean the very same
    // filters and not a reinstalled copy.
    Guid g;
    g.data1 = ++next_;
    return g;
  }
  std::string LongPath(const std::string& path) override {
    auto it = s_.shortNames.find(path);
    return it == s_.shortNames.end() ? path : it->second;
  }

 private:
  // Also refuses a provider or sublayer added while no session is open.
  base::Status ok() { return s_.open ? base::Ok() : fail(); }
  base::Status fail() { return base::Fail(base::SystemError("WFP", 0x80320009)); }
  fakeState& s_;
  uint32_t next_ = 0;
};

// The state must stay declared before the engine: members are destroyed in reverse order, and the
// engine's destructor still calls Close on the platform, which writes to it.
struct EngineTest : ::testing::Test {
  fakeState s;
  wfpEngine engine{kService, std::make_unique<fakePlatform>(s)};
};

TEST_F(EngineTest, EmptyPolicyOpensNothingAndClosesAnOpenSession) {
  // A path and an adapter without any of the three block flags still make an empty policy.
  ASSERT_TRUE(engine.Apply(Policy{.XrayPath = "x", .TunLUID = 3}));
  EXPECT_EQ(s.opens, 0);
  ASSERT_TRUE(engine.Apply(tunPolicy()));
  EXPECT_EQ(s.live.size(), 46u);
  ASSERT_TRUE(engine.Apply(Policy{}));
  EXPECT_FALSE(s.open);
  EXPECT_EQ(s.deletes, 0) << "closing the session removes the filters, none is deleted one by one";
}

TEST_F(EngineTest, EqualPolicyCostsNothingAndAppIDsAreSharedAcrossLayers) {
  ASSERT_TRUE(engine.Apply(tunPolicy()));
  // The three programs are xray, the service and the doctor. The identifier cache lives for one
  // Apply, and an equal policy returns before it is needed.
  EXPECT_EQ(s.appIDCalls, 3) << "one identifier per program and call, whatever the number of layers";
  EXPECT_EQ(s.live.front(), "Orvanta VPN: xray");
  ASSERT_TRUE(engine.Apply(tunPolicy()));
  EXPECT_EQ(s.adds, 46);
  EXPECT_EQ(s.appIDCalls, 3);
}

TEST_F(EngineTest, ChangeAddsTheWholeNewSetBeforeDeletingTheOld) {
  ASSERT_TRUE(engine.Apply(tunPolicy(1)));
  // Drops the first 46 adds, so that the 92 operations below are the second call's own: 46 adds,
  // then 46 deletions.
  s.ops.clear();
  ASSERT_TRUE(engine.Apply(tunPolicy(2)));
  ASSERT_EQ(s.ops.size(), 92u);
  EXPECT_EQ(std::count(s.ops.begin(), s.ops.begin() + 46, "add"), 46);
  EXPECT_EQ(std::count(s.ops.begin() + 46, s.ops.end(), "del"), 46);
  EXPECT_EQ(s.live.size(), 46u);
  EXPECT_EQ(s.opens, 1);
}

TEST_F(EngineTest, FailedAddUndoesThisCallAndKeepsTheOldSet) {
  ASSERT_TRUE(engine.Apply(tunPolicy(1)));
  auto before = s.byKey;
  s.failAddAt = 10;
  auto r = engine.Apply(tunPolicy(2));
  ASSERT_FALSE(r);
  // rfind with position 0 matches at the start alone, so this checks the prefix and leaves the
  // system's text after it open.
  EXPECT_EQ(r.error().Message().rfind("WFP: правило «локальная сеть 172.16.0.0/12»: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(r.error().SystemCode(), 0x80320009u);
  EXPECT_EQ(s.byKey, before) << "the nine added are deleted, the old set stays";
  EXPECT_TRUE(s.open);
  // The engine still holds the old policy: applying it again changes nothing, the new one is tried afresh.
  int adds = s.adds;
  ASSERT_TRUE(engine.Apply(tunPolicy(1)));
  EXPECT_EQ(s.adds, adds);
  ASSERT_TRUE(engine.Apply(tunPolicy(2)));
  EXPECT_EQ(s.live.size(), 46u);
}

TEST_F(EngineTest, UnknownProgramIdentifierRefusesTheWholePolicy) {
  // Names no program, so the old set goes in without an identifier look-up.
  ASSERT_TRUE(engine.Apply(Policy{.Block = true}));
  auto before = s.byKey;
  s.failAppID.insert("C:\\VPN\\xray.exe");
  auto r = engine.Apply(tunPolicy());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("WFP: AppID xray: ", 0), 0u) << r.error().Message();
  EXPECT_TRUE(r.error().Is(ErrAppID)) << "the caller tells it from other refusals";
  EXPECT_EQ(r.error().SystemCode(), 2u);
  EXPECT_EQ(s.byKey, before);
}

TEST_F(EngineTest, ShortPathIsLookedUpInItsLongForm) {
  s.shortNames["C:\\PROGRA~1\\VPN\\xray.exe"] = "C:\\Program Files\\VPN\\xray.exe";
  s.failAppID.insert("C:\\PROGRA~1\\VPN\\xray.exe");  // only the long form is known to the system
  ASSERT_TRUE(engine.Apply(Policy{.Block = true, .XrayPath = "C:\\PROGRA~1\\VPN\\xray.exe"}));
}

TEST_F(EngineTest, OpenFailuresLeaveItClosed) {
  const std::pair<const char*, const char*> steps[] = {
      {"open", "WFP: открыть сессию: "}, {"provider", "WFP: провайдер: "}, {"sublayer", "WFP: подуровень: "}};
  for (auto [step, prefix] : steps) {
    // The same engine serves all three rounds: had a failed step left the session open, the next
    // Open would trip the fake's check for a second session.
    s.failStep = step;
    auto r = engine.Apply(tunPolicy());
    ASSERT_FALSE(r) << step;
    EXPECT_EQ(r.error().Message().rfind(prefix, 0), 0u) << r.error().Message();
    EXPECT_FALSE(s.open) << step << ": the handle is closed again";
  }
  s.failStep.clear();
  ASSERT_TRUE(engine.Apply(tunPolicy()));
  EXPECT_EQ(s.live.size(), 46u);
}

TEST_F(EngineTest, CloseForgetsEvenWhenTheSystemComplains) {
  ASSERT_TRUE(engine.Close()) << "closing a closed engine does nothing";
  // The engine returns before reaching the platform when it holds no session.
  EXPECT_EQ(s.closes, 0);
  ASSERT_TRUE(engine.Apply(tunPolicy()));
  s.failStep = "close";
  auto r = engine.Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("WFP: закрыть сессию: ", 0), 0u);
  s.failStep.clear();
  // Forgotten: the same policy opens a new session and installs everything again.
  ASSERT_TRUE(engine.Apply(tunPolicy()));
  EXPECT_EQ(s.opens, 2);
  EXPECT_EQ(s.live.size(), 46u);
}

TEST_F(EngineTest, FilterDescriptions) {
  std::map<std::string, std::string> ids;
  // toWF needs no open session, so rules can be translated directly.
  auto f = engine.toWF(
      rule{.Name = "DHCP", .Layer = {2}, .Weight = 10, .Permit = true, .Proto = 17, .LocalPort = 68, .RemotePort = 67},
      ids);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "Orvanta VPN: DHCP");
  EXPECT_EQ(f->layerKey, *layer{2}.key());
  EXPECT_EQ(f->sublayerKey, *Guid::Parse(kService.sublayer));
  EXPECT_EQ(f->providerKey, *Guid::Parse(kService.provider));
  EXPECT_EQ(f->weight, 10u);
  EXPECT_TRUE(f->permit);
  // Fields left at zero or empty add no condition; the rest come in a fixed order: protocol, local
  // port, remote port.
  ASSERT_EQ(f->conditions.size(), 3u);
  EXPECT_EQ(f->conditions[0].field, field::kProtocol);
  // std::get throws on another alternative, so the width of the stored value is checked along with
  // the number.
  EXPECT_EQ(std::get<uint8_t>(f->conditions[0].value), 17);
  EXPECT_EQ(f->conditions[1].field, field::kLocalPort);
  EXPECT_EQ(std::get<uint16_t>(f->conditions[2].value), 67);

  auto loop = engine.toWF(rule{.Name = "loopback", .Layer = {1}, .Permit = true, .Loopback = true}, ids);
  ASSERT_TRUE(loop);
  EXPECT_TRUE(loop->conditions.at(0).flagsAllSet);
  EXPECT_EQ(std::get<uint32_t>(loop->conditions[0].value), kFlagLoopback);

  // A value above 32 bits shows that the adapter's identifier is not cut short.
  auto tunnel = engine.toWF(rule{.Name = "туннель", .Layer = {0}, .TunLUID = 1ull << 48}, ids);
  EXPECT_EQ(std::get<uint64_t>(tunnel->conditions.at(0).value), 1ull << 48);

  // This layer has no usable key, and toWF refuses it at its last step, after the conditions are
  // built.
  auto bad = engine.toWF(rule{.Name = "x", .Layer = {7}}, ids);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "WFP: неизвестный уровень");
}

// The system's engine (in memory natively, the lab's platform under Wine) goes through a whole life.
TEST(NewEngine, OpensChangesAndCloses) {
  auto e = NewEngine(kUpdateHold);
  ASSERT_TRUE(e->Apply(Policy{.Block = true}));
  ASSERT_TRUE(e->Apply(Policy{.BlockIPv6 = true}));
  ASSERT_TRUE(e->Close());
  // Closing twice must succeed, as the first call has already forgotten the session.
  ASSERT_TRUE(e->Close());
  Noop noop;
  EXPECT_TRUE(noop.Apply(Policy{.Block = true}));
  EXPECT_TRUE(noop.Close());
}

}  // namespace
}  // namespace killswitch
