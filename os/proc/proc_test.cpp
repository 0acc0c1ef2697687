// Child processes: awkward arguments through a Cyrillic path, outputs that would fill the pipes, time limits and
// cancellation, jobs that take grandchildren with them, and other processes by id.
#include <gtest/gtest.h>

#include <thread>

#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"
#include "os/security/security.hpp"

namespace proc {
namespace {

using base::Context;
using namespace std::chrono_literals;

// The test child, built beside this program; ".exe" on Windows, as this program's own name shows.
std::string childPath() {
  auto self = *files::ModulePath();
  std::string suffix = self.ends_with(".exe") ? ".exe" : "";
  return files::Join(files::DirName(self), "orv-test-child" + suffix);
}

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nul; (nul = s.find('\0', at)) != std::string::npos; at = nul + 1) out.push_back(s.substr(at, nul - at));
  return out;
}

// Reads a child's pid, written as digits and ';'.
uint32_t readPid(const Context& ctx, base::Stream& s) {
  std::string text;
  char c;
  while (text.empty() || text.back() != ';') {
    auto n = s.Read(ctx, {&c, 1});
    if (!n) return 0;
    text += c;
  }
  return static_cast<uint32_t>(std::stoul(text));
}

const std::vector<std::string> kAwkward = {
    "plain",  "with space", "",          "\"quoted\"", "trailing\\", "trailing space\\", "a\\\\b",
    "a\\\"b", "\\\\",       "tab\there", "Привет мир", "ёжик\\",     "x\"\"y",           "--flag=значение",
};

TEST(CommandLine, QuotesWhatTheRuntimeSplits) {
  auto line = CommandLine("C:\\Program Files\\Orvanta\\kvelo-svc.exe", kAwkward);
  auto back = SplitCommandLine(line);
  ASSERT_EQ(back.size(), kAwkward.size() + 1) << line;
  EXPECT_EQ(back[0], "C:\\Program Files\\Orvanta\\kvelo-svc.exe");
  for (size_t i = 0; i < kAwkward.size(); ++i) EXPECT_EQ(back[i + 1], kAwkward[i]) << line;

  struct Case {
    std::string arg, quoted;
  };
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"", "\"\""},
                                         {"a b", "\"a b\""},
                                         {"a\\b", "a\\b"},
                                         {"a b\\", "\"a b\\\\\""},
                                         {"say \"hi\"", "\"say \\\"hi\\\"\""}}) {
    EXPECT_EQ(QuoteArg(c.arg), c.quoted) << c.arg;
  }
  // The runtime's own rules for text we did not quote.
  EXPECT_EQ(SplitCommandLine(R"(p a\\\"b "c""d" e\\\\ f)"),
            (std::vector<std::string>{"p", "a\\\"b", "c\"d", "e\\\\\\\\", "f"}));
}

TEST(Process, AwkwardArgumentsThroughACyrillicPath) {
  auto dir = files::Join(files::TempDir(), "orv-proc-Папка с пробелом-" + std::to_string(security::CurrentProcessId()));
  ASSERT_TRUE(files::CreateDirs(dir));
  auto program = files::Join(dir, files::BaseName(childPath()).insert(0, "дочерний "));
  ASSERT_TRUE(files::Copy(childPath(), program, true)) << program;
  auto ctx = Context::Background().WithTimeout(30s);

  std::vector<std::string> args = {"args"};
  args.insert(args.end(), kAwkward.begin(), kAwkward.end());
  auto run = proc::Run(ctx, {.program = program, .args = args, .dir = dir});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0u);
  EXPECT_EQ(splitNul(run->out), kAwkward);

  auto env = proc::Run(ctx, {.program = program, .args = {"env", "ORV_CHILD_VALUE"}, .env = {{"ORV_CHILD_VALUE=v 1"}}});
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->out, "v 1");
  EXPECT_TRUE(files::RemoveAll(dir));

  auto missing = proc::Run(ctx, {.program = files::Join(dir, "нет.exe")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::errc::kNotFound)) << missing.error().Message();
}

// Megabytes through the input and out of both outputs at once: only concurrent feeding and draining finishes.
TEST(Process, BigInputAndOutputsDoNotDeadlock) {
  auto ctx = Context::Background().WithTimeout(60s);
  std::string input(4 << 20, 'a');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('b' + (i / 4096) % 20);
  auto run = proc::Run(ctx, {.program = childPath(), .args = {"cat"}}, {.input = input, .outputLimit = 8 << 20});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0u);
  EXPECT_TRUE(run->out == input) << run->out.size();
  EXPECT_EQ(run->err.size(), 1u << 20);  // the default cap keeps the first MiB
  EXPECT_TRUE(run->errTruncated);
  EXPECT_FALSE(run->outTruncated);
  EXPECT_EQ(run->err, input.substr(0, 1 << 20));

  auto flood = proc::Run(ctx, {.program = childPath(), .args = {"flood", "3000000"}}, {.outputLimit = 1000});
  ASSERT_TRUE(flood) << flood.error().Message();
  EXPECT_EQ(flood->out.size(), 1000u);
  EXPECT_EQ(flood->err.size(), 1u << 20);

  auto exit = proc::Run(ctx, {.program = childPath(), .args = {"exit", "7"}});
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exitCode, 7u);
}

TEST(Process, TimeLimitAndCancellationKill) {
  auto started = std::chrono::steady_clock::now();
  auto timed = proc::Run(Context::Background().WithTimeout(200ms), {.program = childPath(), .args = {"sleep"}});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(base::errc::kDeadline)) << timed.error().Message();

  auto ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto cancelled = proc::Run(ctx, {.program = childPath(), .args = {"sleep"}});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::errc::kCanceled)) << cancelled.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Process, ClosingTheJobEndsChildAndGrandchild) {
  auto ctx = Context::Background().WithTimeout(30s);
  auto job = Job::Create();
  ASSERT_TRUE(job) << job.error().Message();
  auto child = Process::Start({.program = childPath(), .args = {"spawn"}, .out = Stdio::kPipe, .job = &*job});
  ASSERT_TRUE(child) << child.error().Message();
  uint32_t grandchild = readPid(ctx, *child->Stdout());
  ASSERT_NE(grandchild, 0u);
  EXPECT_FALSE(child->ExitCode().has_value());

  job = base::Fail("closed");  // closing the last handle of the job
  EXPECT_TRUE(child->Wait(ctx)) << "the child outlived its job";
  EXPECT_TRUE(WaitExit(ctx, grandchild)) << "the grandchild outlived the job";
}

// A parent that dies takes its job, and so its children, with it.
TEST(Process, KilledParentTakesItsChildren) {
  auto ctx = Context::Background().WithTimeout(30s);
  auto parent = Process::Start({.program = childPath(), .args = {"guard"}, .out = Stdio::kPipe});
  ASSERT_TRUE(parent) << parent.error().Message();
  uint32_t child = readPid(ctx, *parent->Stdout());
  ASSERT_NE(child, 0u);

  auto list = List();
  ASSERT_TRUE(list) << list.error().Message();
  bool found = false;
  for (const auto& e : *list) found |= e.pid == child && e.parentPid == parent->Pid();
  EXPECT_TRUE(found) << "the child is not listed under its parent";
  auto image = ImagePath(parent->Pid());
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(files::BaseName(*image), files::BaseName(childPath()));

  ASSERT_TRUE(parent->Kill(9));
  auto code = parent->Wait(ctx);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 9u);
  EXPECT_TRUE(WaitExit(ctx, child)) << "the child outlived its killed parent";
}

// A runner that must outlive its starter leaves the job, when the job allows it.
TEST(Process, BreakawayOutlivesTheJob) {
  auto ctx = Context::Background().WithTimeout(30s);
  auto job = Job::Create(true);
  ASSERT_TRUE(job) << job.error().Message();
  auto parent = Process::Start({.program = childPath(), .args = {"detach"}, .out = Stdio::kPipe, .job = &*job});
  ASSERT_TRUE(parent) << parent.error().Message();
  uint32_t runner = readPid(ctx, *parent->Stdout());
  ASSERT_NE(runner, 0u);
  job = base::Fail("closed");
  EXPECT_TRUE(parent->Wait(ctx));
  auto alive = WaitExit(Context::Background().WithTimeout(300ms), runner);
  ASSERT_FALSE(alive) << "the runner ended with the job";
  EXPECT_TRUE(alive.error().Is(base::errc::kDeadline));
  ASSERT_TRUE(Terminate(runner, 1));
  EXPECT_TRUE(WaitExit(ctx, runner));
}

// A system that refuses a child its job (no nested jobs: here a target job that already holds a process of another
// tree) no longer fails the start where the caller allows it to run outside: where the outer job lets processes break
// away, the child is started again outside it and joins its own job after all, so it still ends with that job.
TEST(Process, AChildThatItsJobRefusesRunsOutsideOrBreaksAwayIntoIt) {
#if !defined(_WIN32)
  GTEST_SKIP() << "a job of the native target takes every child it starts";
#else
  struct Case {
    std::string_view breakaway, optional;
    std::string_view state;
  };
  const Case cases[] = {{"0", "0", "failed"}, {"0", "1", "outside"}, {"1", "1", "job"}, {"1", "0", "job"}};
  for (const Case& c : cases) {
    auto ctx = Context::Background().WithTimeout(30s);
    auto starter = Process::Start({.program = childPath(),
                                   .args = {"refused", std::string(c.breakaway), std::string(c.optional)},
                                   .out = Stdio::kPipe});
    ASSERT_TRUE(starter) << starter.error().Message();
    uint32_t first = readPid(ctx, *starter->Stdout());
    uint32_t child = readPid(ctx, *starter->Stdout());
    std::string state;
    for (char ch; state.empty() || state.back() != ';';) {
      auto n = starter->Stdout()->Read(ctx, {&ch, 1});
      ASSERT_TRUE(n) << c.breakaway << c.optional;
      state += ch;
    }
    EXPECT_EQ(state, std::string(c.state) + ";") << "breakaway " << c.breakaway << ", optional " << c.optional;
    ASSERT_NE(first, 0u);
    // The starter's end closes the target job: its processes end with it, a child outside it does not.
    ASSERT_TRUE(starter->Kill(1));
    EXPECT_TRUE(starter->Wait(ctx));
    EXPECT_TRUE(WaitExit(ctx, first));
    if (c.state == "failed") continue;
    if (c.state == "job") {
      EXPECT_TRUE(WaitExit(ctx, child)) << "the child outlived its job";
      continue;
    }
    auto alive = WaitExit(Context::Background().WithTimeout(300ms), child);
    EXPECT_FALSE(alive) << "a child outside the job ended with it";
    (void)Terminate(child, 1);
    EXPECT_TRUE(WaitExit(ctx, child));
  }
#endif
}

TEST(Process, TerminateById) {
  auto ctx = Context::Background().WithTimeout(30s);
  auto p = Process::Start({.program = childPath(), .args = {"sleep"}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(Terminate(p->Pid(), 1));
  EXPECT_TRUE(p->Wait(ctx));
  EXPECT_TRUE(WaitExit(ctx, p->Pid()));
  EXPECT_EQ(ExitCodeText(1), "1");
  EXPECT_EQ(ExitCodeText(3221225477u), "0xC0000005");
}

// A process opened by its id stays that process: after it ended and was reaped, its handle still says it ended,
// whoever has the id by then.
TEST(Process, OpenedIsHeldByItsHandleNotItsId) {
  auto ctx = Context::Background().WithTimeout(30s);
  auto p = Process::Start({.program = childPath(), .args = {"sleep"}});
  ASSERT_TRUE(p) << p.error().Message();
  auto opened = Opened::Open(p->Pid());
  ASSERT_TRUE(opened) << opened.error().Message();
  auto alive = opened->Wait(Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(alive) << "the wait ended before the process";
  EXPECT_TRUE(alive.error().Is(base::errc::kDeadline)) << alive.error().Message();
  ASSERT_TRUE(opened->Terminate(1));
  EXPECT_TRUE(opened->Wait(ctx));
  EXPECT_TRUE(p->Wait(ctx));
  EXPECT_TRUE(opened->Wait(Context::Background().WithTimeout(300ms))) << "the handle lost the ended process";
}

// A wait that the system refuses, as for a handle that names nothing, is a failure while the context still runs: it
// was once the context's own answer, a success, and a process whose wait failed counted as ended.
TEST(Process, AFailedWaitIsAFailure) {
  constexpr uintptr_t kNothing = 0x3ffffc;  // neither an open descriptor nor a handle of this process
  auto w = WaitSignalled(Context::Background().WithTimeout(30s), kNothing);
  ASSERT_FALSE(w) << "a wait on nothing ended as a success";
  EXPECT_TRUE(w.error().SystemCode().value_or(0) != 0) << w.error().Message();
  EXPECT_FALSE(w.error().Is(base::errc::kDeadline)) << w.error().Message();
}

}  // namespace
}  // namespace proc
