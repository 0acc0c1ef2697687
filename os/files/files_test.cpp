// Files: Cyrillic names, exclusive creation, renames over open files, links left alone, security descriptors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/syserr.hpp"
#include "os/files/acl.hpp"
#include "os/files/files.hpp"
#include "os/security/security.hpp"

namespace files {
namespace {

// A fresh folder under the temporary folder, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    auto t = CreateTemp(TempDir(), "orv-files-", "");
    EXPECT_TRUE(t) << t.error().Message();
    path_ = t->path + ".d";
    t->file.Close();
    RemoveFile(t->path);
    EXPECT_TRUE(CreateDir(path_));
  }
  ~Scratch() { RemoveAll(path_); }
  std::string operator/(std::string_view name) const { return Join(path_, name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Files, CyrillicNamesRoundTripAndList) {
  Scratch dir;
  auto folder = dir / "Папка данных";
  ASSERT_TRUE(CreateDirs(Join(folder, "вложенная")));
  auto file = Join(folder, "настройки.json");
  ASSERT_TRUE(WriteFile(file, "{\"язык\":\"ru\"}"));
  ASSERT_TRUE(AppendFile(file, "\n"));
  auto back = ReadFile(file, 1024);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, "{\"язык\":\"ru\"}\n");

  auto entries = List(folder);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name + (e.info.isDir ? "/" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"вложенная/", "настройки.json"}));

  auto info = Stat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, back->size());
  EXPECT_FALSE(info->isDir);
  EXPECT_FALSE(ReadFile(file, 4).has_value());
  EXPECT_TRUE(ReadFile(file, 4).error().Is(base::errc::kTooLarge));
}

TEST(Files, ExclusiveCreateAndMissingFiles) {
  Scratch dir;
  auto path = dir / "lock";
  ASSERT_TRUE(CreateNew(path));
  auto again = CreateNew(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::errc::kExists)) << again.error().Message();

  auto missing = ReadFile(dir / "нет", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SystemCode(), base::win::kFileNotFound);
  EXPECT_FALSE(Exists(dir / "нет"));
  EXPECT_TRUE(RemoveAll(dir / "нет"));  // nothing to remove is no error
}

// Renaming over a file replaces it, but never while the target is open (access denied, whatever its sharing), nor
// while the source is open without delete sharing. A writer that shares nothing keeps other openers out.
TEST(Files, RenameReplacesUnlessHeldOpen) {
  Scratch dir;
  auto target = dir / "состояние.json";
  auto fresh = dir / ".состояние.json.tmp";
  ASSERT_TRUE(WriteFile(target, "old"));
  ASSERT_TRUE(WriteFile(fresh, "new"));
  for (uint8_t share : {uint8_t(kShareRead), uint8_t(kShareAll)}) {
    auto held = File::Open(target, {.access = Access::kRead, .share = share});
    ASSERT_TRUE(held);
    auto st = Rename(fresh, target);
    ASSERT_FALSE(st) << int(share);
    EXPECT_EQ(st.error().SystemCode(), base::win::kAccessDenied) << st.error().Message();
    EXPECT_EQ(*ReadFile(target, 10), "old");
  }
  {
    auto held = File::Open(target, {.access = Access::kRead, .share = kShareRead});
    auto del = RemoveFile(target);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().SystemCode(), base::win::kSharingViolation) << del.error().Message();
  }
  ASSERT_TRUE(Rename(fresh, target));
  EXPECT_EQ(*ReadFile(target, 10), "new");
  EXPECT_FALSE(Exists(fresh));

  auto writer = File::Open(target, {.access = Access::kWrite, .share = kShareNone});
  ASSERT_TRUE(writer);
  auto second = File::Open(target, {.access = Access::kRead});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().SystemCode(), base::win::kSharingViolation);
}

TEST(Files, PathText) {
  struct Case {
    std::string path, dir, base;
  };
  std::string s(1, Separator());
  for (const auto& c : std::vector<Case>{{fmt::format("a{0}b{0}c.txt", s), fmt::format("a{}b", s), "c.txt"},
                                         {s + "x", s, "x"},
                                         {"name", "", "name"},
                                         {fmt::format("a{0}b{0}", s), "a", "b"}}) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(Join("a" + s, s + "b"), "a" + s + "b");
  auto abs = Absolute("relative");
  ASSERT_TRUE(abs);
  EXPECT_EQ(BaseName(*abs), "relative");
  EXPECT_NE(DirName(*abs), "");
}

TEST(Files, CopyTreeAndRemoveAll) {
  Scratch dir;
  auto src = dir / "исходная";
  ASSERT_TRUE(CreateDirs(Join(src, "глубже")));
  ASSERT_TRUE(WriteFile(Join(Join(src, "глубже"), "файл"), "данные"));
  auto dst = dir / "копия";
  ASSERT_TRUE(CopyTree(src, dst));
  EXPECT_EQ(*ReadFile(Join(Join(dst, "глубже"), "файл"), 100), "данные");
  ASSERT_TRUE(RemoveAll(dst));
  EXPECT_FALSE(Exists(dst));
  EXPECT_TRUE(Exists(src));
}

// A link inside a tree is the link, never its target: removing or copying the tree leaves the target alone.
TEST(Files, LinksAreNeverFollowed) {
  Scratch dir;
  auto target = dir / "цель";
  ASSERT_TRUE(CreateDir(target));
  ASSERT_TRUE(WriteFile(Join(target, "ценное"), "1"));
  auto tree = dir / "дерево";
  ASSERT_TRUE(CreateDir(tree));
  auto link = Join(tree, "ссылка");
  ASSERT_TRUE(CreateLink(target, link));
  auto info = Lstat(link);
  if (!info) GTEST_SKIP() << "the system made no link";  // Wine claims success and creates nothing
  EXPECT_TRUE(info->isLink);
  EXPECT_TRUE(info->isDir);
  auto followed = Stat(link);
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->isDir);
  auto opened = File::Open(link, {.access = Access::kAttributes, .noFollow = true, .directory = true});
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_TRUE(opened->Stat()->isLink);

  ASSERT_TRUE(CopyTree(tree, dir / "копия"));
  EXPECT_FALSE(Exists(Join(dir / "копия", "ссылка")));
  ASSERT_TRUE(RemoveAll(tree));
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(*ReadFile(Join(target, "ценное"), 10), "1");
}

// A default place in the shared temporary folder is used only as this user's own plain folder that nobody else may
// write to: one that others could have made or changed is refused, never taken over.
TEST(Files, OwnTempFolderRefusesWhatOthersCouldHaveMade) {
  if (Separator() == '\\') GTEST_SKIP() << "the native target's stand-in only";
  namespace fs = std::filesystem;
  const std::string name = "orv-own-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                           std::to_string(reinterpret_cast<uintptr_t>(&name));
  const std::string path = Join(TempDir(), name);
  static_cast<void>(RemoveAll(path));
  auto made = OwnTempFolder(name, 0700);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);

  fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(OwnTempFolder(name, 0700)) << "writable by others";
  ASSERT_TRUE(RemoveAll(path));
  fs::create_directory_symlink(TempDir(), path);
  EXPECT_FALSE(OwnTempFolder(name, 0700)) << "a link";
  fs::remove(path);
  ASSERT_TRUE(WriteFile(path, "x"));
  EXPECT_FALSE(OwnTempFolder(name, 0700)) << "a file";
  ASSERT_TRUE(RemoveFile(path));
}

TEST(Files, KnownPlaces) {
  auto module = ModulePath();
  ASSERT_TRUE(module) << module.error().Message();
  EXPECT_TRUE(Stat(*module));
  EXPECT_EQ(*ModuleDir(), DirName(*module));
  EXPECT_TRUE(ProgramDataDir());
  EXPECT_TRUE(LocalAppDataDir());
  EXPECT_TRUE(Stat(TempDir()));
}

// Wine keeps its own settings under this key; it stores no owners or access lists of files.

// The data folder's descriptor: owner Administrators, a protected list for SYSTEM and Administrators only.
TEST(Files, FolderFromSddlReadsBackAsTrusted) {
  Scratch dir;
  auto path = dir / "OrvantaVPN";
  ASSERT_TRUE(CreateDirWithSecurity(path, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
  auto again = CreateDirWithSecurity(path, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::errc::kExists));

  auto folder = File::Open(path, {.access = Access::kAttributes, .noFollow = true, .directory = true});
  ASSERT_TRUE(folder) << folder.error().Message();
  auto info = folder->Stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isDir);
  auto sd = SecurityOf(*folder);
  ASSERT_TRUE(sd) << sd.error().Message();
  EXPECT_TRUE(sd->hasDacl);
  ASSERT_FALSE(sd->dacl.empty());
  for (const auto& ace : sd->dacl) {
    EXPECT_EQ(ace.type, kAceAllow);
    EXPECT_TRUE(ace.sid == security::kSystemSid || ace.sid == security::kAdministratorsSid) << ace.sid;
  }
  // Loosened to let everyone read, the list names a third SID.
  ASSERT_TRUE(SetSecurity(path, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;WD)"));
  sd = SecurityOf(*File::Open(path, {.access = Access::kAttributes, .noFollow = true, .directory = true}));
  ASSERT_TRUE(sd);
  bool everyone = false;
  for (const auto& ace : sd->dacl) everyone |= ace.sid == security::kEveryoneSid;
  EXPECT_TRUE(everyone);
  EXPECT_FALSE(SetSecurity(path, "D:P(X;;FA;;;SY)"));
}

}  // namespace
}  // namespace files
