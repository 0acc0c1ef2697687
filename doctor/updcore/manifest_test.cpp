// The client manifest's checks in their order, version grammar and order, rollout, candidates, keys and mirrors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto/ed25519.hpp"
#include "base/text/encoding.hpp"
#include "base/text/time.hpp"
#include "doctor/updcore/manifest.hpp"

namespace doctor::updcore {
namespace {

constexpr char kSha[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";  // 64 hex digits

// The path is built from the version, so a changed version alone does not trip the file name
// check. Extra members go in last and must bring their own leading comma.
std::string entry(std::string_view version, std::string_view extra = "") {
  return fmt::format(
      R"({{"version":"{0}","sha256":"{1}","size":100,"path":"OrvantaVPN-{0}-setup.exe","rollout":100{2}}})", version,
      kSha, extra);
}

// An entry of 1.4.0 with the given members.
std::string entryOf(std::string_view sha, int64_t size, std::string_view path, int rollout) {
  return fmt::format(R"({{"version":"1.4.0","sha256":"{}","size":{},"path":"{}","rollout":{}}})", sha, size, path,
                     rollout);
}

// A given head replaces kind, seq and notAfter together, which lets a case leave one out or give
// it a wrong type. As with entry, extra starts with a comma.
std::string manifest(std::string_view entries, std::string_view extra = "", std::string_view head = "") {
  if (!head.empty()) return fmt::format("{{{}{},\"entries\":[{}]}}", head, extra, entries);
  return fmt::format(R"({{"kind":"client","seq":5,"notAfter":"2030-01-01T00:00:00Z"{},"entries":[{}]}})", extra,
                     entries);
}

// Joins the items with commas and no trailing one, since JSON allows none; n = 0 gives an empty
// text.
std::string list(size_t n, const std::function<std::string(size_t)>& item) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item(i);
  return out;
}

// An accepted manifest gives an empty text, so one table can hold both the passing and the failing
// cases.
std::string errorOf(std::string_view raw) {
  auto m = ParseClientManifest(raw);
  return m ? "" : m.error().Message();
}

TEST(ClientManifest, ChecksInTheirOrder) {
  // The minor number grows with i, from 1.0.0 to 1.31.0 for 32 entries, so the list at the limit
  // is not refused for a repeated version.
  auto entries = [](size_t n) { return list(n, [](size_t i) { return entry(fmt::format("1.{}.0", i)); }); };
  auto mirrors = [](size_t n) {
    return ",\"mirrors\":[" + list(n, [](size_t i) { return fmt::format("\"https://m{}.example/u/\"", i); }) + "]";
  };
  // The numbers 0.0.0 to 0.0.255 all fit the grammar, so the list at its limit passes and one more
  // fails by count alone.
  auto revoked = [](size_t n) {
    return ",\"revoked\":[" + list(n, [](size_t i) { return fmt::format("\"0.0.{}\"", i); }) + "]";
  };
  struct Case {
    std::string name, raw, error;
  };
  // The limits are tested on both sides: 32 and 33 entries, 8 and 9 mirrors, 256 and 257 revoked
  // versions, 67108864 and 67108865 bytes. The expected texts are exact, so a case also fails when
  // another check answers first.
  std::vector<Case> cases = {
      {"good", manifest(entry("1.4.0", R"(,"notes":"Новое:\nбыстрее")")), ""},
      {"not json", "{", "манифест не разобран"},
      {"string seq", manifest("", "", R"("kind":"client","seq":"5","notAfter":"2030-01-01T00:00:00Z")"),
       "манифест не разобран"},
      {"fraction", manifest("", "", R"("kind":"client","seq":5.5,"notAfter":"2030-01-01T00:00:00Z")"),
       "манифест не разобран"},
      {"bad time", manifest("", "", R"("kind":"client","seq":5,"notAfter":"завтра")"), "манифест не разобран"},
      {"doctor kind", manifest("", "", R"("kind":"doctor","seq":5,"notAfter":"2030-01-01T00:00:00Z")"),
       "это манифест не клиента"},
      {"seq 0", manifest("", "", R"("kind":"client","seq":0,"notAfter":"2030-01-01T00:00:00Z")"),
       "в манифесте нет номера"},
      {"no notAfter", manifest("", "", R"("kind":"client","seq":5)"), "в манифесте нет срока годности"},
      {"zero notAfter", manifest("", "", R"("kind":"client","seq":5,"notAfter":"0001-01-01T00:00:00Z")"),
       "в манифесте нет срока годности"},
      {"32 entries", manifest(entries(32)), ""},
      {"33 entries", manifest(entries(33)), "в манифесте слишком много версий"},
      {"8 mirrors", manifest(entry("1.4.0"), mirrors(8)), ""},
      {"9 mirrors", manifest(entry("1.4.0"), mirrors(9)), "в манифесте слишком много зеркал"},
      {"256 revoked", manifest(entry("1.4.0"), revoked(256)), ""},
      {"257 revoked", manifest(entry("1.4.0"), revoked(257)), "в манифесте слишком много отозванных версий"},
      {"twice", manifest(entry("1.4.0") + "," + entry("1.4.0")), "версия 1.4.0 в манифесте дважды"},
      // The first failing entry decides, whether it fails its own check or repeats an earlier one.
      {"twice before bad", manifest(entry("1.4.0") + "," + entry("1.4.0") + "," + entry("x")),
       "версия 1.4.0 в манифесте дважды"},
      {"bad version", manifest(entry("1.4")), "в манифесте неверная версия"},
      {"upper sha", manifest(entryOf(std::string(64, 'A'), 1, "OrvantaVPN-1.4.0-setup.exe", 0)),
       "в манифесте неверный sha256"},
      {"size 0", manifest(entryOf(kSha, 0, "OrvantaVPN-1.4.0-setup.exe", 0)), "в манифесте неверный размер файла"},
      {"size max", manifest(entryOf(kSha, 67108864, "OrvantaVPN-1.4.0-setup.exe", 0)), ""},
      {"size over", manifest(entryOf(kSha, 67108865, "OrvantaVPN-1.4.0-setup.exe", 0)),
       "в манифесте неверный размер файла"},
      {"path case", manifest(entryOf(kSha, 1, "orvantavpn-1.4.0-setup.exe", 0)), "в манифесте неверное имя файла"},
      {"rollout 101", manifest(entryOf(kSha, 1, "OrvantaVPN-1.4.0-setup.exe", 101)),
       "в манифесте неверная доля раскатки"},
      {"rollout -1", manifest(entryOf(kSha, 1, "OrvantaVPN-1.4.0-setup.exe", -1)),
       "в манифесте неверная доля раскатки"},
      {"notes tab", manifest(entry("1.4.0", R"(,"notes":"a\tb")")), "в тексте «что нового» управляющие символы"},
      {"bad revoked", manifest(entry("1.4.0"), R"(,"revoked":["1.2"])"), "в манифесте неверная отозванная версия"},
      {"revoked pre-release", manifest(entry("1.4.0"), R"(,"revoked":["1.2.0-rc.1"])"), ""},
      {"minVersion", manifest(entry("1.4.0"), R"(,"minVersion":"1.2.0")"), ""},
      {"minVersion pre-release", manifest(entry("1.4.0"), R"(,"minVersion":"1.2.0-rc.1")"),
       "в манифесте неверная наименьшая версия (minVersion)"},
      {"bad mirror", manifest(entry("1.4.0"), R"(,"mirrors":["http://m.example/u/"])"), "в манифесте неверное зеркало"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.raw), c.error) << c.name;
}

TEST(ClientManifest, SizeLimitComesBeforeParsing) {
  std::string good = manifest(entry("1.4.0"));
  // Spaces after the closing brace are legal JSON, so the text can be filled up to exactly 65536
  // bytes and still parse. The next space makes 65537, and only the size check can object to it.
  std::string padded = good + std::string(kManifestLimit - good.size(), ' ');
  EXPECT_EQ(errorOf(padded), "");
  EXPECT_EQ(errorOf(padded + " "), "манифест слишком большой");
}

TEST(ClientManifest, ExpiryAndNumber) {
  auto m = ParseClientManifest(manifest(entry("1.4.0")));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetSeq(), 5);
  auto end = *text::ParseRfc3339("2030-01-01T00:00:00Z");
  // The last moment still counts as valid, because Expired uses a strict comparison; one second
  // later the manifest has expired.
  EXPECT_FALSE(m->Expired(end));
  EXPECT_TRUE(m->Expired(end + std::chrono::seconds(1)));
}

TEST(Notes, LengthInCodePointsAndNoControls) {
  std::string thousand;
  // This letter takes two bytes in UTF-8, so the text is 2000 bytes long. It passes only as long
  // as the limit counts code points and not bytes.
  for (int i = 0; i < 1000; ++i) thousand += "ж";
  EXPECT_TRUE(CheckNotes(thousand));
  EXPECT_EQ(CheckNotes(thousand + "ж").error().Message(), "в манифесте слишком длинный текст «что нового»");
  EXPECT_TRUE(CheckNotes("строка\nещё"));
  EXPECT_TRUE(CheckNotes(""));
  // Tab and carriage return are control characters; the other four are invisible format
  // characters, among them the zero-width space and the right-to-left override, which can change
  // how a text looks without being seen.
  for (const std::string& bad :
       std::vector<std::string>{"a\tb", "a\rb", "a\u200Bb", "\uFEFFa", "a\u00ADb", "a\u202Eb"}) {
    EXPECT_EQ(CheckNotes(bad).error().Message(), "в тексте «что нового» управляющие символы") << bad;
  }
  // The byte 0xFF occurs nowhere in valid UTF-8, so CheckNotes stops before it decodes anything.
  EXPECT_FALSE(CheckNotes("\xff"));
}

TEST(Versions, Grammar) {
  // 999999999 is the largest number the grammar takes; the ten digits of 1234567890 in the list
  // below are one too many.
  for (std::string ok : {"1.2.3", "0.0.0", "1.2.3-rc.1", "999999999.0.0"}) EXPECT_TRUE(ParseVersion(ok).ok) << ok;
  // The last text breaks only the length limit: 6 characters and 60 letters make 66, above 64. The
  // others break the grammar, by a leading zero, a missing or extra number, build metadata, a
  // prefix or an empty identifier.
  for (const std::string& bad :
       std::vector<std::string>{"01.2.3", "1.2", "1.2.3.4", "1.2.3+build", "v1.2.3", "1234567890.0.0", "1.2.3-",
                                "1.2.3-a..b", "1.2.3-" + std::string(60, 'a')}) {
    EXPECT_FALSE(ParseVersion(bad).ok) << bad;
  }
  auto v = ParseVersion("1.2.3-rc.1");
  EXPECT_EQ(v.v.major, 1u);
  EXPECT_EQ(v.v.patch, 3u);
  // Identifiers stay texts, numeric ones too; Compare decides later which of them to read as
  // numbers.
  EXPECT_EQ(v.v.pre, (std::vector<std::string>{"rc", "1"}));
}

TEST(Versions, Order) {
  // Each neighbouring pair tests a rule: alpha before alpha.1 for the shorter list, alpha.1 before
  // alpha.beta for number below text, beta.2 before beta.11 for comparison by value, and rc.1
  // before the plain release.
  std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                        "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                        "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                        "1.1.0",       "2.0.0"};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = ParseVersion(ascending[i]).v, b = ParseVersion(ascending[i + 1]).v;
    EXPECT_EQ(a.Compare(b), -1) << ascending[i] << " < " << ascending[i + 1];
    // The reverse direction is checked as well, so a Compare that answered -1 for everything would
    // fail.
    EXPECT_EQ(b.Compare(a), 1);
  }
  // Different texts with equal numeric value: the grammar allows a leading zero in an identifier,
  // though not in the three main numbers.
  EXPECT_EQ(ParseVersion("1.0.0-01").v.Compare(ParseVersion("1.0.0-1").v), 0);
  // Digits too large for 64 bits compare as text, above every number.
  EXPECT_EQ(ParseVersion("1.0.0-99999999999999999999").v.Compare(ParseVersion("1.0.0-5").v), 1);
}

TEST(Rollout, BucketsAndCandidates) {
  // Fixed results pin the hash, the order of joining and the reduction. If these values change,
  // installations in the field would move to other buckets. The same installation gets 3 and 58
  // for neighbouring versions.
  EXPECT_EQ(RolloutBucket("abc", "1.2.3"), 3);
  EXPECT_EQ(RolloutBucket("abc", "1.2.4"), 58);
  // Seven entries, five of them left out for different reasons: 1.3.0 is the running version,
  // 1.2.9 is older, 1.4.0-beta.1 is a pre-release, 1.4.0 is revoked and 1.6.0 has a rollout of 0.
  // The remaining two stand in ascending order here, so the result also shows the sorting.
  std::string raw =
      manifest(entry("1.3.0") + "," + entry("1.2.9") + "," + entry("1.4.0-beta.1") + "," + entry("1.4.0") + "," +
                   entry("1.5.0") + "," + R"({"version":"1.6.0","sha256":")" + kSha +
                   R"(","size":1,"path":"OrvantaVPN-1.6.0-setup.exe","rollout":0})" + "," + entry("1.7.0"),
               R"(,"revoked":["1.4.0"])");
  auto m = ParseClientManifest(raw);
  ASSERT_TRUE(m) << m.error().Message();
  auto c = m->Candidates("1.3.0", "abc");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].version, "1.7.0");
  EXPECT_EQ(c[1].version, "1.5.0");
  EXPECT_TRUE(m->Candidates("dev", "abc").empty());
  // A bucket below the percentage is in: 3 is inside 4 and outside 3.
  auto at = [&](int rollout) {
    auto one = ParseClientManifest(manifest(
        fmt::format(R"({{"version":"1.2.3","sha256":"{}","size":1,"path":"OrvantaVPN-1.2.3-setup.exe","rollout":{}}})",
                    kSha, rollout)));
    // The running version 1.0.0 is below the single entry 1.2.3, so only the rollout decides
    // between one candidate and none.
    return one->Candidates("1.0.0", "abc").size();
  };
  EXPECT_EQ(at(4), 1u);
  EXPECT_EQ(at(3), 0u);
}

TEST(Signatures, EitherKeyAndExactLength) {
  auto seed1 = crypto::Ed25519Generate(), seed2 = crypto::Ed25519Generate();
  ASSERT_TRUE(seed1 && seed2);
  auto keys = ParseKeys({text::Base64(*crypto::Ed25519Public(*seed1)), text::Base64(*crypto::Ed25519Public(*seed2))});
  ASSERT_TRUE(keys);
  std::string msg = "{\"kind\":\"client\"}";
  // Signed with the second seed, so that verification has to go on after the first key fails.
  auto sig = crypto::Ed25519Sign(*seed2, crypto::AsBytes(msg));
  std::string raw(reinterpret_cast<const char*>(sig->data()), sig->size());
  EXPECT_TRUE(VerifySignature(*keys, msg, raw));
  // One byte short, one byte too many, and the right length with wrong content. The newline case
  // shows that a signature is not trimmed before it is checked.
  for (const std::string& bad : std::vector<std::string>{raw.substr(0, 63), raw + "\n", std::string(64, '\0')}) {
    EXPECT_EQ(VerifySignature(*keys, msg, bad).error().Message(), "подпись не сошлась");
  }
  EXPECT_FALSE(VerifySignature(*keys, msg + " ", raw));
  // Without keys nothing verifies, even a signature that is correct.
  EXPECT_FALSE(VerifySignature({}, msg, raw));

  // Valid Base64, but it decodes to 3 bytes instead of 32.
  EXPECT_EQ(ParseKeys({"AAAA"}).error().Message(), "неверный открытый ключ");
  // The first text is a well-formed key of 32 bytes, yet the list fails as a whole because of the
  // second.
  EXPECT_FALSE(ParseKeys({text::Base64(std::string(32, 'k')), "не base64"}));
}

TEST(Mirrors, FolderAddressesOverHttpsOnly) {
  // The scheme is accepted in capitals, a port is allowed, and a bare question mark counts as no
  // query.
  for (std::string ok : {"https://m.example/client/update/", "HTTPS://m.example:8443/u/", "https://m.example/u/?"}) {
    EXPECT_TRUE(ValidMirror(ok)) << ok;
  }
  // Each address breaks one rule, in order: closing slash, scheme, query, fragment, user, user
  // with password, empty path, empty host, no scheme.
  for (std::string bad :
       {"https://m.example/u", "http://m.example/u/", "https://m.example/u/?a=1", "https://m.example/u/#x",
        "https://user@m.example/u/", "https://u:p@m.example/u/", "https://m.example", "https:///u/", "m.example/u/"}) {
    EXPECT_FALSE(ValidMirror(bad)) << bad;
  }
}

TEST(Installer, NamesAndPattern) {
  EXPECT_EQ(ClientFileName("1.4.0"), "OrvantaVPN-1.4.0-setup.exe");
  // Dots and dashes belong to the allowed set, so names with a pre-release version are recognised
  // too.
  EXPECT_TRUE(IsInstallerName("OrvantaVPN-1.4.0-rc.1-setup.exe"));
  // The pattern is tied to the end of the name, so an unfinished ".part" file does not count as an
  // installer.
  EXPECT_FALSE(IsInstallerName("OrvantaVPN-1.4.0-setup.exe.part"));
  // The slash is outside the allowed set, which keeps a name that climbs to another folder from
  // matching.
  EXPECT_FALSE(IsInstallerName("OrvantaVPN-../x-setup.exe"));
}

}  // namespace
}  // namespace doctor::updcore
