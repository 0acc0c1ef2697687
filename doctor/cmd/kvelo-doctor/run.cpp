// The run (collect, analyse, report, mask, stamp) and the console around it: options, elevation, the plain run with
// its progress, text report and report file, the repair flow, and the journal's list and undo.
#include "doctor/cmd/kvelo-doctor/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/json/record.hpp"
#include "base/text/strings.hpp"
#include "base/text/time.hpp"
#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/cmd/kvelo-doctor/texts.hpp"
#include "doctor/collect/collect.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/longcheck/longcheck.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/probe/deep.hpp"
#include "doctor/probe/plan.hpp"
#include "doctor/repair/journal.hpp"
#include "doctor/repair/repair.hpp"
#include "doctor/svcproto/svcproto.hpp"
#include "doctor/update/host.hpp"
#include "net/dns/client.hpp"
#include "os/files/files.hpp"

namespace doctor {

// The whole diagnosis as one chain: collect a snapshot, analyse it, build the report, mask it,
// stamp it. The options come by value because the run fills in the endpoints itself and then hands
// the whole set over to the long test or to the collector.
base::Result<ipc::Report> Run(const base::Context& ctx, update::Options options) {
  auto systemLookup = [](const base::Context& c, std::string_view host) { return dns::SystemLookup(c, host); };
  // The long test answers a cancelled context itself, with its cancelled report.
  if (options.Long) {
    return longcheck::runLongCheck(ctx, probe::newNetEnv(systemLookup), std::move(options), longcheck::defaultTuning());
  }
  // The one place where a normal run turns an ended context into a failure. If the context ends
  // later, the run still carries whatever snapshot it got through to a report.
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  collect::Progress progress(options.Progress);
  // Must come before the options are moved into collect below: the endpoints are worked out from
  // them, and after the move they hold nothing to rely on.
  options.Endpoints = probe::endpointsWithProfiles(options);
  auto snapshot = collect::collect(ctx, progress, std::move(options), probe::networkHalf(systemLookup));
  analyze::analysis a = analyze::analyze(*snapshot);
  // One moment serves both the report's id and its time, so the two cannot disagree. The cast
  // drops the fraction: 10.9 s after the epoch becomes 10.
  auto taken = snapshot->TakenAt;
  ipc::Report report = a.report(collect::newReportID(taken),
                                std::chrono::duration_cast<std::chrono::seconds>(taken.time_since_epoch()).count());
  // Masks the report once its text is complete, with the private values this very snapshot
  // gathered. Text added to the report from the machine below this line would leave unmasked, so
  // anything new of that kind belongs above it.
  mask::maskReport(report, mask::newMasker(snapshot->privateValues()));
  report.doctor = ipc::DoctorInfo{.build = 1, .proto = 1, .source = "builtin"};
  // Told last, when the report is ready to hand back. The long test returned further up and does
  // not come this way.
  progress.step(collect::kStepDone);
  return report;
}

// Builds a fresh repair environment over the given folder for each call. Undo must be given the
// same folder, since the entry to take back is looked for there. The report is only lent for the
// length of the call.
base::Result<std::vector<ipc::FixResult>> InProcess::Fix(const base::Context& ctx, const ipc::Report& report,
                                                         const std::vector<std::string>& actions,
                                                         const std::string& backupDir) {
  return repair::Fix(ctx, repair::Env::System(backupDir), &report, actions);
}

// The doctor:: in front is needed: inside this class a bare Run names this method, not the free
// function. The free one takes its options by value, so the caller's stay as they were.
base::Result<ipc::Report> InProcess::Run(const base::Context& ctx, const update::Options& options) {
  return doctor::Run(ctx, options);
}

// Takes the fix id of a journal entry, not the number the user types; Program::undo turns the one
// into the other beforehand.
base::Status InProcess::Undo(const base::Context& ctx, const std::string& fixId, const std::string& backupDir) {
  return repair::Undo(ctx, repair::Env::System(backupDir), fixId);
}

// The own runner is made first because it serves both ways: it is either the answer itself or the
// builtin that the host gets to fall back on. Each condition alone is enough to keep the host out.
std::shared_ptr<update::Runner> doctorFor(const CommandLine& c, bool admin) {
  auto own = std::make_shared<InProcess>();
  if (!admin || c.noUpdate || c.profilesStdin || !c.xray.empty()) return own;
  const product::Product& p = product::Get();
  return update::Host::New({.dir = collect::DefaultBackupDir(),
                            .builtin = own,
                            .keys = p.updateKeys,
                            .mirrors = p.mirrors.doctor,
                            .version = p.version});
}

// Walks the words once: plain switches are looked up first, then the options that take a value. A
// repeated value option keeps the last value given, except --fix, which gathers them. Whether the
// options fit together is not judged here but in Program::run.
base::Result<CommandLine> parseArgs(const std::vector<std::string>& args) {
  CommandLine c;
  auto bad = [](const std::string& a) {
    return base::Fail("Не понял параметр " + a + ". Список параметров: kvelo-doctor --help", base::errc::kInvalid);
  };
  // Pairs each spelling with the field it sets, so a new switch needs a line here and a field,
  // with no change to the loop. Two spellings may share a field, as --help and -h do.
  const std::pair<std::string_view, bool CommandLine::*> flags[] = {
      {"--json", &CommandLine::json},
      {"--deep", &CommandLine::deep},
      {"--long", &CommandLine::longTest},
      {"--help", &CommandLine::help},
      {"-h", &CommandLine::help},
      {"--list", &CommandLine::list},
      {"--yes", &CommandLine::yes},
      {"--no-elevate", &CommandLine::noElevate},
      {"--no-update", &CommandLine::noUpdate},
      {"--verbose", &CommandLine::verbose},
      {"--profiles-stdin", &CommandLine::profilesStdin},
      {"--elevated", &CommandLine::elevated},
  };
  const std::pair<std::string_view, std::string CommandLine::*> values[] = {
      {"--out", &CommandLine::out},
      {"--xray", &CommandLine::xray},
      {"--xray-assets", &CommandLine::xrayAssets},
      {"--desktop", &CommandLine::desktop},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto flag = std::find_if(std::begin(flags), std::end(flags), [&](const auto& f) { return f.first == a; });
    if (flag != std::end(flags)) {
      c.*(flag->second) = true;
      continue;
    }
    if (a == "any-os") continue;  // accepted for older callers; it changes nothing
    bool takesValue = a == "--fix" || a == "--undo" ||
                      std::any_of(std::begin(values), std::end(values), [&](const auto& v) { return v.first == a; });
    if (!takesValue) return bad(a);
    // A next word that starts with two dashes is taken for another option, so "--out --json" is
    // refused at --out instead of saving to a file called --json. A single dash passes: "--undo
    // -1" gets through here and is turned down by undoNumber.
    if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) return bad(a);
    // Steps over the value as well, so that the loop does not read it as an option of its own.
    const std::string& value = args[++i];
    if (a == "--fix") {
      // "--fix 1 --fix 3" ends as "1,3", the same as if it had been written in one piece;
      // actionsOf splits it again.
      c.fix = c.fix ? *c.fix + "," + value : value;
    } else if (a == "--undo") {
      c.undo = value;
    } else {
      for (const auto& [name, member] : values)
        if (name == a) c.*member = value;
    }
  }
  return c;
}

namespace {

// Leaves out --elevated and --desktop, which the program passes to its own elevated copy.
constexpr std::string_view kUsage =
    "kvelo-doctor [параметры]\n"
    "  --json               отчёт в JSON\n"
    "  --deep               подробная проверка\n"
    "  --long               длинная проверка сети\n"
    "  --verbose            показать все проверки, а не только найденное\n"
    "  --out ФАЙЛ           куда сохранить отчёт (обычно — на рабочий стол)\n"
    "  --fix ДЕЙСТВИЯ       починить: имена или номера действий через запятую\n"
    "  --yes                не спрашивать подтверждения рискованной починки\n"
    "  --list               починки, которые можно отменить\n"
    "  --undo НОМЕР         отменить починку по её номеру из --list\n"
    "  --no-elevate         не просить права администратора\n"
    "  --no-update          не проверять, есть ли новая сборка проверки\n"
    "  --profiles-stdin     профили серверов в JSON на стандартном входе\n"
    "  --xray ПУТЬ          ядро для проверки серверов\n"
    "  --xray-assets ПАПКА  папка данных ядра\n";

// 1:05, or 1:02:05 past an hour.
std::string clockText(int64_t seconds) {
  // A negative time is shown as 0:00. For 3725 seconds the parts come out as 3725 / 3600 = 1, 125
  // / 60 = 2 and 125 % 60 = 5, so 1:02:05.
  int64_t s = std::max<int64_t>(0, seconds);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// "[11/19] Долгая загрузка через каждый сервер — прошло 1:05, осталось примерно 9 мин"; a line from before the test
// began (a newer build looked for) has neither count nor time gone.
std::string longStepLine(const svcproto::LongStep& step) {
  std::string line = step.current + " — ";
  if (step.total > 0) {
    line = fmt::format("[{}/{}] ", step.done, step.total) + line + "прошло " + clockText(step.elapsedSec) + ", ";
  }
  // Rounds to the nearest minute: 89 seconds give (89 + 30) / 60 = 1 and 90 give 2. Less than 60,
  // a negative value included, takes the wording without a number.
  line +=
      step.leftSec < 60 ? "осталось меньше минуты" : fmt::format("осталось примерно {} мин", (step.leftSec + 30) / 60);
  return line;
}

// A severity not known here is shown as a plain note, so a new level still gets a mark.
std::string severityMark(std::string_view severity) {
  if (severity == "critical") return "[!!]";
  if (severity == "warn") return "[!]";
  return "[i]";
}

// The findings speak of the window's button; in the console the repair is the command under each finding.
std::string consoleWording(std::string text) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"кнопкой", "командой ниже"},
      {"Кнопка включит", "Команда ниже включит"},
  };
  for (const auto& [from, to] : kWords) {
    // Goes on searching behind the words just put in, so a replacement is never searched again and
    // the loop ends even if it should contain the words it stands for.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// The wording is changed only where a command really follows: in the summary when at least one
// finding has a repair, in a detail when that finding has its own. Other texts stay as the
// analysis wrote them.
std::string textReport(const ipc::Report& r, bool verbose) {
  bool repairs = std::any_of(r.findings.begin(), r.findings.end(), [](const ipc::Finding& f) { return f.fix; });
  std::string out = "\n" + (repairs ? consoleWording(r.summary) : r.summary) + "\n";
  for (const ipc::Finding& f : r.findings) {
    out += "\n" + severityMark(f.severity) + " " + f.title + "\n";
    if (!f.detail.empty()) out += "  " + (f.fix ? consoleWording(f.detail) : f.detail) + "\n";
    if (f.fix) out += "  Починка: " + f.fix->title + " (kvelo-doctor --fix " + f.fix->action + ")\n";
  }
  if (!verbose) return out;
  if (!r.checks.empty()) out += "\n";
  for (const ipc::Check& c : r.checks) {
    // A check has three outcomes: an empty ok means there is no verdict and gets the dash, so it
    // must be tested before the value is read.
    std::string mark = !c.ok ? "—" : *c.ok ? "✓" : "✗";
    out += mark + " " + c.title + (c.detail.empty() ? "" : ": " + c.detail) + "\n";
  }
  return out;
}

// Judges by the report made before the repairs; nothing is measured again. A critical finding
// counts as gone only when its own action is in the set, and one without a repair always remains.
// Warnings do not count.
bool criticalLeft(const ipc::Report& r, const std::set<std::string>& repaired) {
  for (const ipc::Finding& f : r.findings)
    if (f.severity == "critical" && !(f.fix && repaired.contains(f.fix->action))) return true;
  return false;
}

// The twelve action ids for names or their numbers in the console's list; nothing when one is unknown.
std::optional<std::vector<std::string>> actionsOf(std::string_view list) {
  const std::vector<std::string>& all = analyze::Actions();
  std::vector<std::string> out;
  for (std::string_view piece : text::Split(list, ",")) {
    std::string name = text::ToLower(text::TrimSpace(piece));
    // Empty pieces are passed over, so "1,,3" and a trailing comma do no harm.
    if (name.empty()) continue;
    auto known = std::find(all.begin(), all.end(), name);
    if (known == all.end()) {
      int n = 0;
      // Reads the piece as a decimal number, and a character that is no digit spoils it with -1,
      // which the range check below refuses. "12" goes 0, 1, 12 and would pick the entry at index
      // 11.
      for (char c : name) n = std::isdigit(static_cast<unsigned char>(c)) && n < 100 ? n * 10 + (c - '0') : -1;
      if (n < 1 || n > static_cast<int>(all.size())) return std::nullopt;
      known = all.begin() + (n - 1);
    }
    // Compares the resolved action, so a name and its number given together ask for one repair, at
    // the place of the first.
    if (std::find(out.begin(), out.end(), *known) == out.end()) out.push_back(*known);
  }
  // A list of nothing but commas and blanks is treated like an unknown action, so fix() never goes
  // on with no action to do.
  if (out.empty()) return std::nullopt;
  return out;
}

// The number --undo takes: a whole number written in digits alone, from 1 on. "1,2", "2-1" or "-1" is no number.
std::optional<size_t> undoNumber(std::string_view text) {
  // Also keeps the sum below small: six digits reach 999999 at most, so it cannot overflow.
  constexpr size_t kLongest = 6;  // far more entries than a journal holds
  if (text.empty() || text.size() > kLongest) return std::nullopt;
  size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  // Callers take 1 off to get an index, which for 0 would wrap round to a huge one. Leading zeros
  // are fine: "007" is 7.
  if (n == 0) return std::nullopt;
  return n;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// One job of the console, from the parsed command line to its exit code. It only refers to the
// command line, the console and the runner, so all three must outlive it. Jobs that need
// administrator rights first try elevated(), and if the copy ran, its exit code becomes theirs.
class Program {
 public:
  Program(const CommandLine& cl, Console& con, update::Runner& runner) : cl_(cl), con_(con), runner_(runner) {}

  int run() {
    if (cl_.help) {
      con_.out(kUsage);
      return 0;
    }
    if (con_.admin && (!cl_.xray.empty() || !cl_.xrayAssets.empty() || cl_.profilesStdin)) {
      con_.err(
          "С правами администратора не принимаю --xray, --xray-assets и --profiles-stdin: так чужая программа "
          "запустилась бы с правами администратора.\n");
      return 2;
    }
    // The first job asked for wins and the others are dropped: "--list --fix 3" repairs and does
    // not list.
    if (cl_.fix) return fix();
    if (cl_.undo) return undo();
    if (cl_.list) return list();
    return plain();
  }

 private:
  const CommandLine& cl_;
  Console& con_;
  update::Runner& runner_;

  std::string backupDir() const { return con_.backupDir; }

  // Without administrator rights the program asks for them once and lets its elevated copy do the work; that copy
  // saves the report on this user's desktop. Nothing when the rights could not be had.
  std::optional<int> elevated(const std::vector<std::string>& args) {
    // The --elevated mark stops a loop: a copy that started but still lacks the rights does not
    // ask for them again. Callers take an empty result as their cue to say that rights are needed.
    if (con_.admin || cl_.noElevate || cl_.elevated || !con_.elevate) return std::nullopt;
    std::vector<std::string> again = args;
    // A build the user declined must not be fetched and run with the rights the user just gave.
    if (cl_.noUpdate) again.push_back("--no-update");
    again.push_back("--elevated");
    if (cl_.desktop.empty() && !con_.desktopDir.empty()) {
      again.push_back("--desktop");
      again.push_back(con_.desktopDir);
    }
    auto code = con_.elevate(again);
    // The reason for the failure is dropped here; the caller shows its own message about the
    // missing rights.
    if (!code) return std::nullopt;
    return *code;
  }

  base::Result<ipc::Report> diagnose() {
    update::Options options;
    options.Deep = cl_.deep;
    options.Long = cl_.longTest;
    options.XrayPath = cl_.xray;
    options.XrayAssets = cl_.xrayAssets;
    if (cl_.profilesStdin) {
      auto profiles = json::Decode<std::vector<collect::ProfileConfig>>(con_.stdinText ? con_.stdinText() : "");
      if (!profiles) return base::Fail("профили на входе не разобраны: " + profiles.error().Message());
      options.Profiles = std::move(*profiles);
    }
    // With --json the standard output must hold the report alone for whoever reads it, so progress
    // goes to the error stream.
    auto& out = cl_.json ? con_.err : con_.out;
    if (cl_.longTest) {
      // The long test reports every step through LongStep, with its times; the plain steps would repeat them.
      auto shown = std::make_shared<std::pair<std::mutex, std::string>>();
      // The last step shown sits behind a shared pointer because a std::function must be copyable
      // and a mutex is not; copies of the callback thus share one memory and one lock. The lock
      // covers the printing too, so lines from several threads do not mix.
      options.LongStep = [&out, shown](const svcproto::LongStep& step) {
        std::lock_guard lock(shown->first);
        if (step.current == shown->second) return;  // the end of a section that was shown as it began
        shown->second = step.current;
        out(longStepLine(step) + "\n");
      };
    } else {
      options.Progress = [&out](const std::string& step, int done, int total) {
        out("[" + std::to_string(done) + "/" + std::to_string(total) + "] " + step + "\n");
      };
    }
    // What the runner does before the diagnosis itself: a newer build fetched, or the run begun again.
    if (!cl_.json) options.Current = [&out](const std::string& text) { out(text + "\n"); };
    return runner_.Run(base::Context::Background(), options);
  }

  // The report file: --out, else the desktop folder (the one the unelevated copy named).
  void saveReport(const ipc::Report& r) {
    std::string path = cl_.out;
    if (path.empty()) {
      std::string dir = !cl_.desktop.empty() ? cl_.desktop : con_.desktopDir;
      // With no --out and no known desktop there is nowhere to save, and the run goes on without a
      // word about it.
      if (dir.empty()) return;
      path = files::Join(dir, "kvelo-doctor-" + r.id + ".json");
    }
    auto& out = cl_.json ? con_.err : con_.out;
    // The system's answer names the file; the user needs to hear that the folder is missing.
    if (std::string dir = files::DirName(path); !dir.empty() && !files::Exists(dir)) {
      out("Отчёт не сохранился: папки " + dir + " нет.\n");
      return;
    }
    // A failed write is only told to the user. It does not touch the exit code, which speaks of
    // the network and not of the file.
    if (auto st = files::WriteFile(path, json::Encode(r, {.indent = true, .final_newline = true})); !st) {
      out("Отчёт не сохранился (" + path + "): " + st.error().Message() + "\n");
      return;
    }
    out("Отчёт сохранён: " + path + "\n");
  }

  // The report is printed before it is saved, so trouble with the file cannot cost the user the
  // result. With --json the console gets it on one line, while the file is indented.
  int plain() {
    auto report = diagnose();
    if (!report) {
      con_.err(std::string(texts::kDiagnosisFailed) + report.error().Message() + "\n");
      return 3;
    }
    con_.out(cl_.json ? json::Encode(*report) + "\n" : textReport(*report, cl_.verbose));
    saveReport(*report);
    return criticalLeft(*report, {}) ? 1 : 0;
  }

  // Asks for the word before a risky repair; nothing when nobody can answer.
  std::optional<bool> confirmed(std::string_view action) {
    // With --yes neither the question nor the risk note is shown.
    if (cl_.yes) return true;
    std::string note = analyze::RiskNote(action);
    if (action == "adapters.ghost.remove")
      note =
          "Удалённый адаптер вернуть нельзя: эту починку не отменить. Программа, которой он нужен, поставит его "
          "снова.";
    if (!note.empty()) con_.out(note + "\n");
    con_.out(texts::kConfirm);
    // Keeps "no answer" apart from "no": fix() gives up altogether on the first, but on the second
    // leaves out just this repair. Anything typed other than the word itself, an empty line
    // included, is a no.
    auto answer = con_.ask ? con_.ask() : std::nullopt;
    if (!answer) return std::nullopt;
    return text::ToLower(text::TrimSpace(*answer)) == texts::kYes;
  }

  // "31.12.2026 23:59" in the user's own zone.
  std::string localTime(int64_t unixSeconds) const {
    text::WallTime at{std::chrono::seconds(unixSeconds)};
    std::string t = text::FormatRfc3339Millis(at, con_.localOffset ? con_.localOffset(at) : text::LocalOffset(at));
    // Cuts the parts out of a text like 2026-12-31T23:59:00.000 by position: the day at 8, the
    // month at 5, the year at 0, hours and minutes at 11.
    return t.substr(8, 2) + "." + t.substr(5, 2) + "." + t.substr(0, 4) + " " + t.substr(11, 5);
  }

  // The number --list and --undo give the entry of a fix id; 0 when it is not in the journal.
  size_t listNumber(const std::string& fixId) const {
    // Reads the journal anew at each call, since the repairs just done add to it. The number is a
    // place in the list as it stands now; what names an entry for good is its fix id.
    auto entries = repair::listEntries(backupDir());
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].fixId == fixId) return i + 1;
    return 0;
  }

  // Goes from the list of actions through a fresh diagnosis and the user's consent to one batch of
  // repairs. Nothing is changed on the machine before the questions have all been answered.
  int fix() {
    auto actions = actionsOf(*cl_.fix);
    if (!actions) {
      con_.err(std::string(texts::kUnknownAction) + joined(analyze::Actions()) + "\n");
      return 2;
    }
    // Comes after the action list was checked, so a mistyped name is refused without asking for
    // rights. The copy gets the list as the user wrote it and reads it again itself.
    if (!con_.admin) {
      std::vector<std::string> args = {"--fix", *cl_.fix};
      if (cl_.yes) args.push_back("--yes");
      if (cl_.deep) args.push_back("--deep");
      if (!cl_.out.empty()) {
        // The elevated copy starts in the system's folder: a relative name would land there.
        args.push_back("--out");
        args.push_back(files::Absolute(cl_.out).value_or(cl_.out));
      }
      if (auto code = elevated(args)) return *code;
      con_.err(std::string(texts::kNeedAdmin) + "\n");
      return 4;
    }
    con_.out(std::string(texts::kHeading) + "v" + product::Get().version + "\n");
    con_.out(std::string(texts::kIntro) + "\n\n");
    auto report = diagnose();
    if (!report) {
      con_.err(std::string(texts::kDiagnosisFailed) + report.error().Message() + "\n");
      return 3;
    }
    // Saved before the repairs, so the file shows the state that led to them, and it is there even
    // if the user then stops.
    saveReport(*report);

    std::vector<std::string> chosen;
    for (const std::string& a : *actions) {
      std::string title = repair::OfferedTitle(&*report, a);
      bool offered = std::any_of(report->findings.begin(), report->findings.end(),
                                 [&](const ipc::Finding& f) { return f.fix && f.fix->action == a; });
      // An action the diagnosis no longer offers is skipped and not counted as failed, unless it
      // is one of those that may be done on request without a finding.
      if (!offered && !collect::ByRequest(a)) {
        con_.out("«" + title + "»: проверка этой проблемы больше не находит — пропускаю.\n");
        continue;
      }
      if (analyze::IsRisky(a)) {
        con_.out("\n«" + title + "» — рискованная починка.\n");
        // Actions are only gathered in this loop. If no answer can be had at the second question,
        // the program leaves with 2 and the first action, though already confirmed, is not carried
        // out either.
        auto ok = confirmed(a);
        if (!ok) {
          con_.out("\n");
          con_.err(std::string(texts::kNoConfirm) + "\n");
          return 2;
        }
        if (!*ok) {
          con_.out("Хорошо, «" + title + "» не делаю.\n");
          continue;
        }
      }
      chosen.push_back(a);
    }

    std::set<std::string> repaired;
    bool failed = false;
    if (!chosen.empty()) {
      auto results = runner_.Fix(base::Context::Background(), *report, chosen, backupDir());
      if (!results) {
        con_.err(std::string(texts::kRepairFailed) + results.error().Message() + "\n");
        return 3;
      }
      con_.out("\n");
      for (const ipc::FixResult& r : *results) {
        con_.out((r.ok ? "✓ " : "✗ ") + repair::OfferedTitle(&*report, r.action) + ": " + r.message + "\n");
        if (!r.fixId.empty()) {
          // Looked up only now, with the whole batch done, so the numbers shown already take every
          // repair of this run into account.
          size_t n = listNumber(r.fixId);
          if (n > 0) con_.out("  Отменить: kvelo-doctor --undo " + std::to_string(n) + "\n");
        }
        if (r.ok) repaired.insert(r.action);
        failed = failed || !r.ok;
      }
    }
    // A repair the user declined does not make the run fail by itself, but its critical finding,
    // if it has one, still stands and gives 1. A repair that failed gives 1 even when nothing
    // critical is left.
    return failed || criticalLeft(*report, repaired) ? 1 : 0;
  }

  int list() {
    if (!con_.admin) {
      if (auto code = elevated({"--list"})) return *code;
      con_.err("Журнал починок видят только администраторы: запустите «Zuzeroа» от имени администратора.\n");
      return 4;
    }
    // Numbers shown below are places in this list counted from 1, the same count that undo() and
    // listNumber use.
    auto entries = repair::listEntries(backupDir());
    if (entries.empty()) {
      con_.out("Отменять нечего: в журнале нет починок.\n");
      return 0;
    }
    con_.out("Починки, которые можно отменить:\n");
    for (size_t i = 0; i < entries.size(); ++i) {
      con_.out(std::to_string(i + 1) + ". " + entries[i].title + " — " + localTime(entries[i].createdAt) + " (" +
               entries[i].fixId + ")\n");
    }
    con_.out("Отменить: kvelo-doctor --undo НОМЕР\n");
    return 0;
  }

  int undo() {
    // Checked before the rights are asked for, so a bad number costs the user no prompt. Whether
    // such an entry exists can be told only later, once the journal is read.
    auto n = undoNumber(*cl_.undo);
    if (!n) {
      con_.err(std::string(texts::kUndoWhat) + "\n");
      return 2;
    }
    if (!con_.admin) {
      if (auto code = elevated({"--undo", *cl_.undo})) return *code;
      con_.err("Для отмены нужны права администратора: запустите «Zuzeroа» от имени администратора.\n");
      return 4;
    }
    auto entries = repair::listEntries(backupDir());
    // Must stand before the entry is taken: undoNumber ensures at least 1, and this ensures the
    // upper end, so *n - 1 is a valid index.
    if (*n > entries.size()) {
      con_.err(entries.empty() ? std::string("Отменять нечего: в журнале нет починок.\n")
                               : "Починки с номером " + std::to_string(*n) + " нет: номера от 1 до " +
                                     std::to_string(entries.size()) + ". Список: kvelo-doctor --list.\n");
      return 2;
    }
    const repair::Entry& e = entries[*n - 1];
    // The entry is named by its fix id from here on, so the undo does not depend on its place in
    // the list.
    if (auto st = runner_.Undo(base::Context::Background(), e.fixId, backupDir()); !st) {
      con_.err("Отмена не удалась: " + st.error().Message() + "\n");
      return 3;
    }
    con_.out("Отменено: " + e.title + ".\n");
    return 0;
  }
};

}  // namespace

// Reads the arguments itself, so a bad command line is answered here with 2, before a job starts
// and without the wait for Enter.
int mainWith(const std::vector<std::string>& args, Console& console, update::Runner& runner) {
  auto cl = parseArgs(args);
  if (!cl) {
    console.err(cl.error().Message() + "\n");
    return 2;
  }
  int code = Program(*cl, console, runner).run();
  // The job is over and its exit code settled before the wait, so what is typed here changes
  // nothing. With --json there is no wait, since a program reading the output could be left
  // hanging.
  if (console.ownsConsole && !cl->json) {
    console.out("\n" + std::string(texts::kPressEnter) + "\n");
    if (console.ask) (void)console.ask();
  }
  return code;
}

}  // namespace doctor
