/*
 * Checks that errors keep their text, kind, system code and attached record through wrapping, that
 * errno values map to Windows codes and those to kinds, and that text converts between UTF-8 and
 * UTF-16. The first test gets its chain from two helper functions that fail and wrap as ordinary
 * callers would; the next two build theirs directly. Kinds are compared by address, not by name.
 * Malformed text is expected to turn into U+FFFD, not to fail the conversion.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/syserr.hpp"
#include "base/utf16.hpp"

namespace base {
namespace {

inline constexpr ErrorKind kNoToken{"no_token"};

Result<int> readCounter(bool fail) {
  if (fail) return Fail(SystemError("ReadFile", win::kSharingViolation));
  return 7;
}

Result<int> sumCounters(bool fail) {
  auto n = readCounter(fail);
  if (!n) return Wrap("счётчики ядра", n.error());
  return *n * 2;
}

TEST(Error, WrappingKeepsTextKindAndCode) {
  auto r = sumCounters(true);
  ASSERT_FALSE(r);
  // Only the start is compared, because the system's description that follows may be localised.
  EXPECT_TRUE(r.error().Message().starts_with("счётчики ядра: ReadFile: "));
  EXPECT_TRUE(r.error().Is(errc::kBusy));
  EXPECT_EQ(&r.error().Kind(), &errc::kBusy);
  EXPECT_EQ(r.error().SystemCode(), win::kSharingViolation);
  ASSERT_TRUE(r.error().Cause());
  // Two links in all, the prefix and the ReadFile error, so the cause has no cause of its own.
  EXPECT_FALSE(r.error().Cause()->Cause());
  EXPECT_EQ(*sumCounters(false), 14);
}

TEST(Error, KindsAreMatchedByIdentityThroughEveryLink) {
  Error e = Error("нет токена", kNoToken).Wrap("вход").Wrap("запрос", errc::kInvalid);
  EXPECT_TRUE(e.Is(kNoToken));
  EXPECT_TRUE(e.Is(errc::kInvalid));
  EXPECT_FALSE(e.Is(errc::kNotFound));
  // The outermost link's kInvalid wins over kNoToken, although Is() finds both.
  EXPECT_EQ(&e.Kind(), &errc::kInvalid);
  EXPECT_EQ(e.Text(), "нет токена");
  EXPECT_EQ(e.Message(), "запрос: вход: нет токена");
}

TEST(Error, DetailsAreFoundThroughWrappingByTheirType) {
  struct Refusal {
    std::string code;
    int status = 0;
  };
  auto e = Error::WithDetail("refused", Refusal{"limit_full", 403}, errc::kAccessDenied).Wrap("step").Wrap("call");
  ASSERT_NE(e.Detail<Refusal>(), nullptr);
  EXPECT_EQ(e.Detail<Refusal>()->code, "limit_full");
  EXPECT_EQ(e.Detail<Refusal>()->status, 403);
  EXPECT_EQ(e.Detail<std::string>(), nullptr);
  EXPECT_TRUE(e.Is(errc::kAccessDenied));
  EXPECT_EQ(e.Message(), "call: step: refused");
  EXPECT_EQ(Error("plain").Detail<Refusal>(), nullptr);
}

TEST(Error, ErrnoMapsToWindowsCodes) {
  struct Case {
    int err;
    uint32_t code;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {ENOENT, win::kFileNotFound, &errc::kNotFound},        {EACCES, win::kAccessDenied, &errc::kAccessDenied},
      {ECONNREFUSED, win::kWsaConnRefused, &errc::kRefused}, {ECONNRESET, win::kWsaConnReset, &errc::kReset},
      {ETIMEDOUT, win::kTimeout, &errc::kTimeout},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromErrno(c.err), c.code) << c.err;
    EXPECT_EQ(&SystemKind(c.code), c.kind) << c.err;
  }
  // The same errno gives kTimeout through FromErrno but the Winsock code through SocketErrno.
  EXPECT_EQ(SocketErrno(ETIMEDOUT), win::kWsaTimedOut);
}

TEST(Utf16, RoundTripsAndReplacesWhatIsMalformed) {
  EXPECT_EQ(FromUtf16(ToUtf16("Привет, 🌍")), "Привет, 🌍");
  // One character above U+FFFF: four bytes in UTF-8, a surrogate pair in UTF-16.
  EXPECT_EQ(ToUtf16("\xF0\x9F\x8C\x8D").size(), 2u);
  // 0xC3 announces a two-byte sequence but "(" cannot continue it, so only 0xC3 is replaced and
  // "(" survives.
  EXPECT_EQ(FromUtf16(ToUtf16("a\xC3(b")), "a\xEF\xBF\xBD(b");
  // These bytes would encode the surrogate U+D800, which UTF-8 forbids; each of the three is
  // replaced separately.
  EXPECT_EQ(FromUtf16(ToUtf16("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  std::u16string lone = u"x";
  lone += static_cast<char16_t>(0xD800);
  EXPECT_EQ(FromUtf16(lone), "x\xEF\xBF\xBD");
  EXPECT_EQ(Narrow(Wide("Путь\\файл")), "Путь\\файл");
}

}  // namespace
}  // namespace base
