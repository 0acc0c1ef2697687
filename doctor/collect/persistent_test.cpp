// Persistent routes: reading their names and their masks.
#include "doctor/collect/persistent.hpp"

#include <gtest/gtest.h>

namespace doctor::collect {
namespace {

TEST(PersistentRoutes, MasksAndNames) {
  auto bits = [](const char* s) { return maskBits(*net::IpAddress::Parse(s)); };
  EXPECT_EQ(bits("0.0.0.0"), 0);
  EXPECT_EQ(bits("255.255.255.255"), 32);
  EXPECT_EQ(bits("255.255.240.0"), 20);
  // Eight leading ones, then a gap and more ones: the remainder after the shift is not zero.
  EXPECT_EQ(bits("255.0.255.0"), std::nullopt);
  EXPECT_EQ(bits("::"), std::nullopt);

  // The destination carries host bits, which must be gone from Dest.
  auto r = parsePersistentRoute("10.8.0.77,255.255.255.0,10.8.0.1,5");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Dest, "10.8.0.0/24");
  EXPECT_EQ(r->Gateway, "10.8.0.1");
  EXPECT_EQ(r->Metric, 5);
  // Spaces around fields are trimmed, a non-numeric metric falls back to 0, and the zero mask
  // takes the branch that avoids a 32-bit shift.
  EXPECT_EQ(parsePersistentRoute(" 0.0.0.0 , 0.0.0.0 , 10.8.0.1 , x")->Metric, 0);

  struct Row {
    std::string_view name, error;
  };
  // One row for each refusal: too few fields, an IPv4-mapped destination, a mask with a gap. Each
  // message must quote the whole name.
  for (Row row : {Row{"10.0.0.0,255.0.0.0", "непонятный маршрут \"10.0.0.0,255.0.0.0\""},
                  {"::ffff:10.0.0.0,255.0.0.0,10.0.0.1", "непонятный маршрут \"::ffff:10.0.0.0,255.0.0.0,10.0.0.1\""},
                  {"10.0.0.0,255.0.255.0,10.0.0.1", "непонятная маска в маршруте \"10.0.0.0,255.0.255.0,10.0.0.1\""}}) {
    auto bad = parsePersistentRoute(row.name);
    ASSERT_FALSE(bad) << row.name;
    EXPECT_EQ(bad.error().Message(), row.error);
  }
}

}  // namespace
}  // namespace doctor::collect
