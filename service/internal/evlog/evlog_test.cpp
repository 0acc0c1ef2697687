// The event journal: clipping, the limits, repeated events, and the file it leaves.
#include "service/internal/evlog/evlog.hpp"

#include <gtest/gtest.h>

#include "os/files/files.hpp"

namespace evlog {
namespace {

using namespace std::chrono_literals;

// Checks the journal through its public calls, with a manual clock so that time moves only when a
// test advances it. The cases cover clipping at the 200-rune edge, then repeats, the entry limit
// and ageing in memory, and last a round trip through a real temporary file.
TEST(Evlog, MessagesAreClipped) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"  связь\tоборвалась\r\n ", "связь оборвалась"},
      {"a\x01"
       "b\x7f"
       "c",
       "abc"},
      {std::string(250, 'x'), std::string(199, 'x') + "…"},
      {std::string(200, 'x'), std::string(200, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(Clip(c.in), c.want) << c.in;
}

TEST(Evlog, RepeatsAreDroppedAndTheLimitsHold) {
  base::ManualClock clock;
  Log log("", clock);
  log.Add("connect", "Подключились");
  log.Add("connect", "Подключились");  // the same within one second
  log.Add("", "без вида");
  EXPECT_EQ(log.Entries().size(), 1u);

  for (int i = 0; i < 400; ++i) log.Add("drop", "обрыв " + std::to_string(i));
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 400u);
  EXPECT_EQ(entries.front().m, "обрыв 0");  // the 401st pushed out the oldest

  // One hour past the 24 that are kept; Entries prunes on reading, so no further Add is needed.
  clock.Advance(25h);
  EXPECT_TRUE(log.Entries().empty());
}

TEST(Evlog, TheFileHoldsOneLinePerEntryAndIsReadBack) {
  base::ManualClock clock;
  std::string path = files::Join(
      files::TempDir(), "evlog-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".jsonl");
  static_cast<void>(files::RemoveFile(path));
  {
    Log log(path, clock);
    log.Add("start", "Служба запущена, версия 0.4.8");
    log.Add("net", "Сменилась сеть");
    // The clock is never advanced here, so the 3 s timer cannot fire and Close itself has to write
    // the file.
    log.Close();
    log.Add("late", "после закрытия");
  }
  auto text = files::ReadFile(path, 1 << 20).value();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find(R"("k":"net","m":"Сменилась сеть"})"), std::string::npos) << text;

  // The first line fails to decode and the second has a zero time, so neither joins the two saved
  // entries.
  ASSERT_TRUE(files::AppendFile(path, "not json\n{\"t\":0,\"k\":\"x\",\"m\":\"\"}\n"));
  Log again(path, clock);
  again.Load();
  EXPECT_EQ(again.Entries().size(), 2u);
  static_cast<void>(files::RemoveFile(path));
}

}  // namespace
}  // namespace evlog
