// The change journal: its file form, recovery from damage, newer versions, busy renames and the rollback at start.
#include "core/state/journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/text/time.hpp"
#include "core/state/rollback.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"

namespace state {
namespace {

class Scratch : public labtest::Scratch {
 public:
  Scratch() : labtest::Scratch("orv-journal-") {}

  // Names of the copies of damaged journals, sorted.
  std::vector<std::string> copies() const {
    std::vector<std::string> out;
    auto entries = files::List(path());
    EXPECT_TRUE(entries);
    if (entries)
      for (const auto& e : *entries)
        if (e.name.starts_with("journal.json.corrupt-")) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

WallTime at(std::string_view rfc3339) { return *text::ParseRfc3339(rfc3339); }

Change xray(std::string id, std::string key = "C:\\Orvanta\\xray.exe") {
  return {std::move(id), std::string(kXrayProcess), std::move(key), {}, at("2026-12-14T08:55:12.5Z")};
}

std::vector<std::string> idsOf(const std::vector<Change>& changes) {
  std::vector<std::string> ids;
  ids.reserve(changes.size());
  for (const auto& c : changes) ids.push_back(c.id);
  return ids;
}

TEST(Journal, RecordDoneAndTheFileForm) {
  Scratch dir;
  Journal j{dir / "journal.json", nullptr};
  auto empty = j.Pending();
  EXPECT_TRUE(empty.status);
  EXPECT_TRUE(empty.changes.empty());
  EXPECT_TRUE(j.Done("xray-000000000000"));
  EXPECT_FALSE(files::Exists(j.Path));

  ASSERT_TRUE(j.Record(xray("xray-a")));
  ASSERT_TRUE(j.Record(xray("xray-a")));  // the same id again changes nothing
  EXPECT_EQ(*files::ReadFile(j.Path, 4096),
            "{\"version\":1,\"changes\":[{\"id\":\"xray-a\",\"kind\":\"xray.process\","
            "\"key\":\"C:\\\\Orvanta\\\\xray.exe\",\"at\":\"2026-12-14T08:55:12.5Z\"}]}\n");

  auto before = xray("xray-b");
  before.before = *json::Raw::From(R"({"pid":7})");
  before.at = {};
  auto start = std::chrono::system_clock::now();
  ASSERT_TRUE(j.Record(before));
  auto pending = j.Pending();
  ASSERT_TRUE(pending.status);
  ASSERT_EQ(idsOf(pending.changes), (std::vector<std::string>{"xray-a", "xray-b"}));
  EXPECT_EQ(pending.changes[1].before.text(), R"({"pid":7})");
  EXPECT_GE(pending.changes[1].at, start - std::chrono::seconds(1));

  ASSERT_TRUE(j.Done("xray-a"));
  EXPECT_EQ(idsOf(j.Pending().changes), std::vector<std::string>{"xray-b"});

  EXPECT_EQ(j.Record({"", "k", "", {}, {}}).error().Message(), "state: у изменения нет ID или Kind");
  EXPECT_EQ(Journal{}.Pending().status.error().Message(), "state: не задан путь журнала");
  EXPECT_TRUE(NewChangeID().starts_with("xray-"));
  EXPECT_EQ(NewChangeID().size(), 17u);
}

TEST(Journal, NewerVersionIsNeverTouched) {
  Scratch dir;
  Journal j{dir / "journal.json", nullptr};
  const std::string newer = R"({"version":2,"changes":[]})";
  for (const auto& content : {newer, std::string(R"({"version":2,"changes":[{"id":"x"}]})")}) {
    ASSERT_TRUE(files::WriteFile(j.Path, content));
    const std::string message = "state: журнал версии 2 новее программы (1)";
    EXPECT_EQ(j.Pending().status.error().Message(), message);
    EXPECT_EQ(j.Record(xray("xray-a")).error().Message(), message);
    EXPECT_EQ(j.Done("xray-a").error().Message(), message);
    EXPECT_EQ(*files::ReadFile(j.Path, 4096), content);
    EXPECT_TRUE(dir.copies().empty());
  }
}

TEST(Journal, DamageIsSetAsideAndSalvaged) {
  const std::string first = R"({"id":"xray-1","kind":"xray.process","key":"k","at":"2026-12-14T08:55:12Z"})";
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"cut inside the second entry", R"({"version":1,"changes":[)" + first + R"(,{"id":"xray-2","ki)", {"xray-1"}},
      {"two entries with one id", R"({"version":1,"changes":[)" + first + "," + first + "]}", {"xray-1"}},
      {"no version", R"({"changes":[)" + first + "]}", {"xray-1"}},
      {"a bad entry among good ones",
       R"({"version":1,"note":{"a":[1,"]"]},"changes":[)" + first + R"(,{"kind":"x"},5,{"id":"xray-3","kind":"k",
       "before":null,"at":"later"}]})",
       {"xray-1", "xray-3"}},
      {"not an object", "[1,2]", {}},
  };
  for (const auto& c : cases) {
    Scratch dir;
    std::vector<std::string> reports;
    Journal j{dir / "journal.json", [&](const base::Error& e) { reports.push_back(e.Message()); }};
    ASSERT_TRUE(files::WriteFile(j.Path, c.content));
    auto pending = j.Pending();
    ASSERT_TRUE(pending.status) << c.what << ": " << pending.status.error().Message();
    EXPECT_EQ(idsOf(pending.changes), c.kept) << c.what;
    auto copies = dir.copies();
    ASSERT_EQ(copies.size(), 1u) << c.what;
    EXPECT_EQ(*files::ReadFile(dir / copies[0], 1 << 20), c.content) << c.what;
    ASSERT_EQ(reports.size(), 1u) << c.what;
    EXPECT_EQ(reports[0], "state: журнал изменений повреждён: копия — " + copies[0] +
                              ", спасено записей: " + std::to_string(c.kept.size()));
    // What was saved reads back strictly: no second copy appears.
    EXPECT_EQ(idsOf(j.Pending().changes), c.kept) << c.what;
    EXPECT_EQ(dir.copies().size(), 1u) << c.what;
    EXPECT_EQ(files::Exists(j.Path), !c.kept.empty()) << c.what;
  }
}

TEST(Journal, OversizedAndRepeatedDamage) {
  Scratch dir;
  Journal j{dir / "journal.json", nullptr};
  ASSERT_TRUE(files::WriteFile(j.Path, std::string(kMaxJournalBytes + 1, ' ')));
  auto pending = j.Pending();
  EXPECT_TRUE(pending.status);
  EXPECT_TRUE(pending.changes.empty());
  EXPECT_FALSE(files::Exists(j.Path));

  ASSERT_TRUE(files::WriteFile(j.Path, "{"));
  EXPECT_TRUE(j.Pending().status);
  auto copies = dir.copies();
  ASSERT_EQ(copies.size(), 2u);
  // Within one second the second copy takes the suffix -2; across a second boundary both names are plain.
  auto stamp = [](const std::string& name) { return name.substr(0, std::string("journal.json.corrupt-").size() + 16); };
  if (stamp(copies[0]) == stamp(copies[1])) {
    EXPECT_EQ(copies[1], copies[0] + "-2");
  }
}

TEST(Journal, SaveWaitsForAReaderThatBlocksTheRename) {
  Scratch dir;
  Journal j{dir / "journal.json", nullptr};
  ASSERT_TRUE(j.Record(xray("xray-a")));
  auto held = files::File::Open(j.Path, {.access = files::Access::kRead, .share = files::kShareRead});
  ASSERT_TRUE(held) << held.error().Message();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)held->Close();
  });
  auto recorded = j.Record(xray("xray-b"));
  release.join();
  ASSERT_TRUE(recorded) << recorded.error().Message();
  EXPECT_EQ(idsOf(j.Pending().changes), (std::vector<std::string>{"xray-a", "xray-b"}));
}

TEST(Journal, RollbackUndoesWhatItCanAndKeepsTheRest) {
  Scratch dir;
  Journal j{dir / "journal.json", nullptr};
  for (const auto& c : {xray("xray-ok"), xray("xray-other", "C:\\Windows\\notepad.exe"), xray("xray-default", ""),
                        Change{"net-1", "route.add", "0.0.0.0/0", {}, {}}})
    ASSERT_TRUE(j.Record(c));

  std::vector<std::string> killed;
  Undos undos{{std::string(kXrayProcess), XrayUndo("D:\\core\\XRAY.EXE", [&](const std::string& path) {
                 killed.push_back(path);
                 return std::pair<size_t, Status>(1, base::Ok());
               })}};
  RollbackPending(j, undos);
  EXPECT_EQ(killed, (std::vector<std::string>{"C:\\Orvanta\\xray.exe", "D:\\core\\XRAY.EXE"}));
  EXPECT_EQ(idsOf(j.Pending().changes), (std::vector<std::string>{"xray-other", "net-1"}));

  auto undo = XrayUndo("xray", nullptr);  // without a killer there is nothing to end
  EXPECT_TRUE(undo(base::Context::Background(), {}, "C:\\Windows\\notepad.exe"));
  undo = XrayUndo("", [](const std::string&) { return std::pair<size_t, Status>(0, base::Ok()); });
  EXPECT_EQ(undo(base::Context::Background(), {}, "/opt/x/notepad").error().Message(), "в журнале не путь к xray");
}

}  // namespace
}  // namespace state
