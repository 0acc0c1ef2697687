/*
 * Exercises the report store on a scratch folder with a clock the tests move by hand, so age
 * limits of minutes or hours are checked without waiting. The tests play the part of the runner:
 * they begin a run, feed it steps and progress, then finish or abort it and read the outcome back.
 * Between them they cover the single running slot, the state of the long test, the limit on
 * entries in memory and the pruning of files. File ages in the pruning test come from real file
 * times, not from the fixture's clock.
 */
#include "service/internal/app/diag/reports.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/record.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// The store reads now through a captured this, so changing f.now moves its clock at once. For the
// same reason a fixture must stay where it was built: a copy's store would still read the
// original's clock.
struct storeFixture {
  labtest::Scratch dir;
  base::WallTime now = base::WallTime(std::chrono::seconds(1'800'000'000));
  reportStore store{dir.path(), [this] { return now; }};

  std::shared_ptr<const ipc::Report> report(const std::string& id) {
    return std::make_shared<const ipc::Report>(ipc::Report{.id = id, .os = "windows", .summary = "ok"});
  }
};

TEST(Reports, IdsHaveOneForm) {
  auto id = newReportId();
  EXPECT_TRUE(isReportId(id)) << id;
  // In order: empty, 11 digits, 13 digits, upper-case digits, a wrong prefix, and a letter outside
  // a to f.
  for (auto bad : {"", "r-0123456789a", "r-0123456789abc", "r-0123456789AB", "x-0123456789ab", "r-0123456789ag"})
    EXPECT_FALSE(isReportId(bad)) << bad;
}

TEST(Reports, OneRunAtATimeAndAnAbortedLongTestGivesBackTheOneBefore) {
  storeFixture f;
  auto first = f.store.begin("r-000000000001", true, true);
  ASSERT_TRUE(first.entry);
  EXPECT_TRUE(f.store.longNow());
  // The refusal describes the run in progress, hence runningLong is true although the refused
  // request was for a short run.
  auto refused = f.store.begin("r-000000000002", false, false);
  EXPECT_FALSE(refused.entry);
  EXPECT_EQ(refused.runningId, "r-000000000001");
  EXPECT_TRUE(refused.runningLong);
  f.store.finish(first.entry, f.report("r-000000000001"), std::nullopt);
  EXPECT_FALSE(f.store.longNow());

  auto second = f.store.begin("r-000000000003", true, false);
  ASSERT_TRUE(second.entry);
  f.store.abort(second.entry);
  EXPECT_TRUE(second.entry->done.Fired());
  EXPECT_FALSE(f.store.longNow());
  // The aborted long test had replaced the first one as the latest; its abort must bring back the
  // first mark with its own vpnOff value.
  auto cur = f.store.current("");
  EXPECT_EQ(cur.reportId, "r-000000000001");
  EXPECT_TRUE(cur.unseen);
  EXPECT_TRUE(cur.vpnOff);
}

TEST(Reports, TheLongTestsStateWhileItRunsAndAfterwards) {
  storeFixture f;
  EXPECT_EQ(json::Encode(f.store.current("")), "{}");
  auto e = f.store.begin("r-00000000000a", true, false).entry;
  EXPECT_FALSE(f.store.cancelRunning("r-00000000000b"));
  bool cancelled = false;
  f.store.setCancel("r-00000000000a", [&] { cancelled = true; });
  // Steps s0 to s30 are 31, one over the limit, so s0 drops out. The repeated s5 below is still in
  // the list and adds nothing, which is why s1 stays in front.
  for (int i = 0; i < 31; ++i) f.store.longStep("r-00000000000a", "s" + std::to_string(i));
  f.store.longStep("r-00000000000a", "s5");
  f.store.longProgress("r-00000000000a", {.current = "dns", .elapsedSec = 100, .leftSec = 50});
  // The extra 900 ms show that seconds are cut off, not rounded: 100 + 60 gives 160, and 50 - 60
  // is held at 0.
  f.now += 60900ms;
  auto cur = f.store.current("");
  EXPECT_TRUE(cur.running);
  ASSERT_EQ(cur.steps.size(), 30u);
  EXPECT_EQ(cur.steps.front(), "s1");
  ASSERT_TRUE(cur.longProgress);
  EXPECT_EQ(cur.longProgress->elapsedSec, 160);
  EXPECT_EQ(cur.longProgress->leftSec, 0);
  EXPECT_TRUE(f.store.cancelRunning("r-00000000000a"));
  EXPECT_TRUE(cancelled);

  f.store.finish(e, f.report("r-00000000000a"), std::nullopt);
  // Reading with an empty ack leaves the report unseen; passing its id marks it seen, and later
  // reads keep that.
  EXPECT_TRUE(f.store.current("").unseen);
  EXPECT_FALSE(f.store.current("r-00000000000a").unseen);
  EXPECT_FALSE(f.store.current("").unseen);
  EXPECT_EQ(f.store.current("").reportId, "r-00000000000a");
  // One hour past the 24-hour limit, the finished test is no longer offered.
  f.now += 25h;
  EXPECT_EQ(json::Encode(f.store.current("")), "{}");
}

TEST(Reports, AShortRunCannotBeCancelled) {
  storeFixture f;
  f.store.begin("r-00000000000c", false, false);
  // The cancel function is set, so the refusal below can come only from the run being short.
  f.store.setCancel("r-00000000000c", [] {});
  EXPECT_FALSE(f.store.cancelRunning("r-00000000000c"));
}

TEST(Reports, FinishedReportsLeaveMemoryButStayOnDiskUnderTheirOwnId) {
  storeFixture f;
  std::vector<entryPtr> entries;
  // Seven runs against a limit of five: 100 and 101 leave memory, 102 to 106 stay. The last one
  // ends in an error and so gets no file.
  for (int i = 0; i < 7; ++i) {
    auto id = "r-00000000010" + std::to_string(i);
    auto e = f.store.begin(id, false, false).entry;
    if (i == 6) {
      f.store.finish(e, nullptr, ipc::ErrorInfo{"internal", "Диагностика не завершилась. Попробуйте ещё раз."});
    } else {
      f.store.finish(e, f.report(id), std::nullopt);
    }
  }
  // recent looks in memory only, while get below finds the same report through its file.
  EXPECT_FALSE(f.store.recent("r-000000000100", 30min));
  auto fromDisk = f.store.get("r-000000000100");
  ASSERT_TRUE(fromDisk);
  EXPECT_TRUE(fromDisk->done.Fired());
  EXPECT_EQ(fromDisk->rep->summary, "ok");
  // With no file behind it, the error can come only from the entry in memory.
  auto failed = f.store.get("r-000000000106");
  ASSERT_TRUE(failed && failed->err);
  f.now += 31min;
  EXPECT_FALSE(f.store.recent("r-000000000105", 30min));
  EXPECT_TRUE(f.store.recent("r-000000000105", 24h));

  // A file under another id counts as not found.
  ASSERT_TRUE(files::WriteFile(f.dir / "r-0000000001ff.json", json::Encode(*f.report("r-000000000101"))));
  EXPECT_FALSE(f.store.get("r-0000000001ff"));
  EXPECT_FALSE(f.store.get("r-0000000009ff"));
}

TEST(Reports, ASaveKeepsTheTwentyNewestReportFiles) {
  storeFixture f;
  // All the old files date from about an hour ago, one second apart, so the report saved below is
  // the newest.
  auto t = std::filesystem::file_time_type::clock::now() - 1h;
  for (int i = 0; i < 24; ++i) {
    auto path = f.dir / ("old" + std::to_string(i) + ".json");
    ASSERT_TRUE(files::WriteFile(path, "{}"));
    std::filesystem::last_write_time(path, t + std::chrono::seconds(i));
  }
  // Older than every other file, yet kept, because the upper-case extension keeps it out of both
  // the count and the removal.
  ASSERT_TRUE(files::WriteFile(f.dir / "upper.JSON", "{}"));
  std::filesystem::last_write_time(f.dir / "upper.JSON", t - 1h);
  f.store.save(*f.report("r-000000000200"));
  // Of 25 matching files 20 remain: the new report and old5 to old23, which makes 19.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(files::Exists(f.dir / ("old" + std::to_string(i) + ".json")), i >= 5) << i;
  EXPECT_TRUE(files::Exists(f.dir / "upper.JSON"));
  EXPECT_TRUE(files::Exists(f.dir / "r-000000000200.json"));
}

}  // namespace
}  // namespace app
