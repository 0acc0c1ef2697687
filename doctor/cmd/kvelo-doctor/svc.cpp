// The service mode: the job line's checks, the commands that steer a running job, and the final line.
#include "doctor/cmd/kvelo-doctor/svc.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/json/record.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "config/product.hpp"
#include "doctor/cmd/kvelo-doctor/run.hpp"
#include "doctor/collect/sys.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/repair/repair.hpp"
#include "doctor/svcproto/svcproto.hpp"

namespace doctor {
namespace {

using svcproto::SvcCmd;
using svcproto::SvcJob;
using svcproto::SvcMsg;

constexpr std::string_view kBadJob = "bad_job";

SvcMsg errorMsg(std::string_view code, std::string message) {
  return {.type = "error", .code = std::string(code), .message = std::move(message)};
}

// The state a running job shares with the reader of commands.
struct Steering {
  // Cancelled by the reader and passed to the job, so a command or the end of input can stop work
  // that is already running.
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<bool> ownVpnOn{false};
};

// Runs until the input gives no more lines. It holds the state through a shared_ptr because it may
// still be blocked on a read after ServeSvc has returned.
void readCommands(const ReadLine& in, const std::shared_ptr<Steering>& steer) {
  while (true) {
    auto line = in(svcproto::kCommandLineLimit);
    if (!line) {
      steer->ctx.Cancel();  // the parent is gone or broke the protocol
      return;
    }
    auto cmd = json::Decode<SvcCmd>(*line);
    // A line that does not decode is skipped and the job goes on; only a missing or over-long line
    // cancels it.
    if (!cmd) continue;
    if (cmd->type == "vpn") steer->ownVpnOn = cmd->on;
    if (cmd->type == "cancel") steer->ctx.Cancel();
  }
}

collect::Options optionsOf(const svcproto::SvcRun& run) {
  collect::Options o;
  o.Deep = run.deep;
  o.Long = run.longTest;
  o.OwnClient = run.ownClient;
  o.GamesOnly = run.gamesOnly;
  o.Endpoints = run.endpoints;
  o.OwnDomains = run.ownDomains;
  o.TunnelSocks = run.tunnelSocks;
  o.TunnelServers = run.tunnelServers;
  o.Profiles = run.profiles;
  o.XrayPath = run.xrayPath;
  o.XrayAssets = run.xrayAssets;
  return o;
}

// Needs job.run to be set; ServeSvc refuses a run job without it.
SvcMsg runJob(const SvcJob& job, const std::shared_ptr<Steering>& steer,
              const std::function<void(const SvcMsg&)>& send) {
  update::Options options;
  // Overwrites the whole collect::Options part, so it comes before the callbacks are set.
  static_cast<collect::Options&>(options) = optionsOf(*job.run);
  // Read at each call rather than copied once, so a "vpn" command that arrives mid-run is seen by
  // the next call.
  options.OwnVPNOn = [steer] { return steer->ownVpnOn.load(); };
  options.Progress = [&](const std::string& step, int done, int total) {
    send({.type = "progress", .step = step, .done = done, .total = total});
  };
  options.LongStep = [&](const svcproto::LongStep& step) { send({.type = "long", .longStep = step}); };
  auto report = Run(steer->ctx, std::move(options));
  if (!report) {
    std::string text = mask::MaskLog(report.error().Message());
    return errorMsg("run", text.empty() ? "проверка не завершилась" : text);
  }
  // Fills in the built-in identity only when the report names no doctor; one already there is
  // kept.
  if (!report->doctor) report->doctor = ipc::DoctorInfo{.build = 1, .proto = 1, .source = "builtin"};
  return {.type = "report", .report = std::move(*report)};
}

std::string backupDirOf(const SvcJob& job) {
  return job.backupDir.empty() ? collect::DefaultBackupDir() : job.backupDir;
}

// The answer has type "fix" whatever the single results say, so a failed repair shows in its own
// result and not in the exit code.
SvcMsg fixJob(const SvcJob& job, const std::shared_ptr<Steering>& steer) {
  auto results =
      repair::Fix(steer->ctx, repair::Env::System(backupDirOf(job)), job.report ? &*job.report : nullptr, job.actions);
  // A message may name a key under a user's SID or a folder under the user's name.
  for (ipc::FixResult& r : results) r.message = mask::MaskText(r.message);
  return {.type = "fix", .results = std::move(results)};
}

SvcMsg undoJob(const SvcJob& job, const std::shared_ptr<Steering>& steer) {
  auto st = repair::Undo(steer->ctx, repair::Env::System(backupDirOf(job)), job.fixId);
  if (!st) {
    std::string text = mask::MaskLog(st.error().Message());
    return errorMsg("undo", text.empty() ? "отмена не выполнена" : text);
  }
  return {.type = "undo", .ok = true};
}

}  // namespace

// Returns 0 when the job gave its answer, 2 when there was no acceptable job, and 3 when the job
// ended in an error or an exception.
int ServeSvc(const ReadLine& in, const WriteLine& out, const WriteLine& err) {
  std::mutex writing;
  auto send = [&](const SvcMsg& m) {
    // Progress may be sent from another thread than the final message; the lock keeps two lines
    // from mixing.
    std::lock_guard lock(writing);
    out(json::Encode(m));
  };
  send({.type = "hello",
        .proto = svcproto::kProto,
        .build = svcproto::Build(),
        .version = product::Get().version,
        .mark = svcproto::Mark()});

  auto line = in(svcproto::kJobLineLimit);
  // No line, or one over the limit: the parent gets the hello and exit code 2, with no error
  // message.
  if (!line) return 2;
  auto job = json::Decode<SvcJob>(*line);
  std::fill(line->begin(), line->end(), '\0');  // the job may carry server profiles: keep no copy of it
  if (!job) {
    send(errorMsg(kBadJob, "задание не разобрано"));
    return 2;
  }
  // Checked before the operation, so even a "version" request with another protocol number is
  // refused.
  if (job->proto != svcproto::kProto) {
    send(errorMsg("wrong_proto", "другая версия протокола"));
    return 2;
  }
  if (job->op == "version") {
    send({.type = "version", .proto = svcproto::kProto, .build = svcproto::Build(), .version = product::Get().version});
    return 0;
  }
  // The choice further down treats whatever is neither "run" nor "fix" as an undo, so unknown
  // names must stop here.
  if (job->op != "run" && job->op != "fix" && job->op != "undo") {
    send(errorMsg(kBadJob, "незнакомая операция"));
    return 2;
  }
  if (job->op == "run" && !job->run) {
    send(errorMsg(kBadJob, "в задании нет проверки"));
    return 2;
  }

  auto steer = std::make_shared<Steering>();
  // The job's state of our VPN is stored before the reader starts: a command that follows the job line is newer.
  if (job->run) steer->ownVpnOn = job->run->ownVpnOn;
  // Started only once the job is accepted: until then this function is the sole reader of the
  // input. The lambda copies both captures, as it can outlive this call.
  base::Detach("commands", [in, steer] { readCommands(in, steer); });
  try {
    SvcMsg final = job->op == "run"   ? runJob(*job, steer, send)
                   : job->op == "fix" ? fixJob(*job, steer)
                                      : undoJob(*job, steer);
    send(final);
    return final.type == "error" ? 3 : 0;
  } catch (const std::exception& e) {
    // The masked details go to the error output; the parent's message stays general.
    err("сбой «Zuzeroа»: " + mask::MaskLog(e.what()));
  } catch (...) {
    err("сбой «Zuzeroа»: ");
  }
  // Reached only from the handlers above, since the try block returns on success.
  send(errorMsg("panic", "внутренняя ошибка «Zuzeroа»"));
  return 3;
}

// The limit counts the newline: with a limit of 4, "abc\n" passes, while "abcd\n" gives nothing at
// its fifth character. The rest of an over-long line stays unread, so a caller must stop there.
// Text cut off by the end of input is dropped, and a '\r' is kept.
ReadLine stdinLines() {
  return [](size_t limit) -> std::optional<std::string> {
    std::string line;
    while (true) {
      int c = std::fgetc(stdin);
      if (c == EOF) return std::nullopt;
      if (line.size() + 1 > limit) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(static_cast<char>(c));
    }
  };
}

}  // namespace doctor
