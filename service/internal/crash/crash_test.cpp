// Crash records: names, reading reports, the lifecycle of the files, and a real fatal report read back.
#include "service/internal/crash/crash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/text/time.hpp"
#include "lab/testing/scratch.hpp"

namespace crash {
namespace {

class Scratch : public labtest::Scratch {
 public:
  Scratch() : labtest::Scratch("orv-crash-") {}

  // Sorted by name, so the expected lists below do not depend on the order in which the folder is
  // listed. A failed listing fails the test and gives an empty list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    auto entries = files::List(path());
    EXPECT_TRUE(entries);
    if (entries)
      for (const auto& e : *entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The parse result is dereferenced without a check, so the argument must be a valid RFC 3339 time.
WallTime at(std::string_view rfc3339) { return *text::ParseRfc3339(rfc3339); }

// Covers what the parser has to cope with: output before the headline, a frame with arguments and
// a source position, a frame known just by module and offset with a space in its path, and a
// second task that must stay out of the tail.
const char kReport[] =
    "some earlier output\n"
    "fatal error: unhandled exception: boom sp=0xc000123 pc=0x4a3f\n"
    "\n"
    "thread 4242 [crashed]:\n"
    "_ZN3app7Service7connectEv(0xc0001, {}, ...)\n"
    "\t/build/orvanta/service/app/connect.cpp:42 +0x1f\n"
    "kvelo-svc.exe+0x1a2b\n"
    "\tC:\\Program Files\\Orvanta VPN\\kvelo-svc.exe+0x1a2b\n"
    "\n"
    "thread 7 [waiting]:\n"
    "never read\n";

TEST(Crash, NamesCarryTimeAndBuild) {
  struct Case {
    const char* build;
    const char* suffix;
  };
  // Spaces and slashes are dropped and trailing dots cut. The last case has 36 characters and
  // keeps the first 32. When nothing remains, the underscore goes too.
  const Case cases[] = {
      {"0.4.8", "_0.4.8"},
      {"1.0 beta/2", "_1.0beta2"},
      {" / \\ ", ""},
      {"v1...", "_v1"},
      {"0123456789abcdefghijklmnopqrstuvwxyz", "_0123456789abcdefghijklmnopqrstuv"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildSuffix(c.build), c.suffix) << c.build;
  // Milliseconds take three digits even when the time has none, so 08:42:19Z becomes 084219.000Z
  // and names of this form sort by time.
  EXPECT_EQ(crashFileName(at("2026-12-14T08:42:19.123Z"), "0.4.8"), "crash-20261214T084219.123Z_0.4.8.log");
  EXPECT_EQ(crashFileName(at("2026-12-14T08:42:19Z"), "//"), "crash-20261214T084219.000Z.log");
}

TEST(Crash, ParseTakesTheHeadlineAndTheFirstTask) {
  auto [first, tail] = Parse(kReport);
  EXPECT_EQ(first, "fatal error: unhandled exception: boom sp=… pc=…");
  // The six lines are the headline, the task header and two frames of two lines. Blank lines are
  // left out, and paths shrink to their last part. The "+0x1f" after a source position goes, while
  // the "+0x1a2b" that belongs to a module stays.
  EXPECT_EQ(tail, (std::vector<std::string>{"fatal error: unhandled exception: boom sp=… pc=…",
                                            "thread 4242 [crashed]:", "_ZN3app7Service7connectEv(…)",
                                            "\tconnect.cpp:42", "kvelo-svc.exe+0x1a2b", "\tkvelo-svc.exe+0x1a2b"}));
  Info info{at("2026-12-14T08:42:19Z"), "0.4.8", first, tail};
  EXPECT_EQ(info.Where(), "_ZN3app7Service7connectEv(…) connect.cpp:42");
  // Just the two ends are compared, because the time between them is local and changes with the
  // machine's time zone.
  EXPECT_TRUE(info.Summary().starts_with("запуск ")) << info.Summary();
  EXPECT_TRUE(info.Summary().ends_with(": " + first)) << info.Summary();

  // Without a headline, the top frame says what kind of failure it was.
  struct Case {
    std::string frame;
    std::string first;
  };
  const Case cases[] = {
      {"_ZNSt10_HashtableIiSt4pairIKiiE_find", "fatal error: одновременный доступ к map (concurrent map read/write)"},
      {"__pthread_mutex_unlock_usercnt", "fatal error: sync (unlock of unlocked mutex или подобное)"},
      {"kvelo-svc.exe+0x10", "fatal error: служба упала (текст — только в stderr)"},
  };
  for (const auto& c : cases) {
    // The header ends in "\r\n" to show that such line ends are accepted too.
    auto parsed = Parse("thread 1 [crashed]:\r\n" + c.frame + "\n\tx+0x1\n");
    EXPECT_EQ(parsed.first, c.first) << c.frame;
    // Header, frame and location make three, so a headline derived from the frame is not added to
    // the tail.
    EXPECT_EQ(parsed.second.size(), 3u);
  }
  EXPECT_EQ(Parse("nothing here\n").first, "");
}

TEST(Crash, CleanShortensFramesAndLocations) {
  // An argument list of raw values collapses to "(…)", while one with readable text, as in the
  // next case, is kept.
  EXPECT_EQ(clean("orvanta/app.run(0x1, 0x2, ...) "), "app.run(…)");
  EXPECT_EQ(clean("app.run(x int)"), "app.run(x int)");
  EXPECT_EQ(clean("\t  /a/b/c.cpp:10 +0x5"), "\tc.cpp:10");
  EXPECT_EQ(clean("signal addr=0xdead sigcode=0x1 pc=0xbeef"), "signal addr=… sigcode=… pc=…");
}

TEST(Crash, FilesOfEarlierRunsAreReportedThenKept) {
  Scratch dir;
  auto now = at("2026-12-20T10:00:00Z");
  // A run that was killed (empty file), one that died with a report, and seven crashes reported before.
  ASSERT_TRUE(files::WriteFile(dir / "crash-20261219T100000.000Z_0.4.8.log", ""));
  ASSERT_TRUE(files::WriteFile(dir / "crash-20261219T110000.000Z_0.4.8.log", kReport));
  // Gives the dates 11 to 17 December, all older than the two crashes of the 19th.
  for (int day = 1; day <= 7; ++day) {
    auto name = "crash-2026121" + std::to_string(day) + "T100000.000Z_0.4.8.old.log";
    ASSERT_TRUE(files::WriteFile(dir / name, "fatal error: day " + std::to_string(day) + "\n"));
  }
  // No start time can be read from this name, so the file must be neither reported, counted nor
  // renamed; it is still there in the listing below.
  ASSERT_TRUE(files::WriteFile(dir / "crash-bad-time.log", "x"));
  ASSERT_TRUE(files::WriteFile(dir / "crash-20261219T120000.000Z_0.5.0.log", "fatal error: other build\n"));

  auto started = Start(dir.path(), now, "0.4.8");
  ASSERT_TRUE(started.status) << started.status.error().Message();
  EXPECT_EQ(started.empty, 1u);
  ASSERT_EQ(started.infos.size(), 2u);
  // Start reports crashes of other builds as well. This one started at 12:00, an hour after the
  // other, so it comes first.
  EXPECT_EQ(started.infos[0].Build, "0.5.0");
  EXPECT_EQ(started.infos[1].First, "fatal error: unhandled exception: boom sp=… pc=…");
  EXPECT_EQ(started.infos[1].At, at("2026-12-19T11:00:00Z"));
  // Seven old files and two newly reported ones make nine. The five newest stay, so 11 to 14
  // December are deleted. The empty file is gone once counted, and the live file has no ".old" in
  // its name.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{
                             "crash-20261215T100000.000Z_0.4.8.old.log", "crash-20261216T100000.000Z_0.4.8.old.log",
                             "crash-20261217T100000.000Z_0.4.8.old.log", "crash-20261219T110000.000Z_0.4.8.old.log",
                             "crash-20261219T120000.000Z_0.5.0.old.log", "crash-20261220T100000.000Z_0.4.8.log",
                             "crash-bad-time.log"}));

  // The live file never qualifies; the newest seen crash of the build does, for seven days after it started.
  auto [last, found] = Last(dir.path(), now, "0.4.8");
  ASSERT_TRUE(found);
  EXPECT_EQ(last.At, at("2026-12-19T11:00:00Z"));
  // The crashed run started on 19 December at 11:00:00, so its seven days end on the 26th at
  // 11:00:00; this is one second later.
  EXPECT_FALSE(Last(dir.path(), at("2026-12-26T11:00:01Z"), "0.4.8").second);
  EXPECT_EQ(Last(dir.path(), now, "0.5.0").first.First, "fatal error: other build");
  // An empty build does not stand for any build: seen crashes are in the folder, yet none is
  // returned.
  EXPECT_FALSE(Last(dir.path(), now, "").second);

  // A clean stop leaves no file behind; the next start counts nothing.
  started.watch->Close();
  started.watch->Close();
  EXPECT_FALSE(files::Exists(dir / "crash-20261220T100000.000Z_0.4.8.log"));
  // The ".old.log" files are still in the folder, so the empty result also shows that a crash is
  // reported once.
  auto next = Start(dir.path(), now + std::chrono::hours(1), "0.4.8");
  EXPECT_EQ(next.empty, 0u);
  EXPECT_TRUE(next.infos.empty());
}

TEST(Crash, ExclusiveCreateRefusesAnExistingName) {
  Scratch dir;
  auto now = at("2026-12-20T10:00:00Z");
  // A folder takes the very name that Start will build from this time and the empty build, so the
  // file cannot be created.
  ASSERT_TRUE(files::CreateDir(dir / crashFileName(now, "")));
  auto started = Start(dir.path(), now, "");
  EXPECT_FALSE(started.watch);
  ASSERT_FALSE(started.status);
  EXPECT_TRUE(started.status.error().Message().starts_with("файл падения: ")) << started.status.error().Message();
}

// The folder of a dying run. The dying child runs its test again from the top in a new process, so the name must not
// be random.
class DeathFolder {
 public:
  // Clears what an interrupted run may have left. The dying child passes here too and empties the
  // folder its parent has just made, which is harmless because the report is written later.
  DeathFolder() {
    (void)files::RemoveAll(path_);
    EXPECT_TRUE(files::CreateDir(path_));
  }
  // Runs in the parent alone: the child ends by a signal or abort without unwinding, so its report
  // is still there to be read.
  ~DeathFolder() { (void)files::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  // Both death tests use this folder, so they must not run at the same time in separate processes.
  std::string path_ = files::Join(files::TempDir(), "orv-crash-death");
};

// Releasing the watch keeps its destructor from ending the redirection before the crash. If no
// file could be made, the abort leaves no report, and reportOfDeadRun then fails.
void startWatching(const std::string& folder) {
  auto started = Start(folder, at("2026-12-20T10:00:00Z"), "0.4.8");
  if (!started.watch) std::abort();
  (void)started.watch.release();  // the run dies with it open
}

// What the next start reads of the dead run's report.
Info reportOfDeadRun(const std::string& folder) {
  // The start time is an hour after the dead run's, so the new file gets another name and the dead
  // run's file counts as an earlier one.
  auto next = Start(folder, at("2026-12-20T11:00:00Z"), "0.4.8");
  EXPECT_EQ(next.infos.size(), 1u);
  // The expectation above does not stop the test, so this avoids indexing an empty list; the
  // caller's check then fails on an empty headline.
  if (next.infos.empty()) return {};
  const auto& info = next.infos[0];
  EXPECT_GE(info.Tail.size(), 4u);
  // Index 0 is the headline, 1 the task header, 2 the first function line and 3 its location.
  if (info.Tail.size() >= 4) {
    EXPECT_TRUE(info.Tail[1].starts_with("thread ")) << info.Tail[1];
    EXPECT_TRUE(info.Tail[3].starts_with("\t")) << info.Tail[3];
    EXPECT_NE(info.Tail[3].find("+0x"), std::string::npos) << info.Tail[3];
  }
  for (const auto& line : info.Tail) EXPECT_EQ(line.find("::"), std::string::npos) << line;
  return info;
}

TEST(CrashDeathTest, AnUnhandledExceptionLeavesAReadableReport) {
  // In this style the child starts the test program anew instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeathFolder dir;
  // An exception that leaves a thread's function ends the process through terminate, as in the service's tasks.
  EXPECT_DEATH(
      {
        startWatching(dir.path());
        std::thread([] { throw std::runtime_error("в службе что-то сломалось"); }).join();
      },
      "fatal error: unhandled exception: в службе что-то сломалось");
  EXPECT_EQ(reportOfDeadRun(dir.path()).First, "fatal error: unhandled exception: в службе что-то сломалось");
}

TEST(CrashDeathTest, AFaultLeavesAReadableReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeathFolder dir;
  // The empty pattern accepts any output, since the wording depends on the target. The real check
  // is made on the file afterwards.
  EXPECT_DEATH(
      {
        startWatching(dir.path());
        volatile uintptr_t address = 0x10;              // not null, so that only the hardware objects
        *reinterpret_cast<volatile int*>(address) = 1;  // NOLINT(performance-no-int-to-ptr): the fault is the point
      },
      "");
  auto first = reportOfDeadRun(dir.path()).First;
  // The first form comes from the POSIX signal handler, the second from the Windows exception
  // filter.
  EXPECT_TRUE(first.starts_with("fatal error: signal 11") || first.starts_with("Exception 0xC0000005 at ")) << first;
}

}  // namespace
}  // namespace crash
