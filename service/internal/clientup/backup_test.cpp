// The install folder's backup and restore on real folders: subfolders, limits, paths that would lead out of the
// folder, files added by a new version, links that must not be followed.
#include "service/internal/clientup/backup.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "doctor/trust/trust.hpp"
#include "service/internal/clientup/fakes_test.hpp"

namespace clientup {
namespace {

using testing::InstallFixture;

class BackupTest : public ::testing::Test, protected InstallFixture {
 protected:
  std::string backup() const { return files::Join(files::Join(dir, "backup"), "0123456789abcdef"); }
  base::Status make() { return backupFiles(installDir, backup(), files::Join(dir, "backup")); }
  void writeList(std::string_view list) {
    ASSERT_TRUE(doctor::trust::mkdirPrivate(files::Join(dir, "backup")));
    ASSERT_TRUE(doctor::trust::mkdirPrivate(backup()));
    auto f = doctor::trust::createPrivate(files::Join(backup(), kBackupList));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(list));
  }
};

TEST_F(BackupTest, RestorePutsBackChangedFilesAndRemovesAddedOnes) {
  ASSERT_TRUE(make());
  auto list = readBackupList(backup());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2].rel, "locales/ru.json");
  EXPECT_EQ((*list)[2].sha256, testing::sha256Hex("{\"ru\":1}"));
  EXPECT_TRUE(files::Exists(files::Join(backup(), nativeSeparators("files/locales/ru.json"))));

  auto before = testing::snapshot(installDir);
  write("kvelo-svc.exe", "service 0.5.0");
  ASSERT_TRUE(files::RemoveAll(files::Join(installDir, "locales")));
  write("added.dll", "new");
  write("KVELO-svc.exe.txt", "unlisted");
  ASSERT_TRUE(restoreFiles(installDir, backup(), ""));
  EXPECT_EQ(testing::snapshot(installDir), before);
}

TEST_F(BackupTest, RestoreLeavesAloneWhatIsRightOrExcepted) {
  ASSERT_TRUE(make());
  // A file held open without delete sharing cannot be replaced by a rename: it is right, so it is not written.
  auto held = files::File::Open(files::Join(installDir, "OrvantaVPN.exe"),
                                {.access = files::Access::kRead, .share = files::kShareRead});
  ASSERT_TRUE(held);
  write("kvelo-svc.exe", "the running service");
  write("Locales/RU.json", "{\"ru\":1}");  // the listed file under another letter case counts as listed
  ASSERT_TRUE(restoreFiles(installDir, backup(), files::Join(installDir, "KVELO-SVC.EXE")));
  EXPECT_EQ(*files::ReadFile(files::Join(installDir, "kvelo-svc.exe"), 100), "the running service");
}

TEST_F(BackupTest, ABadListStopsTheRestore) {
  struct Case {
    std::string list;
    std::string error;
  };
  std::vector<Case> cases = {
      {R"([{"rel":"../outside.txt","sha256":"00","size":1,"mode":0}])", "в списке копии неверный путь"},
      {R"([{"rel":"C:/Windows/evil.dll","sha256":"00","size":1,"mode":0}])", "в списке копии неверный путь"},
      {"[]", "список копии пуст"},
      {"{", "список копии не разобран"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    static_cast<void>(files::RemoveAll(files::Join(dir, "backup")));
    writeList(c.list);
    auto before = testing::snapshot(installDir);
    auto st = restoreFiles(installDir, backup(), "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(testing::snapshot(installDir), before);
  }
}

TEST_F(BackupTest, ADamagedCopyIsNotWritten) {
  ASSERT_TRUE(make());
  ASSERT_TRUE(files::WriteFile(files::Join(files::Join(backup(), "files"), "kvelo-svc.exe"), "tampered"));
  write("kvelo-svc.exe", "service 0.5.0");
  write("OrvantaVPN.exe", "window 0.5.0");
  auto st = restoreFiles(installDir, backup(), "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("копия не совпала со списком"), std::string::npos);
  EXPECT_EQ(*files::ReadFile(files::Join(installDir, "kvelo-svc.exe"), 100), "service 0.5.0");
  // The other files were put back all the same.
  EXPECT_EQ(*files::ReadFile(files::Join(installDir, "OrvantaVPN.exe"), 100), "window 0.4.8");
}

TEST_F(BackupTest, LimitsOfTheFolder) {
  ASSERT_TRUE(files::RemoveAll(installDir));
  ASSERT_TRUE(files::CreateDirs(installDir));
  auto empty = make();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "папка установки пуста");

  for (size_t i = 0; i < kMaxBackupFiles; ++i) write("f" + std::to_string(i), "");
  EXPECT_TRUE(make());
  write("one-more", "");
  auto many = make();
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "в папке установки слишком много файлов");
}

TEST_F(BackupTest, LinksAreNeitherFollowedNorCopied) {
  std::string outside = files::Join(scratch.path(), "outside");
  ASSERT_TRUE(files::CreateDirs(outside));
  ASSERT_TRUE(files::WriteFile(files::Join(outside, "secret.txt"), "not ours"));
  auto linked = files::CreateLink(outside, files::Join(installDir, "linked"));
  if (!linked) GTEST_SKIP() << "no links here: " << linked.error().Message();
  auto list = installFiles(installDir);
  ASSERT_TRUE(list);
  for (const std::string& rel : *list) EXPECT_EQ(rel.find("secret"), std::string::npos) << rel;
  ASSERT_TRUE(make());
  ASSERT_TRUE(restoreFiles(installDir, backup(), ""));
  EXPECT_TRUE(files::Exists(files::Join(outside, "secret.txt")));
}

TEST(BackupPaths, LocalPaths) {
  for (std::string_view good : {"a.dll", "locales/ru.json", "locales\\ru.json", "x/y/z.txt", "console.txt", "com10"}) {
    EXPECT_TRUE(isLocalPath(good)) << good;
  }
  for (std::string_view bad : {"", "/etc/passwd", "\\x", "..", "../x", "a/../../x", "a//b", "C:x", "c:\\x", "NUL",
                               "aux.txt", "con.d/ok", "lpt1", "COM3.log", "a/./b", "file:stream"}) {
    EXPECT_FALSE(isLocalPath(bad)) << bad;
  }
  EXPECT_EQ(fileSum("/nonexistent/file"), "");
}

}  // namespace
}  // namespace clientup
