#include "service/internal/osinfo/osinfo.hpp"

#include <gtest/gtest.h>

#include "base/text/unicode.hpp"

namespace osinfo {
namespace {

TEST(OsInfo, ModelIsAsciiTransliteratedOrPC) {
  struct Case {
    const char* name;
    const char* model;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"ОФИС-ПК", "OFIS-PK"},
           {"Щука и ёж", "SCHuka i yozh"},
           {"Объём", "Obyom"},
           {"  café  ", "caf"},
           {"--- !!", "PC"},
           {"", "PC"},
           {"\xff\xfe", "PC"},
           {"Ж日本", "ZH"},
       }) {
    EXPECT_EQ(DeviceModelOf(c.name), c.model) << c.name;
  }
}

TEST(OsInfo, DeviceNameDropsControlsAndBadBytesAndCutsAt64) {
  EXPECT_EQ(CleanDeviceName(" ОФИС\t-ПК\x01\xc3 "), "ОФИС-ПК");
  EXPECT_EQ(CleanDeviceName("a\xc2\x85"
                            "b"),
            "ab");  // U+0085 is a C1 control
  std::string seventy(63, 'x');
  seventy += " " + std::string(6, 'y');
  EXPECT_EQ(CleanDeviceName(seventy), std::string(63, 'x'));
  std::string cyr;
  for (int i = 0; i < 70; ++i) cyr += "я";
  EXPECT_EQ(text::RuneCount(CleanDeviceName(cyr)), 64u);
}

TEST(OsInfo, UserAgentNamesTheSystemVersion) {
  auto version = OsVersion();
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(UserAgent("0.4.8"), "OrvantaVPN/0.4.8 (Windows " + version + ")");
  int dots = 0;
  for (char c : version) {
    if (c == '.')
      ++dots;
    else
      EXPECT_TRUE(c >= '0' && c <= '9') << version;
  }
  EXPECT_EQ(dots, 2) << version;
  EXPECT_FALSE(DeviceName().empty());
}

}  // namespace
}  // namespace osinfo
