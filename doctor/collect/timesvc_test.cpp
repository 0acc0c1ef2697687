// The time tool's report in both languages, and what stands in it when there is no source.
#include "doctor/collect/timesvc.hpp"

#include <gtest/gtest.h>

namespace doctor::collect {
namespace {

// Feeds parseW32tmStatus sample reports and checks the fields it fills. The English sample ends
// its lines with CRLF and the Russian one with LF alone, so both endings are covered. Values
// holding colons, such as the sync time, must come back whole.
TEST(TimeService, W32tmStatusInEnglishAndRussian) {
  W32tmStatus en = parseW32tmStatus(
      "Leap Indicator: 0(no warning)\r\nStratum: 4 (secondary reference - syncd by (S)NTP)\r\n"
      "Last Successful Sync Time: 12/29/2026 7:01:12 AM\r\nSource: time.windows.com,0x9\r\n");
  EXPECT_EQ(en.Source, "time.windows.com,0x9");
  EXPECT_EQ(en.Stratum, 4);
  EXPECT_EQ(en.LastSync, "12/29/2026 7:01:12 AM");
  EXPECT_EQ(en.Error, "");

  W32tmStatus ru = parseW32tmStatus(
      "Слой: 1 (первичный эталон)\nВремя последней успешной синхронизации: 29.12.2026 10:01:12\n"
      "Источник: Local CMOS Clock\n");
  EXPECT_EQ(ru.Source, "Local CMOS Clock");
  EXPECT_EQ(ru.Stratum, 1);
  EXPECT_EQ(ru.LastSync, "29.12.2026 10:01:12");

  EXPECT_EQ(parseW32tmStatus("The following error occurred: The service has not been started. (0x80070426)").Error,
            "0x80070426");
  // Text without a source or a code gives the general message; the next case, only whitespace,
  // gives no error.
  EXPECT_EQ(parseW32tmStatus("Ошибка: служба не отвечает").Error, "нет данных");
  EXPECT_EQ(parseW32tmStatus(" \r\n").Error, "");
}

}  // namespace
}  // namespace doctor::collect
