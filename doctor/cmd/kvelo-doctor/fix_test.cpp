// The console's repair flow, its journal list and undo, over a runner and a console of the test's own: the texts and
// exit codes the desktop program's users see.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/cmd/kvelo-doctor/run.hpp"
#include "doctor/cmd/kvelo-doctor/texts.hpp"
#include "doctor/repair/journal.hpp"
#include "doctor/update/host.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"

namespace doctor {
namespace {

// Runs mainWith on argument lists as a user would type them and checks the exit code, the texts
// and what reached the runner. FakeRunner takes the place of the real diagnosis, repair and undo:
// it returns the report a test has set, notes the requested actions and the undone ids, and
// replies through a replaceable function. Session ties it to a Console whose callbacks fill
// strings and draw answers from a queue, with a scratch folder for the journal. The last test
// needs neither of them and checks which runner doctorFor picks for a command line.
struct FakeRunner final : update::Runner {
  base::Result<ipc::Report> report;
  std::vector<std::vector<std::string>> fixes;
  std::vector<std::string> undone;
  // By default each requested action succeeds; tests replace this function to make the whole
  // repair or a single action fail.
  std::function<base::Result<std::vector<ipc::FixResult>>(const std::vector<std::string>&)> answer =
      [](const std::vector<std::string>& actions) -> base::Result<std::vector<ipc::FixResult>> {
    std::vector<ipc::FixResult> out;
    out.reserve(actions.size());
    for (const std::string& a : actions) out.push_back({.action = a, .ok = true, .message = "готово"});
    return out;
  };

  base::Result<std::vector<ipc::FixResult>> Fix(const base::Context&, const ipc::Report&,
                                                const std::vector<std::string>& actions, const std::string&) override {
    // Noted before the answer is made, so a repair that then fails still counts as attempted.
    fixes.push_back(actions);
    return answer(actions);
  }
  base::Result<ipc::Report> Run(const base::Context&, const update::Options&) override { return report; }
  base::Status Undo(const base::Context&, const std::string& fixId, const std::string&) override {
    undone.push_back(fixId);
    return base::Ok();
  }
};

ipc::Finding offer(std::string id, std::string severity, std::string_view action) {
  return {.id = std::move(id), .severity = std::move(severity), .title = "t", .fix = analyze::fixRef(action)};
}

// The console's callbacks capture this, so a Session has to stay where it was built: a copy's
// callbacks would still write into the first object's strings.
struct Session {
  labtest::Scratch dir;
  FakeRunner runner;
  std::vector<std::string> answers;
  std::string out, err;
  std::vector<std::string> elevatedWith;
  Console console;

  Session() {
    // The critical finding decides many exit codes below: a run that leaves proxy.dead unrepaired
    // ends with 1, even when the repair it was asked for succeeded.
    runner.report = ipc::Report{.id = "dr-1",
                                .findings = {offer("proxy.dead", "critical", "proxy.clear"),
                                             offer("wfp.foreign", "warn", "wfp.foreign.remove")}};
    console = Console{.out = [this](std::string_view t) { out += t; },
                      .err = [this](std::string_view t) { err += t; },
                      .ask = [this]() -> std::optional<std::string> {
                        // An empty queue is the end of the input, which differs from an empty
                        // string, the bare Enter.
                        if (answers.empty()) return std::nullopt;
                        std::string a = answers.front();
                        answers.erase(answers.begin());
                        return a;
                      },
                      .admin = true,
                      .backupDir = dir / "doctor"};
  }
  // out and err keep growing over the runs of one session, so a test that compares them whole
  // after several runs clears them first.
  int run(const std::vector<std::string>& args) { return mainWith(args, console, runner); }
};

TEST(Fix, RiskyRepairNeedsTheWordOrYes) {
  {
    Session s;  // no console to ask
    // The question is printed, but no answer can come, so the run ends with 2 as a usage error and
    // nothing is repaired.
    EXPECT_EQ(s.run({"--fix", "wfp.foreign.remove"}), 2);
    EXPECT_NE(s.out.find(texts::kConfirm), std::string::npos);
    EXPECT_EQ(s.err, std::string(texts::kNoConfirm) + "\n");
    EXPECT_TRUE(s.runner.fixes.empty());
  }
  {
    Session s;
    s.answers = {"нет"};
    EXPECT_EQ(s.run({"--fix", "wfp.foreign.remove"}), 1) << "the dead proxy is still critical";
    EXPECT_TRUE(s.runner.fixes.empty());
  }
  {
    Session s;
    // The answer is taken despite its spaces and capitals. It is the only one queued, so a single
    // confirmation has to cover the whole list of actions.
    s.answers = {"  ДА  "};
    EXPECT_EQ(s.run({"--fix", "proxy.clear,wfp.foreign.remove"}), 0) << s.out;
    ASSERT_EQ(s.runner.fixes.size(), 1u);
    EXPECT_EQ(s.runner.fixes[0], (std::vector<std::string>{"proxy.clear", "wfp.foreign.remove"}));
    // rfind with position 0 is a test for a prefix: the output has to begin with the heading
    // followed by the version's v.
    EXPECT_EQ(s.out.rfind(std::string(texts::kHeading) + "v", 0), 0u) << s.out;
    EXPECT_NE(s.out.find(texts::kIntro), std::string::npos);
  }
  {
    Session s;
    // Number 10 has to mean wfp.foreign.remove, and the next test expects 13 to be unknown, so
    // changes to the numbered list of actions show up in these two places.
    EXPECT_EQ(s.run({"--fix", "10", "--yes"}), 1) << "numbers name actions; the critical proxy finding remains";
    EXPECT_EQ(s.out.find(texts::kConfirm), std::string::npos);
    ASSERT_EQ(s.runner.fixes.size(), 1u);
    EXPECT_EQ(s.runner.fixes[0], std::vector<std::string>{"wfp.foreign.remove"});
  }
}

TEST(Fix, ExitCodesAndTheirTexts) {
  struct Row {
    std::vector<std::string> args;
    std::function<void(Session&)> setup;
    int code;
    std::string err;  // the start of standard error
  };
  // Built from the live list, so the expected message follows the order of Actions() and needs no
  // edit when an action is added.
  std::string names;
  for (const std::string& a : analyze::Actions()) names += (names.empty() ? "" : ", ") + a;
  // 2 is a command line that is not accepted, 4 is missing rights, 3 is a diagnosis or a repair
  // that broke down as a whole, and 1 is a run that finished with something still wrong.
  const Row rows[] = {
      {{"--fix", "format.c"}, nullptr, 2, std::string(texts::kUnknownAction) + names + "\n"},
      {{"--fix", "13"}, nullptr, 2, std::string(texts::kUnknownAction)},
      {{"--fix", "proxy.clear"}, [](Session& s) { s.console.admin = false; }, 4, std::string(texts::kNeedAdmin)},
      {{"--fix", "proxy.clear"},
       [](Session& s) { s.runner.report = base::Fail("сбой сбора"); },
       3,
       std::string(texts::kDiagnosisFailed) + "сбой сбора"},
      {{"--fix", "proxy.clear"},
       [](Session& s) { s.runner.answer = [](const auto&) { return base::Fail("ребёнок упал"); }; },
       3,
       std::string(texts::kRepairFailed) + "ребёнок упал"},
      {{"--fix", "proxy.clear"},
       [](Session& s) {
         // The call itself succeeds and only the action reports failure, so the code is 1 and not
         // the 3 of the row above.
         s.runner.answer = [](const auto& a) {
           return std::vector<ipc::FixResult>{{.action = a[0], .ok = false, .message = "нет доступа"}};
         };
       },
       1,
       ""},
      {{"--fix", "proxy.clear"}, nullptr, 0, ""},
      {{"--xray", "C:\\x.exe"}, nullptr, 2, "С правами администратора"},
  };
  for (const Row& r : rows) {
    Session s;
    if (r.setup) r.setup(s);
    EXPECT_EQ(s.run(r.args), r.code) << r.args[1] << "\n" << s.out << s.err;
    // Only the beginning is compared, so an empty expectation matches whatever was written: those
    // rows check the code alone.
    EXPECT_EQ(s.err.substr(0, r.err.size()), r.err) << r.args[1];
  }
}

// The result line names the repair as its finding offered it, which may say more than the table's title.
TEST(Fix, TheResultLineTakesTheOfferedTitle) {
  Session s;
  ipc::Finding manual = offer("dns.manual", "warn", "dns.adapter.dhcp");
  // Changed after fixRef has filled it in, so the finding's title and the table's differ and the
  // result line shows which one was used.
  manual.fix->title = "Убрать неработающий DNS из адаптера";
  s.runner.report = ipc::Report{.id = "dr-1", .findings = {manual}};
  EXPECT_EQ(s.run({"--fix", "dns.adapter.dhcp"}), 0) << s.out;
  EXPECT_NE(s.out.find("✓ Убрать неработающий DNS из адаптера: готово"), std::string::npos) << s.out;
}

TEST(Fix, SkipsWhatTheDiagnosisNoLongerFindsButRunsByRequest) {
  Session s;
  // The report offers neither action. hosts.restore is skipped with a note, time.sync runs because
  // it was asked for, and the untouched proxy finding makes the code 1.
  EXPECT_EQ(s.run({"--fix", "hosts.restore,time.sync"}), 1);
  EXPECT_NE(s.out.find("«" + analyze::FixTitle("hosts.restore") + "»: проверка этой проблемы больше не находит"),
            std::string::npos)
      << s.out;
  ASSERT_EQ(s.runner.fixes.size(), 1u);
  EXPECT_EQ(s.runner.fixes[0], std::vector<std::string>{"time.sync"});
}

// Without rights the program asks for them once; its elevated copy knows it was elevated and where the desktop is.
TEST(Fix, ElevatesItselfForARepair) {
  Session s;
  s.console.admin = false;
  s.console.desktopDir = "C:\\Users\\u\\Desktop";
  // Stands in for the consent prompt: it keeps the arguments meant for the copy and returns 1 as
  // that copy's exit code, which has to become this run's own.
  s.console.elevate = [&](const std::vector<std::string>& args) -> base::Result<int> {
    s.elevatedWith = args;
    return 1;
  };
  EXPECT_EQ(s.run({"--fix", "proxy.clear"}), 1);
  EXPECT_EQ(s.elevatedWith,
            (std::vector<std::string>{"--fix", "proxy.clear", "--elevated", "--desktop", "C:\\Users\\u\\Desktop"}));
  // The process without rights leaves the repair to its copy; doing it here as well would apply it
  // twice.
  EXPECT_TRUE(s.runner.fixes.empty());

  // The copy keeps the user's choices: no newer build, and the report where the user asked for it.
  EXPECT_EQ(s.run({"--fix", "proxy.clear", "--no-update", "--out", "report.json"}), 1);
  // The relative report path is made absolute before it is passed on, so the copy does not depend
  // on the folder it starts in. The options come in a fixed order, not as typed: --out goes ahead
  // of --no-update.
  EXPECT_EQ(s.elevatedWith,
            (std::vector<std::string>{"--fix", "proxy.clear", "--out", *files::Absolute("report.json"), "--no-update",
                                      "--elevated", "--desktop", "C:\\Users\\u\\Desktop"}));
  // The journal of this session is empty, yet the copy is started: rights are asked for before the
  // number is looked up.
  EXPECT_EQ(s.run({"--undo", "1", "--no-update"}), 1);
  EXPECT_EQ(s.elevatedWith, (std::vector<std::string>{"--undo", "1", "--no-update", "--elevated", "--desktop",
                                                      "C:\\Users\\u\\Desktop"}));

  Session declined;
  declined.console.admin = false;
  declined.console.elevate = [](const auto&) -> base::Result<int> { return base::Fail("no", base::errc::kCanceled); };
  // Declining the prompt and forbidding it with --no-elevate end alike, with the code for missing
  // rights.
  EXPECT_EQ(declined.run({"--fix", "proxy.clear"}), 4);
  EXPECT_EQ(declined.run({"--fix", "proxy.clear", "--no-elevate"}), 4);
}

TEST(Fix, AConsoleOfItsOwnWaitsForEnter) {
  Session s;
  s.console.ownsConsole = true;
  // One empty line is the Enter that lets the window close; the prompt has to be the last text
  // printed, and the wait must not alter the exit code.
  s.answers = {""};
  EXPECT_EQ(s.run({"--fix", "proxy.clear"}), 0);
  EXPECT_TRUE(s.out.ends_with("\n\n" + std::string(texts::kPressEnter) + "\n")) << s.out;
  EXPECT_TRUE(s.answers.empty()) << "it waited for the line";
}

TEST(Journal, ListAndUndoByNumber) {
  Session s;
  // Written newest first on purpose of the check below: the list has to put the entry of second 10
  // before that of second 20, whatever the order of writing or of the names.
  for (auto [id, at] :
       {std::pair{"hosts.restore-20260101T120000-ab12", 20}, {"proxy.clear-20260101T110000-cd34", 10}}) {
    // The action is the id up to its first hyphen, so hosts.restore-20260101T120000-ab12 gives
    // hosts.restore.
    repair::Entry e{.fixId = id, .action = std::string(id).substr(0, std::string(id).find('-')), .createdAt = at};
    e.title = analyze::FixTitle(e.action);
    ASSERT_TRUE(repair::writeEntry(s.console.backupDir, e));
  }
  // A fixed offset of 180 minutes keeps the listing independent of the machine's zone: 20 s after
  // the epoch reads 01.01.1970 03:00.
  s.console.localOffset = [](auto) { return std::chrono::minutes(180); };
  EXPECT_EQ(s.run({"--list"}), 0);
  EXPECT_NE(s.out.find(" — 01.01.1970 03:00 (hosts.restore-20260101T120000-ab12)"), std::string::npos)
      << "the user's own time: " << s.out;
  size_t first = s.out.find("1. " + analyze::FixTitle("proxy.clear"));
  size_t second = s.out.find("2. " + analyze::FixTitle("hosts.restore"));
  EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << s.out;

  // The number is the one --list printed, and the runner must receive the full id of that entry.
  EXPECT_EQ(s.run({"--undo", "2"}), 0);
  EXPECT_EQ(s.runner.undone, std::vector<std::string>{"hosts.restore-20260101T120000-ab12"});
  EXPECT_EQ(s.run({"--undo"}), 2) << "the number is required";
  // Only one whole number in range is taken: a list, a range, a sign or a long number undoes nothing at all.
  for (std::string typed : {"1,2", "2-1", "-1", "+1", "1 ", "0", "12345671", "x"}) {
    // Without this the message of the run before would still be in err and the exact comparison
    // would fail.
    s.err.clear();
    EXPECT_EQ(s.run({"--undo", typed}), 2) << typed;
    EXPECT_EQ(s.err, std::string(texts::kUndoWhat) + "\n") << typed;
  }
  s.err.clear();
  // A well-formed number past the end gets its own message with the valid range, unlike the
  // malformed ones above.
  EXPECT_EQ(s.run({"--undo", "3"}), 2);
  EXPECT_EQ(s.err, "Починки с номером 3 нет: номера от 1 до 2. Список: kvelo-doctor --list.\n");
  // Still the single undo from --undo 2: none of the refused numbers reached the runner.
  EXPECT_EQ(s.runner.undone.size(), 1u);
}

// The console has no button: the findings' texts name the command under them, while the report keeps its own words.
TEST(Console, FindingsSpeakOfTheCommandAndAMissingFolderIsNamed) {
  Session s;
  // The details cover two wordings to be replaced, «кнопкой» within a sentence and «Кнопка» at its
  // start. The info finding has the same word but no fix, so no command stands under it to point
  // at.
  ipc::Finding dead = offer("proxy.dead", "critical", "proxy.clear");
  dead.detail = "В Windows у вашей учётной записи включён прокси 10.8.0.1:3128. Снимите его кнопкой.";
  ipc::Finding time = offer("time.nosync", "warn", "time.sync");
  time.detail = "Кнопка включит её и поставит точное время.";
  ipc::Finding info{.id = "dns.fakeip", .severity = "info", .title = "t", .detail = "Нажмите кнопкой, если хотите."};
  s.runner.report =
      ipc::Report{.id = "dr-1", .findings = {dead, time, info}, .summary = "Остался прокси — снимите его кнопкой."};
  // The folder is left uncreated, and the message has to name that folder, not the file. It is
  // expected in the ordinary output, along with the findings.
  std::string missing = files::Join(s.dir / "нет-такой", "report.json");
  EXPECT_EQ(s.run({"--out", missing}), 1);
  EXPECT_NE(s.out.find("Остался прокси — снимите его командой ниже."), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Снимите его командой ниже.\n  Починка: "), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Команда ниже включит её"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Нажмите кнопкой, если хотите."), std::string::npos)
      << "a finding with no repair keeps its text";
  EXPECT_NE(s.out.find("Отчёт не сохранился: папки " + files::DirName(missing) + " нет."), std::string::npos) << s.out;

  // A fresh session, so that its output holds only the JSON run and not the reworded text from
  // above.
  Session json;
  json.runner.report = s.runner.report;
  EXPECT_EQ(json.run({"--json"}), 1);
  EXPECT_NE(json.out.find("снимите его кнопкой"), std::string::npos) << "the report itself is unchanged";
}

}  // namespace
}  // namespace doctor

namespace doctor {
namespace {

// The doctor host is chosen only where it may run a downloaded build: with rights, and with nothing given on the
// command line that such a build must not be handed.
TEST(Runner, HostOnlyWithRightsAndNothingOfTheCaller) {
  struct Case {
    std::vector<std::string> args;
    bool admin;
    bool host;
  };
  // Rights alone are not enough: a caller's xray path, profiles on standard input or --no-update
  // each keep the work in this process, while --deep does not matter.
  const Case cases[] = {
      {{}, true, true},
      {{"--deep"}, true, true},
      {{}, false, false},
      {{"--no-update"}, true, false},
      {{"--profiles-stdin"}, true, false},
      {{"--xray", "C:\\core\\xray.exe"}, true, false},
  };
  for (const Case& c : cases) {
    auto line = parseArgs(c.args);
    ASSERT_TRUE(line);
    auto runner = doctorFor(*line, c.admin);
    ASSERT_TRUE(runner);
    // Both casts are checked, so a runner of some third type would fail too, not pass as merely
    // not being the host.
    EXPECT_EQ(dynamic_cast<update::Host*>(runner.get()) != nullptr, c.host) << c.args.size() << c.admin;
    EXPECT_EQ(dynamic_cast<InProcess*>(runner.get()) != nullptr, !c.host);
  }
}

}  // namespace
}  // namespace doctor
