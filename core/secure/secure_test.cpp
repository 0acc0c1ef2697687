/*
 * Checks that secrets survive Protect and Unprotect unchanged, and that foreign, damaged or
 * malformed blobs fail with the matching error kind. One test works on the key file of the
 * non-Windows implementation, changing its permissions between calls.
 */
#include "core/secure/secure.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/files/files.hpp"

namespace secure {
namespace {

TEST(Secure, RoundTripsAnySecretIncludingAnEmptyOne) {
  // The explicit length carries the zero byte into the string; construction from the bare literal
  // would stop there.
  for (const std::string& secret : {std::string(), std::string("токен\0с нулём", 22), std::string(5000, 'x')}) {
    auto blob = Protect(secret);
    ASSERT_TRUE(blob) << blob.error().Message();
    EXPECT_TRUE(blob->starts_with("dpapi1:"));
    EXPECT_GT(blob->size(), 7u);
    auto back = Unprotect(*blob);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, secret);
  }
}

// The native stand-in uses its machine key only as a plain file of its own user that nobody else may read or write.
TEST(Secure, RefusesAKeyFileThatOthersCouldReadOrWrite) {
  if (files::Separator() == '\\') GTEST_SKIP() << "Windows protects with a key of its own";
  auto blob = Protect("s");  // the key exists from here on
  ASSERT_TRUE(blob) << blob.error().Message();
  namespace fs = std::filesystem;
  // Must be the same path the implementation builds for its key.
  const std::string key = files::Join(files::ProgramDataDir().value(), ".orvanta-protect.key");
  // Turns 0600 into 0642; the bits for group and others are then 042, and the key is refused while
  // any of them is set.
  fs::permissions(key, fs::perms::group_read | fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(Protect("s"));
  EXPECT_FALSE(Unprotect(*blob));
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  // Works again with the mode back at 0600, so the refusal followed the mode.
  EXPECT_TRUE(Protect("s"));
}

TEST(Secure, RefusesWhatItDidNotWrite) {
  struct Case {
    std::string blob;
    const base::ErrorKind* kind;
  };
  // Near misses of the prefixes: nothing after it, cut short, in capitals, without the colon.
  const Case cases[] = {
      {"dpapi1:", &kBadFormat},       {"dpap", &kBadFormat},
      {"DPAPI1:abc", &kBadFormat},    {"plain1abc", &kBadFormat},
      {"plain1:secret", &kForeignOS}, {"dpapi1:garbage that no machine sealed", &kBadFormat},
  };
  for (const auto& c : cases) {
    auto r = Unprotect(c.blob);
    ASSERT_FALSE(r) << c.blob;
    EXPECT_TRUE(r.error().Is(*c.kind)) << c.blob << ": " << r.error().Message();
  }
  EXPECT_EQ(Unprotect("plain1:x").error().Message(),
            "secure: секрет записан на другой ОС: незашифрован (сборка для разработки)");
  auto foreign = Unprotect("dpapi1:garbage that no machine sealed");
  EXPECT_TRUE(foreign.error().SystemCode().has_value());  // the system's error stays reachable
  auto blob = Protect("s").value();
  // One flipped bit in the sealed part must make opening fail rather than yield a changed secret.
  blob.back() ^= 1;
  EXPECT_TRUE(Unprotect(blob).error().Is(kBadFormat));
}

}  // namespace
}  // namespace secure
