// One diagnosis run, from its options to the finished, masked report; and the console's command line, its plain
// run and its repair flow.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/ipc/report.hpp"
#include "doctor/collect/options.hpp"
#include "doctor/update/child.hpp"

namespace doctor {

// A normal run fails only when the context has already ended when it starts. A long run (options.Long) is the long
// network test, which reports its own progress through options.LongStep as well.
base::Result<ipc::Report> Run(const base::Context& ctx, update::Options options);

// The program's own runner: the diagnosis, the repairs and their undo in this process.
class InProcess final : public update::Runner {
 public:
  base::Result<std::vector<ipc::FixResult>> Fix(const base::Context& ctx, const ipc::Report& report,
                                                const std::vector<std::string>& actions,
                                                const std::string& backupDir) override;
  base::Result<ipc::Report> Run(const base::Context& ctx, const update::Options& options) override;
  base::Status Undo(const base::Context& ctx, const std::string& fixId, const std::string& backupDir) override;
};

// What the console was asked to do.
struct CommandLine {
  bool json = false;
  bool deep = false;
  bool longTest = false;
  bool help = false;
  bool list = false;
  bool yes = false;
  bool noElevate = false;
  bool noUpdate = false;
  bool verbose = false;
  bool profilesStdin = false;
  bool elevated = false;
  std::optional<std::string> fix;   // action names or numbers, joined by commas
  std::optional<std::string> undo;  // a number of --list
  std::string out;
  std::string xray;
  std::string xrayAssets;
  std::string desktop;
};

// Refuses an option it does not know, or one without its value, with the Russian text to show.
base::Result<CommandLine> parseArgs(const std::vector<std::string>& args);

// The runner of the console's jobs. With administrator rights, and nothing asked that a downloaded build must not
// be handed (no --no-update, no --profiles-stdin, no --xray), the doctor host over the journal folder, which runs a
// newer signed build when one is stored there and this process's own runner otherwise; else this process's runner.
std::shared_ptr<update::Runner> doctorFor(const CommandLine& c, bool admin);

// The console and the machine as the program sees them; the program's main gives the real ones, tests their own.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // A line typed in answer; nothing when there is no console to ask.
  std::function<std::optional<std::string>()> ask;
  std::function<std::string()> stdinText;  // for --profiles-stdin
  bool ownsConsole = false;                // the window is ours alone: wait for Enter before it closes
  bool admin = false;
  // Starts the program again with administrator rights and gives its exit code.
  std::function<base::Result<int>(const std::vector<std::string>& args)> elevate;
  std::string desktopDir;
  std::string backupDir;
  // The user's zone's offset from UTC at a time, for the times shown. The program leaves it empty: the system's zone
  // is the user's; only the tests set a zone of their own, so that the times they read are fixed.
  std::function<std::chrono::minutes(std::chrono::system_clock::time_point)> localOffset;  // empty: system zone
};

// The program's whole life after its arguments were read. Gives the exit code: for a plain run 0 no critical
// finding, 1 a critical finding remains, 2 a bad command line, 3 the diagnosis failed; for --fix also 4 without
// administrator rights.
int mainWith(const std::vector<std::string>& args, Console& console, update::Runner& runner);

}  // namespace doctor
