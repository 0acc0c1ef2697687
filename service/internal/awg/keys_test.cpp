// The device key: clamping, the protected file and its damage, and the key never shown.
#include "service/internal/awg/keys.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/text/encoding.hpp"
#include "core/secure/secure.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"

namespace awg {
namespace {

// The file's plain text for the given key bytes and version, protected as the store would.
std::string keyFileWith(std::string_view keyBase64, int version = 1) {
  // The doubled braces are fmt's escape for literal ones, so version 1 gives {"v":1,"key":"…"}.
  // Neither argument is checked here, which lets a case seal a wrong version or a bad key.
  auto blob = secure::Protect(fmt::format(R"({{"v":{},"key":"{}"}})", version, keyBase64));
  EXPECT_TRUE(blob);
  return *blob;
}

std::string base64Of(size_t n, uint8_t fill) { return text::Base64(std::vector<uint8_t>(n, fill)); }

TEST(Key, IsClampedAndReadsOnlyAsItsFixedText) {
  std::vector<uint8_t> raw(32, 0xff);
  auto key = keyFrom(raw);
  ASSERT_TRUE(key) << key.error().Message();
  auto hex = key->privateHex();
  // Clamping clears the low three bits of the first byte, so ff becomes f8, and the top bit of the
  // last, so ff becomes 7f. Characters 62 and 63 of the hex are byte 32.
  EXPECT_EQ(hex.substr(0, 2), "f8");
  EXPECT_EQ(hex.substr(62, 2), "7f");
  // Clamping twice changes nothing: the same bytes give the same public key.
  auto again = keyFrom(*text::ParseHex(hex));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Public(), key->Public());

  EXPECT_EQ(key->String(), "ключ AmneziaWG устройства");
  EXPECT_EQ(fmt::format("{}", *key), "ключ AmneziaWG устройства");
  // One byte short of the 32 needed: refused, not padded.
  EXPECT_FALSE(keyFrom(std::vector<uint8_t>(31, 1)));
}

TEST(KeyStore, CreatesSavesAndLoadsTheSamePair) {
  labtest::Scratch dir;
  auto path = dir / "awg.bin";
  KeyStore first({.path = path});
  EXPECT_FALSE(first.Has());
  // The first call finds no file, so it makes the pair and saves it before returning.
  auto made = first.Key();
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(first.Has());

  auto blob = files::ReadFile(path, 4096);
  ASSERT_TRUE(blob);
  EXPECT_TRUE(blob->starts_with("dpapi1:"));
  auto plain = secure::Unprotect(*blob);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->starts_with(R"({"v":1,"key":")")) << *plain;
  // Base64 turns 32 bytes into 44 characters, 11 groups of four with padding, so the exact length
  // leaves no room for other fields or spaces.
  EXPECT_EQ(plain->size(), std::string_view(R"({"v":1,"key":""})").size() + 44);

  // A second store shares no memory with the first, so an equal public key can only come through
  // the file.
  KeyStore second({.path = path});
  auto loaded = second.Key();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Public(), (*made)->Public());
}

TEST(KeyStore, ADamagedFileBecomesANewPairWrittenOverIt) {
  // The first four are properly sealed and wrong only in their contents; the last two are written
  // raw, without passing through Protect.
  const std::string cases[] = {
      keyFileWith(base64Of(32, 7), 2),  // a version we do not know
      keyFileWith(base64Of(31, 7)),
      keyFileWith(base64Of(33, 7)),
      keyFileWith("not base64"),
      "dpapi1:not sealed here",
      "plain text",
  };
  // The pair a store would return if it ignored the version, or cut the 33 bytes down to 32.
  auto known = keyFrom(std::vector<uint8_t>(32, 7));
  ASSERT_TRUE(known);
  for (const auto& content : cases) {
    labtest::Scratch dir;
    auto path = dir / "awg.bin";
    ASSERT_TRUE(files::WriteFile(path, content));
    KeyStore store({.path = path});
    // Has reports a file even when its contents are unusable.
    EXPECT_TRUE(store.Has());
    auto key = store.Key();
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_NE((*key)->Public(), known->Public());
    auto plain = secure::Unprotect(*files::ReadFile(path, 4096));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->starts_with(R"({"v":1,)"));
  }

  // A sound file with unclamped bytes loads, clamped, to the known pair.
  labtest::Scratch dir;
  // The fill byte 7 is not clamped: the first byte must become 00 and the last 47 in hex.
  ASSERT_TRUE(files::WriteFile(dir / "awg.bin", keyFileWith(base64Of(32, 7))));
  KeyStore store({.path = dir / "awg.bin"});
  auto key = store.Key();
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->Public(), known->Public());
}

TEST(KeyStore, RotateKeepsTheOldPairWhenTheNewOneCannotBeSaved) {
  labtest::Scratch dir;
  auto path = dir / "awg.bin";
  bool failProtect = false;
  // The lambda holds the flag by reference, so protection can be made to fail between calls on the
  // same store.
  KeyStore store({.path = path, .protect = [&](std::string_view plain) -> base::Result<std::string> {
                    if (failProtect) return base::Fail("no protection today");
                    return secure::Protect(plain);
                  }});
  auto before = store.Key();
  ASSERT_TRUE(before);
  auto fileBefore = files::ReadFile(path, 4096);
  ASSERT_TRUE(fileBefore);

  failProtect = true;
  auto rotated = store.Rotate();
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().Message(), "awg: шифрование ключа: no protection today");
  // After a failed save, memory and file must still agree on the old pair.
  EXPECT_EQ((*store.Key())->Public(), (*before)->Public());
  EXPECT_EQ(*files::ReadFile(path, 4096), *fileBefore);

  failProtect = false;
  auto after = store.Rotate();
  ASSERT_TRUE(after);
  // The old pair is read after the rotation, so what Key returned must outlive its replacement in
  // the store.
  EXPECT_NE((*after)->Public(), (*before)->Public());
  EXPECT_EQ((*KeyStore({.path = path}).Key())->Public(), (*after)->Public());
}

TEST(KeyStore, ForgetDeletesAndAMissingFileIsNoError) {
  labtest::Scratch dir;
  auto path = dir / "awg.bin";
  KeyStore store({.path = path});
  ASSERT_TRUE(store.Key());
  EXPECT_TRUE(store.Forget());
  EXPECT_FALSE(store.Has());
  EXPECT_FALSE(files::Stat(path));
  // The file is already gone here, and forgetting again still succeeds.
  EXPECT_TRUE(store.Forget());
  EXPECT_FALSE(store.Has());
}

TEST(KeyStore, WithoutAPathNothingIsKept) {
  KeyStore store({});
  EXPECT_FALSE(store.Has());
  // Without a path Key fails instead of handing out a pair that could not be saved.
  auto key = store.Key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(), "awg: не задан файл ключа");
  EXPECT_TRUE(store.Forget());
}

}  // namespace
}  // namespace awg
