// Registry round trips: each value type, wrong types and missing names with Windows' codes, enumeration, deletion.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/syserr.hpp"
#include "os/registry/registry.hpp"
#include "os/security/security.hpp"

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

// A raw read takes a first buffer of 512 bytes, then the reported size and 2 more, at most 4 reads in all.
TEST(Registry, RawReadsGrowTheirBufferAFewTimes) {
  struct Case {
    std::string_view name;
    std::vector<size_t> sizes;  // the value's size at each read
    uint32_t code;              // the system's code once the value fits
    std::vector<size_t> buffers;
    std::string err;  // empty: read
  };
  const Case cases[] = {
      {"exactly the first buffer", {512}, 0, {512}, ""},
      {"one more read", {3000, 3000}, 0, {512, 3002}, ""},
      {"grows between reads", {600, 700, 800, 900}, 0, {512, 602, 702, 802}, "значение \"Список\" слишком длинное"},
      {"missing", {0}, 2, {512}, "Список: RegQueryValueExW"},
  };
  for (const Case& c : cases) {
    std::vector<size_t> buffers;
    auto got = ReadRaw("Список", [&](std::string& buffer) {
      size_t size = c.sizes[buffers.size()];
      buffers.push_back(buffer.size());
      if (c.code != 0) return RawRead{.code = c.code};
      if (size > buffer.size()) return RawRead{.code = 234, .type = 3, .size = size};
      std::fill_n(buffer.begin(), size, 'v');
      return RawRead{.code = 0, .type = 3, .size = size};
    });
    EXPECT_EQ(buffers, c.buffers) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->type, 3u);
      EXPECT_EQ(got->data, std::string(c.sizes.back(), 'v')) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message().rfind(c.err, 0), 0u) << got.error().Message();
  }

  // The system's own reads: a value of exactly 512 bytes and one that needs a second read.
  std::string path =
      "Software\\OrvantaVPN-test\\raw-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  auto key = Key::Create(Root::kCurrentUser, path);
  ASSERT_TRUE(key) << key.error().Message();
  for (size_t size : {size_t{512}, size_t{5000}}) {
    std::string data(size, '\x5A');
    ASSERT_TRUE(key->SetRaw("Blob", 3, data));
    auto raw = key->GetRaw("Blob");
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_EQ(raw->data, data) << size;
  }
  EXPECT_TRUE(DeleteTree(Root::kCurrentUser, path));
}

// HKEY_CURRENT_USER is the user's own key under HKEY_USERS: what a program writes by one name, a reader of the other
// (the doctor reads every user's proxy there) finds.
TEST(Registry, TheCurrentUserIsTheirKeyUnderUsers) {
  auto token = security::CurrentToken();
  ASSERT_TRUE(token) << token.error().Message();
  std::string path =
      "Software\\OrvantaVPN-test\\user-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  auto mine = Key::Create(Root::kCurrentUser, path);
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_TRUE(mine->SetString("ProxyServer", "127.0.0.1:10809"));
  auto theirs = Key::Open(Root::kUsers, token->user + "\\" + path);
  ASSERT_TRUE(theirs) << theirs.error().Message();
  EXPECT_EQ(theirs->GetString("ProxyServer").value_or(""), "127.0.0.1:10809");
  auto users = Key::Open(Root::kUsers, "");
  ASSERT_TRUE(users);
  auto names = users->SubkeyNames();
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), token->user), names->end());
  EXPECT_TRUE(DeleteTree(Root::kUsers, token->user + "\\" + path));
  EXPECT_FALSE(Key::Open(Root::kCurrentUser, path));
}

}  // namespace
}  // namespace registry
