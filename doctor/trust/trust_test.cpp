// Private creations and the trust checks, on real folders and files of both targets.
#include "doctor/trust/trust.hpp"

#include <gtest/gtest.h>

#include "lab/testing/scratch.hpp"
#include "lab/testing/testing.hpp"
#include "os/security/security.hpp"

namespace doctor::trust {
namespace {

// A private folder inside a test's scratch folder: the place where every test here makes its files.
class Scratch {
 public:
  // The folder is made through mkdirPrivate itself, so a failure here shows up in each test that
  // uses a Scratch, next to that test's own checks.
  Scratch() : path_(outer_ / "private") { EXPECT_TRUE(mkdirPrivate(path_)); }
  std::string operator/(std::string_view name) const { return files::Join(path_, name); }
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_: members are built in declaration order, and path_ is computed
  // from outer_.
  labtest::Scratch outer_{"orv-trust-"};
  std::string path_;
};

// Everyone may change what carries this descriptor.
constexpr const char* kOpenToAll = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)";

// Success becomes an empty string, so one comparison checks both the outcome and the exact reason
// of a refusal.
std::string messageOf(const base::Status& st) { return st ? "" : st.error().Message(); }

// The rules are tried on descriptors built in memory, with no file behind them, so entries that
// are awkward to put on a real file can be covered too.
TEST(Trust, DescriptorRules) {
  using files::Ace;
  const std::string sy(security::kSystemSid), ba(security::kAdministratorsSid), users = "S-1-5-32-545";
  struct Row {
    files::Descriptor sd;
    std::string want;
  };
  // What decides is the right granted, not the mere presence of another account: Users may read
  // and execute, and a deny entry for them does no harm even with a full mask. One right to delete
  // or to take ownership is enough for a refusal. An entry of type 5 is refused even though it
  // names the system account, since only plain allow and deny entries are understood.
  const Row rows[] = {
      {{.owner = ba, .hasDacl = true, .dacl = {Ace{.mask = files::kFileAllAccess, .sid = sy}}}, ""},
      {{.owner = sy,
        .hasDacl = true,
        .dacl = {Ace{.mask = files::kFileGenericRead | files::kFileGenericExecute, .sid = users},
                 Ace{.type = files::kAceDeny, .mask = files::kFileAllAccess, .sid = users}}},
       ""},
      {{.owner = users, .hasDacl = true}, "чужой владелец"},
      {{.owner = ba, .hasDacl = false}, "нет защиты"},
      {{.owner = ba, .hasDacl = true, .dacl = {Ace{.mask = 0x00010000 /* delete */, .sid = users}}},
       "менять может другой пользователь"},
      {{.owner = ba, .hasDacl = true, .dacl = {Ace{.mask = 0x00080000 /* take ownership */, .sid = users}}},
       "менять может другой пользователь"},
      {{.owner = ba, .hasDacl = true, .dacl = {Ace{.type = 5, .mask = files::kFileAllAccess, .sid = sy}}},
       "непонятные права"},
  };
  for (const Row& r : rows) EXPECT_EQ(messageOf(trustedDescriptor(r.sd)), r.want) << r.sd.owner;
}

TEST(Trust, PrivateFolderIsTrustedAndMadeOnlyOnce) {
  Scratch dir;
  EXPECT_EQ(messageOf(checkDir(dir.path())), "");

  std::string sub = dir / "sub";
  ASSERT_TRUE(mkdirPrivate(sub));
  // The second call takes the path for an existing folder; the check below shows that the folder
  // is still trusted after it.
  EXPECT_TRUE(mkdirPrivate(sub)) << "an existing folder is no error";
  EXPECT_EQ(messageOf(checkDir(sub)), "");

  // Only an existing folder is tolerated; a plain file at the same path must still fail.
  ASSERT_TRUE(files::WriteFile(dir / "file", "x"));
  auto onFile = mkdirPrivate(dir / "file");
  ASSERT_FALSE(onFile);
  EXPECT_NE(onFile.error().Message().find("mkdir "), std::string::npos) << onFile.error().Message();

  // The parent "no" was never made, and mkdirPrivate does not create it on the way.
  auto orphan = mkdirPrivate(files::Join(dir / "no", "sub"));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(base::errc::kNotFound)) << orphan.error().Message();
}

TEST(Trust, FolderChecksRefuseWhatIsNotOurs) {
  Scratch dir;
  auto missing = checkDir(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::errc::kNotFound));
  EXPECT_NE(missing.error().Message().find("open "), std::string::npos);

  std::string open = dir / "open";
  ASSERT_TRUE(mkdirPrivate(open));
  // The owner stays Administrators here, so the refusal can come only from the added entry for
  // everyone.
  ASSERT_TRUE(files::SetSecurity(open, kOpenToAll));
  EXPECT_EQ(messageOf(checkDir(open)), "менять может другой пользователь");

  // A plain file gets the same message as a link: either way the path is not a real folder.
  ASSERT_TRUE(files::WriteFile(dir / "plain", "x"));
  EXPECT_EQ(messageOf(checkDir(dir / "plain")), "папка — ссылка на другое место");

  if (labtest::UnderWine()) return;  // Wine makes no links
  // The link's target is the folder opened to everyone above, yet the expected message is about
  // the link, so the link itself is judged before the rights of what it points to.
  ASSERT_TRUE(files::CreateLink(open, dir / "link"));
  EXPECT_EQ(messageOf(checkDir(dir / "link")), "папка — ссылка на другое место");
  // A link that we made ourselves may lie above a folder.
  ASSERT_TRUE(mkdirPrivate(dir / "real"));
  ASSERT_TRUE(mkdirPrivate(files::Join(dir / "real", "inner")));
  // The link is a parent in the checked path, not its last part; that is the difference from the
  // refusal just above.
  ASSERT_TRUE(files::CreateLink(dir / "real", dir / "ours"));
  EXPECT_EQ(messageOf(checkDir(files::Join(dir / "ours", "inner"))), "");
}

TEST(Trust, PrivateFileIsCreatedExclusivelyAndReadBackTrusted) {
  Scratch dir;
  std::string path = dir / "state.json";
  {
    // The handle lives only to the end of this block; while it is open, the reading below could
    // not succeed.
    auto f = createPrivate(path);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Write("{\"a\":1}"));
    // Shared with no other opener while it is being written.
    EXPECT_FALSE(files::File::Open(path, {.access = files::Access::kRead}));
  }
  auto again = createPrivate(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::errc::kExists));
  EXPECT_NE(again.error().Message().find("create "), std::string::npos);

  auto orphan = createPrivate(files::Join(dir / "no", "file"));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(base::errc::kNotFound));

  // The contents are exactly 7 bytes, so a limit of 7 shows that the limit is inclusive.
  auto read = openTrusted(path, 7);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->contents, "{\"a\":1}");
  EXPECT_TRUE(read->file.valid());
}

TEST(Trust, TrustedOpenRefusesEverythingElse) {
  Scratch dir;
  auto messageOfOpen = [](const std::string& path, size_t limit) {
    auto r = openTrusted(path, limit);
    return r ? std::string() : r.error().Message();
  };
  std::string path = dir / "copy";
  {
    auto f = createPrivate(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("12345678"));
  }
  // 8 bytes against a limit of 7: one byte over is refused, not cut short.
  EXPECT_EQ(messageOfOpen(path, 7), "копия слишком большая");
  EXPECT_EQ(messageOfOpen(dir.path(), 100), "копия — не обычный файл");

  std::string open = dir / "open";
  ASSERT_TRUE(files::WriteFile(open, "x"));
  ASSERT_TRUE(files::SetSecurity(open, kOpenToAll));
  // The reason found by the descriptor rules is kept after the prefix, so the message tells which
  // rule failed.
  EXPECT_EQ(messageOfOpen(open, 100), "копия не прошла проверку прав: менять может другой пользователь");

  auto missing = openTrusted(dir / "missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::errc::kNotFound));

  if (labtest::UnderWine()) return;  // Wine makes no links
  // The target has 8 bytes and would fit the limit of 100, so the link itself is what is refused.
  ASSERT_TRUE(files::CreateLink(path, dir / "link"));
  EXPECT_EQ(messageOfOpen(dir / "link", 100), "копия — не обычный файл");
}

}  // namespace
}  // namespace doctor::trust
