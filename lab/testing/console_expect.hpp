// The check of console cases, for a test's body (it uses GoogleTest's assertions).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/testing/console.hpp"

namespace labtest {

// Runs each case on the console and expects its exit code, its text on the screen and the console's code page as it
// was; skips the test where no console can be made.
inline void ExpectOnConsole(const std::string& program, const std::vector<ConsoleCase>& cases) {
  for (const ConsoleCase& c : cases) {
    auto run = RunOnConsole(program, c.args);
    if (!run && run.error().Is(base::errc::kUnsupported)) GTEST_SKIP() << run.error().Message();
    ASSERT_TRUE(run) << run.error().Message();
    std::string what = c.args.empty() ? program : c.args[0];
    EXPECT_EQ(run->exitCode, c.exitCode) << what;
    EXPECT_NE(run->screen.find(c.shown), std::string::npos) << what << "\n" << run->screen;
    EXPECT_EQ(run->codePageAfter, run->codePageBefore) << what;
  }
}

}  // namespace labtest
