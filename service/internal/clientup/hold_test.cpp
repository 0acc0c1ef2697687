// The installation's firewall hold over the filter engine, on recorded calls: a program file the system cannot
// identify costs its own permit, never the hold.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/syserr.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"
#include "service/internal/clientup/system.hpp"
#include "service/internal/killswitch/engine.hpp"

namespace clientup {
namespace {

// The system's filtering calls as a record of the filters in force; a program's identifier is found only for a file
// that exists, as the system's lookup does.
struct recorded {
  // Runs HoldWith on the filter engine with the system's calls replaced by a record, to see which
  // permits remain when program files are missing. recordingPlatform keeps the filters in a record
  // owned by the test and finds no identifier for a file that doesn't exist. inForce boils that
  // record down to the permitted programs and whether anything is blocked, and the test compares
  // this with each case before and after the release.
  bool open = false;
  std::map<std::string, killswitch::filterSpec> live;  // by key
};

class recordingPlatform final : public killswitch::platform {
 public:
  // Keeps a reference while the engine owns the platform, so the record must outlive the engine.
  explicit recordingPlatform(recorded& r) : r_(r) {}
  base::Status Open(const std::string&, const std::string&) override {
    r_.open = true;
    return base::Ok();
  }
  base::Status AddProvider(const killswitch::Guid&, const std::string&) override { return base::Ok(); }
  base::Status AddSublayer(const killswitch::Guid&, const std::string&, const killswitch::Guid&, uint16_t) override {
    return base::Ok();
  }
  base::Status AddFilter(const killswitch::filterSpec& f) override {
    r_.live[f.key.ToString()] = f;
    return base::Ok();
  }
  base::Status DeleteFilter(const killswitch::Guid& key) override {
    r_.live.erase(key.ToString());
    return base::Ok();
  }
  base::Status Close() override {
    r_.open = false;
    // Closing drops the filters at once, as a dynamic filtering session does; the check after the
    // release rests on this.
    r_.live.clear();
    return base::Ok();
  }
  base::Result<std::string> AppID(const std::string& path) override {
    // Code 2 is the system's "file not found". The test expects to find it again in the hold's
    // why.
    if (!files::Exists(path)) return base::Fail(base::SystemError("FwpmGetAppIdFromFileName0", 2));
    // The base name alone identifies a program, so the expected sets need no scratch path.
    return "app:" + files::BaseName(path);
  }
  base::Result<killswitch::Guid> NewGuid() override {
    killswitch::Guid g;
    // Counts up from 1, so each identifier is distinct within one platform.
    g.data1 = ++next_;
    return g;
  }
  std::string LongPath(const std::string& path) override { return path; }

 private:
  recorded& r_;
  uint32_t next_ = 0;
};

// The programs the filters in force permit, by identifier, and whether anything is blocked.
std::pair<std::set<std::string>, bool> inForce(const recorded& r) {
  std::set<std::string> permitted;
  bool blocks = false;
  for (const auto& [key, f] : r.live) {
    blocks |= !f.permit;
    for (const auto& c : f.conditions) {
      // A condition holds one of several value types; only a string is taken as a program, and
      // only from a permit, not from a block.
      if (const auto* app = std::get_if<std::string>(&c.value); app && f.permit) permitted.insert(*app);
    }
  }
  return {permitted, blocks};
}

TEST(Hold, AProgramTheSystemCannotIdentifyCostsOnlyItsPermit) {
  struct Case {
    std::string name;
    std::vector<std::string_view> present;
    std::string dropped;
    std::set<std::string> permitted;
  };
  // The last two cases go past HoldWith's first retry. With the service's file missing, dropping
  // only the core's permit still fails and the second retry succeeds; with neither file, only the
  // third does.
  const std::vector<Case> cases = {
      {"both files", {kCoreProgram, kServiceProgram}, "", {"app:xray.exe", "app:kvelo-svc.exe"}},
      {"the core's file missing", {kServiceProgram}, "xray", {"app:kvelo-svc.exe"}},
      {"the service's file missing", {kCoreProgram}, "служба", {"app:xray.exe"}},
      {"neither file", {}, "xray, служба", {}},
  };
  for (const Case& c : cases) {
    labtest::Scratch dir("orv-hold-");
    for (auto name : c.present) ASSERT_TRUE(files::WriteFile(dir / std::string(name), "program"));
    // Fresh for each case and declared before the engine that writes to it.
    recorded r;
    auto engine =
        std::make_shared<killswitch::wfpEngine>(killswitch::kUpdateHold, std::make_unique<recordingPlatform>(r));
    auto held = HoldWith(engine, dir.path());
    ASSERT_TRUE(held) << c.name << ": " << held.error().Message();
    EXPECT_EQ(held->dropped, c.dropped) << c.name;
    if (c.dropped.empty()) {
      EXPECT_FALSE(held->why) << c.name;
    } else {
      ASSERT_TRUE(held->why) << c.name;
      EXPECT_TRUE(held->why->Is(killswitch::ErrAppID)) << c.name;
      EXPECT_EQ(held->why->SystemCode(), 2u) << c.name << ": the engine's own error";
    }
    auto [permitted, blocks] = inForce(r);
    // The block has to stand in each case, even when no program is permitted.
    EXPECT_TRUE(blocks) << c.name;
    EXPECT_EQ(permitted, c.permitted) << c.name;
    // Releasing closes the engine, which must leave neither an open session nor a filter.
    held->release();
    EXPECT_FALSE(r.open) << c.name;
    EXPECT_TRUE(r.live.empty()) << c.name;
  }
}

}  // namespace
}  // namespace clientup
