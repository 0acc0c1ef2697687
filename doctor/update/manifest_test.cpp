// The doctor manifest's checks, the usable builds, build file names, and the store's pruning and back-off keys.
#include "doctor/update/manifest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/text/encoding.hpp"
#include "doctor/update/store.hpp"
#include "lab/testing/scratch.hpp"

namespace doctor::update {
namespace {

// The defaults make an entry that ParseManifest accepts, so a case can spoil one argument and
// leave the rest valid.
std::string entryText(int64_t proto, int64_t build, int64_t size = 10, std::string path = "",
                      std::string sha = std::string(64, 'a')) {
  // An empty path stands for the name derived from the build number, 7 giving kvelo-doctor-7.exe,
  // so an entry whose path really is empty cannot be written with this helper.
  if (path.empty()) path = "kvelo-doctor-" + std::to_string(build) + ".exe";
  return fmt::format(R"({{"proto":{},"build":{},"sha256":"{}","size":{},"path":"{}"}})", proto, build, sha, size, path);
}

// The extra text goes in right after the entries array and before the closing brace, so a
// non-empty one has to begin with its own comma.
std::string manifestText(const std::vector<std::string>& entries, std::string_view extra = "") {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return fmt::format(R"({{"kind":"doctor","seq":3,"notAfter":"2090-01-01T00:00:00Z","entries":[{}]{}}})", list, extra);
}

std::string mirrors(int n) {
  std::string out = R"(,"mirrors":[)";
  for (int i = 0; i < n; ++i) out += fmt::format(R"({}"https://m{}.example/client/doctor/")", i ? "," : "", i);
  return out + "]";
}

// The first failing check decides the message. 33 entries together with nine mirrors break two
// limits and expect the message about entries, which pins that check ahead of the one for mirrors;
// nine mirrors without entries then reach the mirror limit.
TEST(DoctorManifest, ChecksInTheirOrder) {
  std::vector<std::string> many;
  for (int i = 1; i <= 33; ++i) many.push_back(entryText(1, i));
  std::vector<std::string> full(many.begin(), many.begin() + 32);
  std::string padded = manifestText({entryText(1, 2)}, R"(,"pad":")");
  // manifestText has already added its closing brace, which lands inside the still open pad
  // string; the quote and brace added here end the string and the object. They are the 2 bytes
  // subtracted, so the text is exactly 65536 bytes long, and the next case passes the limit with
  // one space.
  std::string exact = padded + std::string(65536 - padded.size() - 2, 'x') + "\"}";
  struct Case {
    std::string raw;
    std::string err;  // empty: accepted
  };
  // Limits are tried on both sides: 32 entries pass and 33 fail; sizes 1 and 64 << 20 pass, while
  // 0 and one byte more fail. Build 7 under protocols 1 and 2 still counts as a duplicate, and
  // revoked numbers need no matching entry.
  std::vector<Case> cases = {
      {exact, ""},
      {exact + " ", "манифест слишком большой"},
      {"[]", "манифест не разобран"},
      {R"({"kind":"client","seq":3,"notAfter":"2090-01-01T00:00:00Z","entries":[]})", "это манифест не «Zuzeroа»"},
      {R"({"kind":"doctor","seq":0,"notAfter":"2090-01-01T00:00:00Z","entries":[]})", "в манифесте нет номера"},
      {R"({"kind":"doctor","seq":1,"notAfter":"0001-01-01T00:00:00Z","entries":[]})", "в манифесте нет срока годности"},
      {manifestText(full, mirrors(8)), ""},
      {manifestText(many, mirrors(9)), "в манифесте слишком много версий"},
      {manifestText({}, mirrors(9)), "в манифесте слишком много зеркал"},
      {manifestText({entryText(1, 2, 1), entryText(1, 3, 64 << 20)}), ""},
      {manifestText({entryText(1, 2, 0)}), "в манифесте неверный размер файла"},
      {manifestText({entryText(1, 2, (64 << 20) + 1)}), "в манифесте неверный размер файла"},
      {manifestText({entryText(0, 2)}), "в манифесте неверный номер версии"},
      {manifestText({entryText(1, 2, 10, "", std::string(64, 'A'))}), "в манифесте неверный sha256"},
      {manifestText({entryText(1, 2, 10, "doctor.exe")}), "в манифесте неверное имя файла"},
      {manifestText({entryText(1, 7), entryText(2, 7, 10, "kvelo-doctor-x.exe")}), "сборка 7 в манифесте дважды"},
      {manifestText({entryText(1, 2)}, R"(,"mirrors":["http://m.example/client/doctor/"])"),
       "в манифесте неверное зеркало"},
      {manifestText({entryText(1, 2)}, R"(,"revoked":[40,41])"), ""},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.raw);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is read only
      // from a result that holds one.
      EXPECT_TRUE(m) << c.raw.substr(0, 200) << ": " << m.error().Message();
    } else {
      // ASSERT leaves the test when the text was accepted, so the next line cannot ask a
      // successful result for its error.
      ASSERT_FALSE(m) << c.raw.substr(0, 200);
      EXPECT_EQ(m.error().Message(), c.err) << c.raw.substr(0, 200);
    }
  }
}

TEST(DoctorManifest, OnlyNewerBuildsOfTheProtocolAreUsable) {
  // Build 1 is not newer than the built-in 1, build 9 speaks protocol 2 and build 4 is revoked.
  // Build 3 is written before 5, so the expected 5, 3 also proves the sorting.
  auto m =
      ParseManifest(manifestText({entryText(1, 1), entryText(1, 3), entryText(2, 9), entryText(1, 5), entryText(1, 4)},
                                 R"(,"revoked":[4])"))
          .value();
  std::vector<int64_t> builds;
  for (const auto& e : m.usable(1, 1)) builds.push_back(e.build);
  EXPECT_EQ(builds, (std::vector<int64_t>{5, 3}));
}

TEST(DoctorManifest, BuildFileNames) {
  std::string name64(64, 'n'), name65(65, 'n');
  for (const std::string& ok :
       std::vector<std::string>{"kvelo-doctor-a.exe", "kvelo-doctor-7_b.c-d.exe", "kvelo-doctor-" + name64 + ".exe"})
    EXPECT_TRUE(IsBuildFile(ok)) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"kvelo-doctor-.exe", "kvelo-doctor-.x.exe", "Kvelo-doctor-a.exe", "kvelo-doctor-a.EXE",
                                "kvelo-doctor-a\\b.exe", "kvelo-doctor-a/b.exe", "kvelo-doctor-" + name65 + ".exe"})
    EXPECT_FALSE(IsBuildFile(bad)) << bad;
}

class DoctorStore : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s_.core().Ensure()); }
  std::string dir() const {
    return files::Join(files::Join(files::Join(scratch_.path(), "ProgramData"), "OrvantaVPN"), "doctor");
  }
  // A build file stored as a download is, and its manifest entry.
  std::string build(int64_t n, std::string content) {
    // Hash and size are taken from the content itself, so the reference matches the bytes that
    // Install receives.
    auto digest = crypto::Sha256(crypto::AsBytes(content));
    std::string path = "kvelo-doctor-" + std::to_string(n) + ".exe";
    updcore::FileRef ref{.Key = std::to_string(n),
                         .Sha256 = text::Hex(digest),
                         .Size = static_cast<int64_t>(content.size()),
                         .Path = path};
    bool given = false;
    // The source hands over the whole content in its first call, so the content must fit in one
    // buffer; the second call reports the end through kEof.
    EXPECT_TRUE(s_.core().Install(ref, [&](std::span<char> buf) -> base::Result<size_t> {
      if (given) return base::Fail("end", base::errc::kEof);
      given = true;
      std::copy(content.begin(), content.end(), buf.begin());
      return content.size();
    }));
    return entryText(1, n, ref.Size, path, ref.Sha256);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    auto listed = files::List(dir());
    for (const auto& e : *listed) out.push_back(e.name);
    // Sorted, so that the comparisons do not depend on the order of the folder listing.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before s_: members are initialised in declaration order, and dir() reads
  // the scratch path while s_ is being built.
  labtest::Scratch scratch_{"orv-docstore-"};
  base::WallTime now_ = base::WallTime(std::chrono::seconds(1'800'000'000));
  store s_{dir(), {}, [this] { return now_; }, nullptr};
};

TEST_F(DoctorStore, PruneKeepsTheTwoNewestVerifiedBuilds) {
  // Build 5 is revoked, so prune walks 4, 3, 2. The damaged 4 is passed over, 3 and 2 fill the two
  // places, and the files of 5 and 4 are deleted.
  auto m = ParseManifest(manifestText({build(2, "two"), build(3, "three"), build(4, "four"), build(5, "five")},
                                      R"(,"revoked":[5])"))
               .value();
  // Build 4 was damaged on disk: it fails its check and build 2 is kept in its place.
  ASSERT_TRUE(files::WriteFile(files::Join(dir(), "kvelo-doctor-4.exe"), "fous"));
  // This name passes IsBuildFile though no entry lists it, so it is deleted; the JSON file below
  // fails IsBuildFile and has to survive.
  ASSERT_TRUE(files::WriteFile(files::Join(dir(), "kvelo-doctor-old.exe"), "old"));
  ASSERT_TRUE(files::WriteFile(files::Join(dir(), "fix-123.json"), "{}"));
  s_.prune(m, 1, 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"fix-123.json", "kvelo-doctor-2.exe", "kvelo-doctor-3.exe"}));
  EXPECT_TRUE(s_.verified(m.entries[1]));
}

TEST_F(DoctorStore, BackOffIsKeyedByBuildAndHash) {
  auto first = ParseManifest(manifestText({entryText(1, 7, 10, "", std::string(64, 'a'))})).value();
  auto rebuilt = ParseManifest(manifestText({entryText(1, 7, 10, "", std::string(64, 'b'))})).value();
  // Build number and hash form the key together, so the same build 7 with another hash gets a
  // record of its own.
  s_.markDownload(first.entries[0], first, "hash");
  auto state = s_.core().State();
  ASSERT_EQ(state.downloads.size(), 1u);
  EXPECT_EQ(state.downloads.begin()->first, "7:" + std::string(64, 'a'));
  // The rebuilt file's failure drops the record of the file its manifest no longer lists.
  s_.markDownload(rebuilt.entries[0], rebuilt, "size");
  state = s_.core().State();
  ASSERT_EQ(state.downloads.size(), 1u);
  EXPECT_EQ(state.downloads.begin()->first, "7:" + std::string(64, 'b'));
  // Failure records are keyed by the build number alone, apart from the download records; one
  // failure is enough to block build 7 at the same instant, and build 8 stays free.
  s_.markFailed(7, "crash");
  EXPECT_TRUE(failedNow(s_.core().State(), 7, now_));
  EXPECT_FALSE(failedNow(s_.core().State(), 8, now_));
}

}  // namespace
}  // namespace doctor::update
