#include "service/internal/app/diag/options.hpp"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(DoctorOptions, KyrgyzNamesAndCountries) {
  for (auto name : {"\U0001F1F0\U0001F1EC Сервер", "БИШКЕК-2", "Kyrgyzstan fast", "Киргизия"})
    EXPECT_TRUE(doctorKyrgyzName(name)) << name;
  for (auto name : {"Алматы", "\U0001F1F0\U0001F1FF Kazakhstan", ""}) EXPECT_FALSE(doctorKyrgyzName(name)) << name;

  auto cfg = json::Raw::From(R"({"outbounds":[]})").value();
  std::vector<CachedProfile> profiles = {
      {.ID = "a", .Name = "Бишкек", .Config = cfg},
      {.ID = "b", .Name = "x", .Country = "kg", .Config = cfg},
      {.ID = "c", .Name = "Kyrgyzstan", .Country = "RU", .Source = "mobile", .Config = cfg},
      {.ID = "d", .Name = "пустой"},
  };
  auto got = doctorProfiles(profiles);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Country, "KG");
  EXPECT_EQ(got[0].Source, "main");
  EXPECT_EQ(got[1].Country, "KG");
  EXPECT_EQ(got[2].Country, "RU");
  EXPECT_EQ(got[2].Source, "mobile");
}

}  // namespace
}  // namespace app
