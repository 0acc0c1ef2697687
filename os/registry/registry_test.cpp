// Registry round trips: each value type, wrong types and missing names with Windows' codes, enumeration, deletion.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/syserr.hpp"
#include "os/registry/registry.hpp"

namespace registry {
namespace {

TEST(Registry, ValuesRoundTrip) {
  std::string path =
      "Software\\OrvantaVPN-test\\run-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  (void)DeleteTree(Root::kCurrentUser, path);
  auto key = Key::Create(Root::kCurrentUser, path + "\\Вложенный");
  ASSERT_TRUE(key) << key.error().Message();
  auto st = key->SetString("Путь", "C:\\Program Files\\Orvanta VPN\\kvelo-svc.exe");
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(key->SetDword("Count", 0xDEADBEEF));
  ASSERT_TRUE(key->SetQword("Big", 0x0123456789ABCDEFull));
  std::string blob("\0\x01\xFF=\\\n", 6);
  ASSERT_TRUE(key->SetBinary("Blob", blob));

  // Names compare without case, as on Windows.
  auto again = Key::Open(Root::kCurrentUser, path + "\\вложенный");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again->GetString("путь"), "C:\\Program Files\\Orvanta VPN\\kvelo-svc.exe");
  EXPECT_EQ(*again->GetDword("count"), 0xDEADBEEFu);
  EXPECT_EQ(*again->GetQword("BIG"), 0x0123456789ABCDEFull);
  EXPECT_EQ(*again->GetBinary("Blob"), blob);

  auto names = again->ValueNames();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"Big", "Blob", "Count", "Путь"}));
  auto parent = Key::Open(Root::kCurrentUser, path);
  ASSERT_TRUE(parent);
  EXPECT_EQ(*parent->SubkeyNames(), std::vector<std::string>{"Вложенный"});

  auto wrongType = again->GetDword("Путь");
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().SystemCode(), kUnsupportedType);
  auto missing = again->GetString("нет");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SystemCode(), base::win::kFileNotFound);
  EXPECT_FALSE(again->SetDword("x", 1)) << "a key opened for reading takes no writes";

  // A multi-string, which no typed call writes, goes back byte for byte as a backup keeps it: "a" and "b" in UTF-16,
  // each ended, and the list's own end.
  const std::string multi("a\0\0\0b\0\0\0\0\0", 10);
  ASSERT_TRUE(key->SetRaw("Список", 7, multi));
  auto raw = again->GetRaw("Список");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, 7u);
  EXPECT_EQ(raw->data, multi);
  EXPECT_EQ(again->GetRaw("Count")->data, std::string("\xEF\xBE\xAD\xDE", 4));
  EXPECT_EQ(again->GetRaw("нет").error().SystemCode(), base::win::kFileNotFound);
  ASSERT_TRUE(key->DeleteValue("Список"));

  // A key opened only to set values: a missing one is not found, an existing one takes deletions.
  EXPECT_TRUE(Key::OpenToSetValues(Root::kCurrentUser, path + "\\нет").error().Is(base::errc::kNotFound));
  auto setter = Key::OpenToSetValues(Root::kCurrentUser, path + "\\Вложенный");
  ASSERT_TRUE(setter) << setter.error().Message();
  ASSERT_TRUE(setter->SetString("Временное", "x"));
  ASSERT_TRUE(setter->DeleteValue("Временное"));

  ASSERT_TRUE(key->DeleteValue("Count"));
  EXPECT_TRUE(key->GetDword("Count").error().Is(base::errc::kNotFound));
  ASSERT_TRUE(DeleteTree(Root::kCurrentUser, path));
  auto gone = Key::Open(Root::kCurrentUser, path + "\\Вложенный");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().SystemCode(), base::win::kFileNotFound);
}

}  // namespace
}  // namespace registry
