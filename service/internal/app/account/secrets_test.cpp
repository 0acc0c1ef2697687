// The login files: sealed at rest, restored at start when their content holds, deleted when it does not.
#include "service/internal/app/account/secrets.hpp"

#include <gtest/gtest.h>

#include "core/secure/secure.hpp"
#include "os/files/files.hpp"

namespace app {
namespace {

// Runs LoginFiles on a real temporary directory with the real sealing functions. SetUp creates the
// directory before each test and TearDown removes it. login_ is built with an empty directory
// because dir_ is only filled in SetUp; a test points it at dir_ by assigning a new LoginFiles.
// The helpers exists and writePlain go through login_, so they follow whatever was assigned last.
class Secrets : public testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of one run do not share a directory. Leftovers
    // under the same name are removed before it is created.
    dir_ = files::Join(files::TempDir(), "login-files-" +
                                             std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
    (void)files::RemoveAll(dir_);
    ASSERT_TRUE(files::CreateDirs(dir_));
  }
  void TearDown() override { (void)files::RemoveAll(dir_); }
  bool exists(std::string_view name) const { return files::ReadFile(login_.Path(name), 1 << 20).has_value(); }
  // A failed ASSERT returns from this helper only: the calling test is marked as failed but goes
  // on.
  void writePlain(std::string_view name, std::string_view plaintext) { ASSERT_TRUE(login_.Save(name, plaintext)); }

  std::string dir_;
  LoginFiles login_{"", secure::Protect, secure::Unprotect};
};

TEST_F(Secrets, FilesAreSealedAndRestored) {
  login_ = LoginFiles(dir_, secure::Protect, secure::Unprotect);
  const std::string token(64, 'a');
  // The white space is sealed along with the value, 64 + 3 = 67 bytes, so the test passes only if
  // loading trims before it checks the length.
  writePlain(kTokenFile, token + "\r\n ");
  writePlain(kOwnerFile, " S-1-5-18 ");
  writePlain(kMobileFile, "https://panel.orvanta.test/m/1");
  // Reads the file past LoginFiles, to see the bytes on disk and not the unsealed text.
  auto raw = files::ReadFile(login_.Path(kTokenFile), 1 << 20);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find(token), std::string::npos);
  EXPECT_TRUE(raw->starts_with("dpapi1:"));

  auto loaded = login_.LoadAPISecrets();
  EXPECT_TRUE(loaded.failures);
  EXPECT_EQ(loaded.token, token);
  EXPECT_EQ(loaded.owner, "S-1-5-18");
  EXPECT_EQ(loaded.mobileURL, "https://panel.orvanta.test/m/1");
  EXPECT_TRUE(login_.Remove(kTokenFile));
  EXPECT_TRUE(login_.Remove(kTokenFile));  // a missing file counts as removed
}

TEST_F(Secrets, BadContentIsDeletedAndUnreadableFilesStay) {
  login_ = LoginFiles(dir_, secure::Protect, secure::Unprotect);
  struct Case {
    std::string_view file;
    std::string content;
  };
  // Each value breaks one rule: upper case, one digit short and one too many, 4 bytes where 5 are
  // needed, a letter among the digits, 4 + 181 = 185 bytes where 184 are allowed, plain http, and
  // a user part.
  for (const auto& c : std::initializer_list<Case>{
           {kTokenFile, std::string(64, 'A')},
           {kTokenFile, std::string(63, 'a')},
           {kTokenFile, std::string(65, 'a')},
           {kOwnerFile, "S-1-"},
           {kOwnerFile, "S-1-5-x"},
           {kOwnerFile, "S-1-" + std::string(181, '5')},
           {kMobileFile, "http://panel.orvanta.test/m"},
           {kMobileFile, "https://u:p@panel.orvanta.test/m"},
       }) {
    writePlain(c.file, c.content);
    auto loaded = login_.LoadAPISecrets();
    // Bad content is dealt with by deleting the file, so it is not reported as a failure.
    EXPECT_TRUE(loaded.failures);
    EXPECT_TRUE(loaded.token.empty() && loaded.owner.empty() && loaded.mobileURL.empty()) << c.content;
    EXPECT_FALSE(exists(c.file)) << c.content;
  }

  // Blobs that the protection refuses (another machine's) stay, and both are named in one error.
  ASSERT_TRUE(files::WriteFile(login_.Path(kTokenFile), "dpapi1:not-a-blob"));
  ASSERT_TRUE(files::WriteFile(login_.Path(kOwnerFile), "garbage"));
  auto loaded = login_.LoadAPISecrets();
  ASSERT_FALSE(loaded.failures);
  EXPECT_NE(loaded.failures.error().Message().find("token.bin"), std::string::npos);
  EXPECT_NE(loaded.failures.error().Message().find("owner.bin"), std::string::npos);
  EXPECT_TRUE(exists(kTokenFile));
  EXPECT_TRUE(exists(kOwnerFile));
}

TEST_F(Secrets, NothingIsWrittenWhenSealingFails) {
  // Only the sealing function is replaced, so the failure arises before Save reaches the disk.
  LoginFiles broken(
      dir_, [](std::string_view) -> base::Result<std::string> { return base::Fail("нет ключа"); }, secure::Unprotect);
  auto st = broken.Save(kTokenFile, std::string(64, 'b'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "шифрование: нет ключа");
  EXPECT_FALSE(exists(kTokenFile));
}

TEST_F(Secrets, TheMainLinkIsCheckedAsStored) {
  login_ = LoginFiles(dir_, secure::Protect, secure::Unprotect);
  // The not-found kind must survive the wrapping in LoadSubURL, so that a caller can tell an
  // absent link from a damaged one.
  EXPECT_TRUE(login_.LoadSubURL().error().Is(base::errc::kNotFound));
  // The leading space alone makes this link fail, where the mobile link would have been trimmed.
  // The file is kept as well.
  writePlain(kSubFile, " https://panel.orvanta.test/s/1");
  EXPECT_EQ(login_.LoadSubURL().error().Message(), "ссылка подписки: не https — нужен новый вход");
  EXPECT_TRUE(exists(kSubFile));
  writePlain(kSubFile, "https://panel.orvanta.test/s/1");
  EXPECT_EQ(*login_.LoadSubURL(), "https://panel.orvanta.test/s/1");
}

}  // namespace
}  // namespace app
