// The guard task's document: its bytes and its two boundaries across midnight.
#include "service/internal/clientup/guard.hpp"

#include <gtest/gtest.h>

#include "base/utf16.hpp"

namespace clientup {
namespace {

// Checks the task document for a guard armed ten minutes before New Year, and addSeconds on a leap
// day. textOf undoes the byte layout, skipping the two mark bytes and joining the others in pairs,
// low byte first, so the test can search plain text.
std::string textOf(const std::string& bytes) {
  std::u16string units;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return base::FromUtf16(units);
}

TEST(GuardTask, ArmedBeforeMidnightStartsTheNextDay) {
  LocalTime armed{2026, 12, 31, 23, 50, 0};
  // 23:50 plus 15 minutes changes day, month and year at once, to 00:05 on 2027-01-01; the end
  // follows at 02:05.
  std::string bytes = guardTaskXML(addSeconds(armed, 15 * 60), "C:\\Windows\\system32\\sc.exe");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // textOf drops an odd last byte silently, so the length is checked here.
  EXPECT_EQ(bytes.size() % 2, 0u);
  std::string text = textOf(bytes);
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.2\""));
  EXPECT_NE(text.find("<StartBoundary>2027-01-01T00:05:00</StartBoundary>"), std::string::npos);
  EXPECT_NE(text.find("<EndBoundary>2027-01-01T02:05:00</EndBoundary>"), std::string::npos);
  EXPECT_NE(text.find("<UserId>S-1-5-18</UserId>"), std::string::npos);
  EXPECT_NE(text.find("<Command>C:\\Windows\\system32\\sc.exe</Command>"), std::string::npos);
  EXPECT_NE(text.find("<Arguments>start OrvantaVPN</Arguments>"), std::string::npos);
  EXPECT_TRUE(text.ends_with("</Task>\n"));

  // 2028 is a leap year, so midnight after 28 February is the 29th, not 1 March.
  LocalTime leap = addSeconds({2028, 2, 28, 23, 0, 0}, 3600);
  EXPECT_EQ(leap.month, 2);
  EXPECT_EQ(leap.day, 29);
}

}  // namespace
}  // namespace clientup
