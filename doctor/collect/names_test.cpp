// Display names of servers: what is dropped, what is reworded, and that the answer is stable.
#include "doctor/collect/names.hpp"

#include <gtest/gtest.h>

namespace doctor::collect {
namespace {

TEST(Names, DisplayNames) {
  struct Row {
    std::string_view in, out;
  };
  for (Row r : {Row{"🇳🇱 Нидерланды", "Нидерланды"},
                {"  Германия\t\t1  ", "Германия 1"},
                {"Россия | обход блокировок", "Россия · Мобильный интернет"},
                {"Финляндия — Обход глушилок", "Финляндия — Мобильный интернет"},
                {"Казахстан DPI bypass", "Казахстан Мобильный интернет"},  // repeats collapse
                {"Белые списки", "Мобильный интернет"},
                {"| Польша |", "Польша"},
                {"🔥🔥", ""},
                {"", ""}})
    EXPECT_EQ(displayName(r.in), r.out) << r.in;
  EXPECT_EQ(displayName(displayName("Россия | обход блокировок")), "Россия · Мобильный интернет");
}

}  // namespace
}  // namespace doctor::collect
