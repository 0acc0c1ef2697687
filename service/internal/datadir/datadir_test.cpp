// The data directory: trusted folders, what is set aside, atomic writes and the games flag.
#include "service/internal/datadir/datadir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/regex/regex.hpp"
#include "lab/testing/scratch.hpp"
#include "lab/testing/testing.hpp"
#include "os/files/files.hpp"
#include "os/security/security.hpp"

namespace datadir {
namespace {

using labtest::Scratch;

// The names come back sorted, so comparisons don't depend on the order in which the folder is
// enumerated. A failed listing is recorded as a test failure and yields an empty list. EXPECT is
// used because ASSERT returns without a value and can't stand in a function that returns one.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  auto entries = files::List(folder);
  EXPECT_TRUE(entries);
  if (entries)
    for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DataDir, TrustedDescriptors) {
  const std::string sy(security::kSystemSid), ba(security::kAdministratorsSid), wd(security::kEveryoneSid);
  using files::Ace;
  struct Case {
    const char* what;
    files::Descriptor sd;
    bool trusted;
  };
  // An entry starts with its type: 0 allows, 1 denies, and 2 is neither, which is enough to refuse
  // the descriptor even for a SID of ours. An empty list passes because it grants nobody access,
  // while a null list is refused because Windows reads it as full access for everyone.
  const Case cases[] = {
      {"system and administrators", {ba, true, true, {{0, 3, files::kFileAllAccess, sy}, {0, 3, 0, ba}}}, true},
      {"deny entries for anyone", {sy, true, true, {{1, 0, 1, wd}, {0, 0, 1, sy}, {1, 0, 1, "S-1-5-11"}}}, true},
      {"empty list", {ba, true, true, {}}, true},
      {"foreign owner", {"S-1-5-21-1-2-3-1001", true, true, {{0, 0, 1, sy}}}, false},
      {"no owner", {"", true, true, {{0, 0, 1, sy}}}, false},
      {"null list", {ba, false, false, {}}, false},
      {"a third SID allowed", {ba, true, true, {{0, 0, 1, sy}, {0, 0, files::kFileGenericRead, wd}}}, false},
      {"unreadable entry", {ba, true, true, {{0, 0, 1, ""}}}, false},
      {"audit-like entry type", {ba, true, true, {{2, 0, 1, sy}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(trustedSD(c.sd), c.trusted) << c.what;
  // An owner that can't be named must not count as ours; the "no owner" and "unreadable entry"
  // rows above depend on this.
  EXPECT_FALSE(ourSID(""));
}

TEST(DataDir, FreshMachineGetsTrustedFolders) {
  Scratch scratch;
  // The ProgramData folder inside the scratch folder doesn't exist yet, so preparation must also
  // create the missing parent of the root.
  auto root = files::Join(scratch / "ProgramData", "OrvantaVPN");
  auto dir = Prepare(root);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_TRUE(dir->Quarantined.empty());
  EXPECT_EQ(*inspectDir(dir->Root), DirState::kOurs);
  // The loop reads kSubfolders itself, so a subfolder added there is covered here without a
  // change.
  for (auto sub : kSubfolders) EXPECT_EQ(*inspectDir(files::Join(dir->Root, sub)), DirState::kOurs) << sub;
  EXPECT_EQ(dir->Settings(), files::Join(dir->Root, "settings.json"));
  EXPECT_EQ(dir->XrayConfig(), files::Join(files::Join(dir->Root, "run"), "xray.json"));

  // A second preparation finds everything ours and leaves content alone.
  ASSERT_TRUE(files::WriteFile(dir->Settings(), "{}"));
  auto again = Prepare(root);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Quarantined.empty());
  EXPECT_EQ(*files::ReadFile(dir->Settings(), 16), "{}");
}

TEST(DataDir, ForeignThingsAreSetAsideNotTouched) {
  Scratch scratch;
  auto root = scratch / "OrvantaVPN";
  // A root that another user owns and lets everyone in, holding a user's file; a plain file named run; a link in
  // place of logs.
  ASSERT_TRUE(files::CreateDir(root));
  // The foreign owner decides the outcome. With Administrators as owner, the extra read entry for
  // everyone would only have its list put right, and the folder would stay in place.
  ASSERT_TRUE(files::SetSecurity(root, "O:S-1-5-21-0-0-0-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;WD)"));
  ASSERT_TRUE(files::WriteFile(files::Join(root, "note.txt"), "чужое"));
  auto dir = Prepare(root);
  ASSERT_TRUE(dir) << dir.error().Message();
  // The root is renamed as a whole, so it gives one name, whatever it contains.
  ASSERT_EQ(dir->Quarantined.size(), 1u);
  // The new name is the old one, then ".bad-", eight digits, "T", six digits, a hyphen and six
  // lower-case hexadecimal digits. The tests below rely on the part before ".bad-" being the old
  // base name.
  auto stamp = regex::Pattern::Compile(R"(OrvantaVPN\.bad-\d{8}T\d{6}-[0-9a-f]{6})");
  ASSERT_TRUE(stamp);
  EXPECT_TRUE(stamp->FullMatch(dir->Quarantined[0])) << dir->Quarantined[0];
  // A folder set aside stays beside its old place, here directly in the scratch folder, and its
  // content moves with it unchanged.
  EXPECT_EQ(*files::ReadFile(files::Join(scratch / dir->Quarantined[0], "note.txt"), 64), "чужое");
  EXPECT_FALSE(files::Exists(files::Join(root, "note.txt")));

  // The subfolder has to go first, because a plain file can't be written at a path that a folder
  // occupies.
  ASSERT_TRUE(files::RemoveDir(dir->Run()));
  ASSERT_TRUE(files::WriteFile(dir->Run(), "not a folder"));
  const bool links = !labtest::UnderWine();  // Wine claims to make links and makes none
  auto target = scratch / "elsewhere";
  if (links) {
    ASSERT_TRUE(files::CreateDir(target));
    ASSERT_TRUE(files::WriteFile(files::Join(target, "keep"), "1"));
    ASSERT_TRUE(files::RemoveDir(dir->Logs()));
    ASSERT_TRUE(files::CreateLink(target, dir->Logs()));
  }

  auto again = Prepare(root);
  ASSERT_TRUE(again) << again.error().Message();
  std::vector<std::string> prefixes;
  // Cutting at the first dot is enough here, since subfolder names have none: "logs.bad-..."
  // becomes "logs". State files have a dot of their own and need the longer cut used further down.
  for (const auto& name : again->Quarantined) prefixes.push_back(name.substr(0, name.find('.')));
  // The list isn't sorted, so the order is tested too: logs stands before run in kSubfolders.
  // That's also why back() below is run in both cases, while index 0 is logs only when links were
  // made.
  const std::vector<std::string> expected =
      links ? std::vector<std::string>{"logs", "run"} : std::vector<std::string>{"run"};
  EXPECT_EQ(prefixes, expected);
  EXPECT_EQ(*inspectDir(again->Logs()), DirState::kOurs);
  EXPECT_EQ(*inspectDir(again->Run()), DirState::kOurs);
  EXPECT_EQ(*files::ReadFile(files::Join(root, again->Quarantined.back()), 64), "not a folder");
  if (links) {
    // The target still holds just its own file, so nothing was created or moved through the link.
    EXPECT_EQ(namesIn(target), std::vector<std::string>{"keep"});
    // Lstat looks at the entry itself. Finding a link under the new name shows that the link was
    // renamed, not the folder it points to.
    auto aside = files::Lstat(files::Join(root, again->Quarantined[0]));
    ASSERT_TRUE(aside);
    EXPECT_TRUE(aside->isLink);
  }
}

// An administrator who opens the data folder in Explorer and accepts its offer adds their own account to the lists of
// the folder and the folder opened inside it. A folder that SYSTEM or Administrators own can only have been changed so
// by an administrator: its list is put right in place, and the login, settings and logs in it stay.
TEST(DataDir, AWidenedListOfAFolderOfOursIsPutRightInPlace) {
  Scratch scratch;
  auto dir = Prepare(scratch / "OrvantaVPN");
  ASSERT_TRUE(dir) << dir.error().Message();
  ASSERT_TRUE(files::WriteFile(dir->Token(), "token"));
  ASSERT_TRUE(files::WriteFile(dir->ServiceLog(), "log"));
  // The owner remains Administrators and only a third account is added, which is the case that
  // ownedByUs separates from a folder to be set aside.
  const std::string widened = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)";
  ASSERT_TRUE(files::SetSecurity(dir->Root, widened));
  ASSERT_TRUE(files::SetSecurity(dir->Logs(), widened));
  // The widened list alone makes the folder kForeign, whoever owns it. This also checks the
  // set-up: if the change had not taken effect, the rest of the test would prove nothing.
  ASSERT_EQ(*inspectDir(dir->Root), DirState::kForeign);

  auto again = Prepare(dir->Root);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Quarantined.empty());
  // Repaired holds base names, not paths, with the root before its subfolder because the root is
  // prepared first.
  EXPECT_EQ(again->Repaired, (std::vector<std::string>{"OrvantaVPN", "logs"}));
  EXPECT_EQ(files::ReadFile(again->Token(), 64).value_or(""), "token");
  EXPECT_EQ(files::ReadFile(again->ServiceLog(), 64).value_or(""), "log");
  // A root set aside and created anew would leave a second name here, and the token and log would
  // have gone with it.
  EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"OrvantaVPN"});
  for (const std::string& folder : {again->Root, again->Logs()}) {
    EXPECT_EQ(*inspectDir(folder), DirState::kOurs) << folder;
    // The folder itself is opened, without following a link, so the descriptor read from the
    // handle belongs to this very folder.
    auto f = files::File::Open(folder, {.access = files::Access::kAttributes,
                                        .disposition = files::Disposition::kOpenExisting,
                                        .share = files::kShareAll,
                                        .noFollow = true,
                                        .directory = true});
    ASSERT_TRUE(f);
    auto sd = files::SecurityOf(*f);
    ASSERT_TRUE(sd);
    // This is stricter than inspectDir, which also accepts entries that deny someone else: after
    // the repair no entry may name a SID that isn't ours.
    for (const files::Ace& ace : sd->dacl) EXPECT_TRUE(ourSID(ace.sid)) << folder << ": " << ace.sid;
  }
}

// A folder or link where a state file belongs is set aside, so that the file can be written and read again; a plain
// file stays, and a link's target is never touched.
TEST(DataDir, StateFilesThatAreNoFilesAreSetAside) {
  Scratch scratch;
  auto dir = Prepare(scratch / "OrvantaVPN");
  ASSERT_TRUE(dir) << dir.error().Message();
  // The paths differ in depth: the journal and the session mark lie in the root, while xray.json
  // lies in run. Each is among the places that Prepare clears.
  for (const auto& path : {dir->Journal(), dir->SessionMark(), dir->ServiceLog(), dir->XrayConfig()}) {
    ASSERT_TRUE(files::CreateDir(path)) << path;
  }
  // This path is checked by Prepare as well but holds a plain file, so it must keep its content
  // and stay out of Quarantined.
  ASSERT_TRUE(files::WriteFile(dir->XrayGamesConfig(), "{}"));
  const bool links = !labtest::UnderWine();  // Wine claims to make links and makes none
  auto outside = scratch / "outside.json";
  ASSERT_TRUE(files::WriteFile(outside, "чужое"));
  if (links) {
    // The hosts file isn't among the places that Prepare clears, so the link is still there
    // afterwards and the read at the end of the test meets it.
    ASSERT_TRUE(files::CreateLink(outside, dir->Hosts()));
  }

  auto again = Prepare(dir->Root);
  ASSERT_TRUE(again) << again.error().Message();
  std::vector<std::string> prefixes;
  // The cut is made at ".bad-" because these names contain a dot themselves:
  // "journal.json.bad-..." gives "journal.json", where cutting at the first dot would give
  // "journal".
  for (const auto& name : again->Quarantined) prefixes.push_back(name.substr(0, name.find(".bad-")));
  // Sorting leaves the order in which the files are handled out of the test.
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"journal.json", "service.log", "session-mark.json", "xray.json"}));
  for (const auto& path : {again->Journal(), again->SessionMark(), again->ServiceLog(), again->XrayConfig()}) {
    EXPECT_FALSE(files::Exists(path)) << path;
    EXPECT_TRUE(WriteFileAtomic(path, "{}", 0600)) << path;
  }
  EXPECT_EQ(*files::ReadFile(again->XrayGamesConfig(), 64), "{}");
  if (links) {
    // A state file read in place never leads out of the folder.
    auto read = files::ReadPlainFile(again->Hosts(), 64);
    ASSERT_FALSE(read);
    // The kind of the error matters: the link is refused as kInvalid, which callers can tell apart
    // from a file that is absent.
    EXPECT_TRUE(read.error().Is(base::errc::kInvalid)) << read.error().Message();
    EXPECT_EQ(*files::ReadFile(outside, 64), "чужое");
  }
}

TEST(DataDir, PrepareRefusesAnEmptyRoot) {
  auto dir = Prepare("");
  ASSERT_FALSE(dir);
  // The text is compared exactly, so rewording the message in Prepare means changing it here.
  EXPECT_EQ(dir.error().Message(), "не задан каталог данных");
}

TEST(DataDir, WriteFileAtomicReplacesOrLeavesNothing) {
  Scratch scratch;
  auto path = scratch / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  // The second write finds the file already there, so the final rename has to replace an existing
  // file.
  ASSERT_TRUE(WriteFileAtomic(path, "новое", 0600));
  EXPECT_EQ(*files::ReadFile(path, 64), "новое");
  EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"settings.json"});  // no temporary file stays

  // The parent folder is absent, so the write must fail, and the last check confirms that
  // WriteFileAtomic doesn't create it.
  auto missing = files::Join(scratch / "нет", "settings.json");
  auto failed = WriteFileAtomic(missing, "x", 0600);
  ASSERT_FALSE(failed);
  // Only the start of the message is compared, since the cause after the colon comes from the
  // system and differs between platforms.
  EXPECT_TRUE(failed.error().Message().starts_with("запись settings.json: ")) << failed.error().Message();
  EXPECT_FALSE(files::Exists(scratch / "нет"));
}

TEST(DataDir, GamesLiveOffIsARegularFileOnly) {
  Scratch scratch;
  // Built by hand without Prepare, because the flag's path needs nothing but Root.
  Dir dir{.Root = scratch.path(), .Quarantined = {}};
  EXPECT_FALSE(dir.GamesLiveOff());
  ASSERT_TRUE(files::CreateDir(dir.GamesLiveOffPath()));
  EXPECT_FALSE(dir.GamesLiveOff());
  ASSERT_TRUE(files::RemoveDir(dir.GamesLiveOffPath()));
  // The file is empty on purpose: its existence is the flag, and its content plays no part.
  ASSERT_TRUE(files::WriteFile(dir.GamesLiveOffPath(), ""));
  EXPECT_TRUE(dir.GamesLiveOff());
}

TEST(DataDir, RandHexAndDefaultRoot) {
  auto hex = randHex(6);
  EXPECT_EQ(hex.size(), 12u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Six bytes are 48 bits, so two equal draws are a chance of 1 in 2^48, and a failure here means
  // the output repeats.
  EXPECT_NE(randHex(6), hex);
  // Only the last part is compared, because the folder above it depends on the platform and the
  // machine.
  EXPECT_EQ(files::BaseName(defaultRoot()), "OrvantaVPN");
}

}  // namespace
}  // namespace datadir
