// Tests of the connection-log journal, on a clock that the tests move.
#include "service/internal/connlog/connlog.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/context.hpp"
#include "base/sync.hpp"
#include "doctor/upload/upload.hpp"

namespace connlog {
namespace {

using namespace std::chrono_literals;

// Runs a journal on a manual clock, so that ten-minute captures pass at once and time moves only
// when a test advances it. The callback from onEnd puts each end notice in the queue, and nextEnd
// takes the next one out. Notices come from tasks of their own, so nextEnd waits up to ten seconds
// instead of expecting the notice as soon as Advance returns. Tests that pass no callback look at
// the journal's state alone.
class JournalTest : public testing::Test {
 protected:
  base::ManualClock clock;
  std::shared_ptr<Journal> journal = Journal::New({.clock = &clock});
  base::Queue<End> ends{8};

  std::function<void(End)> onEnd() {
    return [q = ends](End e) { q.TryPush(e); };
  }
  End nextEnd() {
    auto e = ends.Pop(base::Context::Background().WithTimeout(10s));
    EXPECT_TRUE(e.has_value());
    // On a timeout this is zero, which equals none of the End values, so the caller's comparison
    // fails too.
    return e.value_or(End{});
  }
};

TEST_F(JournalTest, SecondStartKeepsTheFirstCapture) {
  auto first = journal->Start(10min, 10min, "alice", nullptr, nullptr);
  ASSERT_TRUE(first.started);
  clock.Advance(1min);
  // Another length and another owner, so that a change to the running capture would show below.
  auto second = journal->Start(5min, 0s, "bob", nullptr, nullptr);
  EXPECT_FALSE(second.started);
  EXPECT_EQ(second.startedAt, first.startedAt);
  EXPECT_EQ(second.endsAt, first.endsAt);
  EXPECT_FALSE(journal->Take("bob"));
  EXPECT_TRUE(journal->Take("alice"));
}

TEST_F(JournalTest, CaptureRunsOutIntoKeptThenAway) {
  auto started = journal->Start(10min, 10min, "", nullptr, onEnd());
  journal->Add("2026/12/26 17:49:41 from tcp:127.0.0.1:1 accepted tcp:a.test:443 [socks -> proxy]");
  clock.Advance(10min);
  EXPECT_EQ(nextEnd(), End::kCaptureOver);
  EXPECT_FALSE(journal->On());
  auto kept = journal->Kept();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->StartedAt, started.startedAt);
  EXPECT_EQ(kept->Until, kept->StoppedAt + 10min);
  // Both times lose the same fraction of a second, so the difference stays exactly ten minutes.
  EXPECT_EQ(kept->IPC().until - kept->IPC().stoppedAt, 600);
  EXPECT_EQ(journal->Len(), 1u);
  journal->Add("late line");  // no capture runs
  EXPECT_EQ(journal->Len(), 1u);

  clock.Advance(10min);
  EXPECT_EQ(nextEnd(), End::kKeepOver);
  EXPECT_FALSE(journal->Kept());
  EXPECT_EQ(journal->Len(), 0u);
}

TEST_F(JournalTest, NoiseIsDroppedOnlyAtInfoAndDebug) {
  journal->Start(10min, 0s, "", nullptr, nullptr);
  journal->Add("2026/12/26 17:49:41 [Info] [1] proxy/socks: sniffed domain: a.test");
  journal->Add("2026/12/26 17:49:41 [Debug] Reading config");
  journal->Add("   ");
  // The same phrase as in the first line, but at a level the filter does not touch. The blank line
  // above is dropped because nothing is left of it once masked.
  journal->Add("2026/12/26 17:49:41 [Warning] sniffed domain: a.test");
  auto taken = journal->Take("");
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->log.lines.size(), 1u);
  EXPECT_NE(taken->log.lines[0].find("[Warning]"), std::string::npos);
}

TEST_F(JournalTest, LinesAreMaskedBeforeTheyAreKept) {
  journal->Start(10min, 0s, "", nullptr, nullptr);
  journal->Add("  from 192.0.2.7:5000 accepted https://a.test/path?token=secret  ");
  auto taken = journal->Take("");
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->log.lines.size(), 1u);
  EXPECT_EQ(taken->log.lines[0].find("192.0.2.7"), std::string::npos) << taken->log.lines[0];
  EXPECT_EQ(taken->log.lines[0].find("secret"), std::string::npos) << taken->log.lines[0];
}

// A journal past its budget keeps the lines that tell of failures, however early, and then the newest others.
TEST_F(JournalTest, FullJournalKeepsItsFailuresFirstAndCountsTheRest) {
  journal->Start(10min, 0s, "", nullptr, nullptr);
  const std::string refused = "2026/12/26 17:49:40 from tcp:127.0.0.1:50000 rejected  proxy/socks: invalid username";
  journal->Add(refused);
  std::string routine = "2026/12/26 17:49:41 from tcp:127.0.0.1:50001 accepted tcp:a.test:443 [socks >> proxy]";
  while (routine.size() < 400) routine += " routine";
  // Routine lines until the journal passes its 2 MiB and trims itself, the moment its length falls.
  int64_t added = 1;
  // At about 400 characters a line, 2 MiB is passed after some 5,200 lines, so the limit of 10,000
  // only stops a loop in which no trim happens.
  for (size_t before = journal->Len();; before = journal->Len()) {
    journal->Add(routine);
    ++added;
    if (journal->Len() <= before) break;
    ASSERT_LT(added, 10000);
  }

  auto taken = journal->Take("");
  ASSERT_TRUE(taken);
  const auto& lines = taken->log.lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), doctor::upload::MaskConnLine(refused));
  size_t size = 2;
  for (const auto& l : lines) size += l.size() + 3;
  EXPECT_LE(size, 1536u * 1024);
  EXPECT_GT(taken->log.dropped, 0);
  // An added line is either still there or counted as dropped; added began at 1 for the refused
  // line.
  EXPECT_EQ(taken->log.dropped + static_cast<int64_t>(lines.size()), added);
}

TEST_F(JournalTest, OwnerLeavingDiscardsEverything) {
  std::atomic<bool> here{true};
  journal->Start(
      10min, 10min, "alice", [&] { return here.load(); }, onEnd());
  journal->Add("from 127.0.0.1:1 accepted x");
  // One second is the default checkEvery, so each advance brings the watch's next presence check.
  clock.Advance(1s);
  EXPECT_TRUE(journal->On());
  here = false;
  clock.Advance(1s);
  EXPECT_EQ(nextEnd(), End::kOwnerLeft);
  EXPECT_FALSE(journal->On());
  EXPECT_EQ(journal->Len(), 0u);
  EXPECT_FALSE(journal->Take("alice"));
}

TEST_F(JournalTest, TakeAndRelease) {
  journal->Start(10min, 10min, "", nullptr, nullptr);
  journal->Add("line one");
  auto running = journal->Take("anyone");
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->release());  // a running capture goes on after a report took its lines
  EXPECT_TRUE(journal->On());

  auto [kept, wasRunning] = journal->Finish();
  EXPECT_TRUE(wasRunning);
  ASSERT_TRUE(kept);
  auto again = journal->Finish();
  EXPECT_FALSE(again.second);
  // A second Finish returns the same period and does not lengthen it.
  EXPECT_EQ(again.first->Until, kept->Until);

  auto taken = journal->Take("someone");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->log.lines, std::vector<std::string>{"line one"});
  // The actual stop, not the end planned ten minutes after the start.
  EXPECT_EQ(taken->log.endsAt, kept->IPC().stoppedAt);
  EXPECT_TRUE(taken->release());
  // The first call already emptied the journal, so nothing kept is left to discard.
  EXPECT_FALSE(taken->release());
  EXPECT_FALSE(journal->Kept());
  EXPECT_FALSE(journal->Stop());
}

TEST_F(JournalTest, LateTimerOfAnEarlierCaptureDoesNothing) {
  journal->Start(10min, 10min, "", nullptr, onEnd());
  journal->Stop();
  journal->Start(30min, 10min, "", nullptr, onEnd());
  // This is past the first capture's end at 10 minutes but short of the second's at 30. An old
  // timer that still acted would have ended the second capture and queued a notice.
  clock.Advance(20min);
  EXPECT_TRUE(journal->On());
  EXPECT_TRUE(ends.Size() == 0);
}

}  // namespace
}  // namespace connlog
