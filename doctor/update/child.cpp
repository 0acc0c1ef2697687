// The parent's side of the doctor's service mode: one child per job, its message lines read and judged, and a
// teardown after which no child and no grandchild is left, whatever the outcome.
#include "doctor/update/child.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/text/unicode.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/updcore/child.hpp"
#include "os/proc/proc.hpp"

namespace doctor::update {

using namespace std::chrono_literals;
using svcproto::SvcCmd;
using svcproto::SvcJob;
using svcproto::SvcMsg;

// The header declares these extern, and that gives the constexpr definitions external linkage;
// without it they would be private to this file.
constexpr base::ErrorKind kMissing{"doctor missing"};
constexpr base::ErrorKind kBlocked{"doctor blocked"};
constexpr base::ErrorKind kLineTooLong{"line too long"};

base::Error ErrMissing() { return base::Error("файл проверки не найден", kMissing); }
base::Error ErrBlocked() { return base::Error("запуск проверки запрещён", kBlocked); }

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kStderrBuffer = 16 * 1024;
// A longer error line ends the logging, and the rest of the output is then only drained.
constexpr size_t kStderrLineMax = 256 * 1024;
constexpr size_t kStderrLineBytes = 400;
constexpr size_t kWriterQueue = 8;
constexpr Duration kVPNPoll = 1s;
// Bounds the wait for a killed child, so that a process that does not go away cannot hold the
// caller here for good.
constexpr Duration kKilledWait = 5s;
constexpr Duration kFixSilence = 360s;

// A repair's exchange: more quiet time between messages, and a short wait once it is told to stop.
void repairTiming(procTiming& t) {
  // The silence limit is replaced whatever it was, while the cancel wait is only lowered: the
  // default 45 s becomes 8 s, 3 s stays 3 s, and zero becomes 8 s.
  t.silence = kFixSilence;
  if (t.cancelWait <= Duration::zero() || t.cancelWait > kRepairCancelWait) t.cancelWait = kRepairCancelWait;
}

failure fail(std::string_view reason, bool jobSent, std::string message = {}) {
  return failure{std::string(reason), jobSent, std::move(message)};
}

}  // namespace

Duration awakeClock::tick() {
  auto at = now();
  auto d = at - last;
  last = at;
  // With a period of 1 s, a gap of 15 s still counts in full, but 16 s or a step backwards counts
  // as 1 s. A machine that slept for an hour therefore does not use up the child's timers.
  if (d < Duration::zero() || d > 15 * period) return period;
  return d;
}

// Only the timers counted in ticks matter here; the cancel and exit waits have timers of their
// own. A hello of 25 s keeps the period at 1 s, 200 ms gives 20 ms, and 30 ms would give 3 ms and
// is raised to 5 ms.
Duration tickPeriod(const procTiming& t) {
  Duration period = 1s;
  for (auto d : {t.hello, t.silence, t.limit})
    if (d > Duration::zero()) period = std::min(period, Duration(d / 10));
  return std::max(period, Duration(5ms));
}

namespace {

// Lines for the child's input: each written with its line feed, then wiped, since a job may carry a report.
void writeLines(const base::Queue<std::string>& lines, base::Stream* in, const base::Context& stop) {
  while (auto line = lines.Pop(stop)) {
    line->push_back('\n');
    // A failed write is not reported from here: a child that is gone shows itself by the end of
    // its output, and one that is stuck by the timers.
    static_cast<void>(in->Write(stop, *line));
    std::fill(line->begin(), line->end(), '\0');
  }
  // Closing the pipe gives the child the end of its input.
  in->Close();
}

// The reader's hand-over and the error it ended on.
struct messages {
  // One place only: the reader waits until the caller's loop has taken a message, so decoded
  // messages do not pile up in memory.
  base::Queue<SvcMsg> queue{1};
  std::mutex mu;
  std::optional<base::Error> err;

  // The error must be stored before the queue is closed, because the close is what wakes the loop,
  // and the loop then asks error() to tell bad output from a crash.
  void end(std::optional<base::Error> e) {
    {
      std::lock_guard lock(mu);
      err = std::move(e);
    }
    queue.Close();
  }
  std::optional<base::Error> error() {
    std::lock_guard lock(mu);
    return err;
  }
};

// Ends in one of two ways. A line that is too long or is not a message leaves an error, which the
// loop reports as bad output. End of output, a failed read or a stop leaves none, which reads as a
// crash unless the exchange is already over.
void readMessages(base::Stream* out, const std::shared_ptr<messages>& m, const base::Context& stop) {
  std::string buffer;
  buffer.reserve(kReadBuffer);
  while (true) {
    auto line = readLine(stop, *out, buffer, kLineMax);
    if (!line) {
      if (line.error().Is(kLineTooLong)) return m->end(line.error());
      return m->end(std::nullopt);
    }
    auto msg = json::Decode<SvcMsg>(*line);
    if (!msg) return m->end(base::Error("не JSON"));
    // Frees the text, which may be up to 16 MB, before the push, which can wait for the loop to
    // catch up.
    std::string().swap(*line);
    if (!m->queue.Push(stop, std::move(*msg))) return m->end(std::nullopt);
  }
}

std::string fileOf(const std::string& path) { return files::BaseName(path); }

}  // namespace

// Silence and limit stay zero, so a run that has its job is under no time limit until it is
// cancelled. Repairs get their silence limit from repairTiming.
procTiming defaultTiming() { return procTiming{.hello = 25s, .cancelWait = 45s, .exitWait = 3s, .stderrMax = 60}; }

// The error's kind is enough by itself; otherwise the system code decides. An error with neither
// is an ordinary failed start.
bool startBlocked(const base::Error& e) {
  if (e.Is(base::errc::kAccessDenied)) return true;
  auto code = e.SystemCode();
  if (!code) return false;
  switch (*code) {
    case 5:
    case 225:
    case 226:
    case 577:
    case 1260: return true;
    default: return false;
  }
}

// The VPN state is asked once, here; exchange takes this same value as the last state the child
// knows. Without the callback it is false.
svcproto::SvcRun RunOf(const Options& o) {
  return svcproto::SvcRun{.deep = o.Deep,
                          .longTest = o.Long,
                          .ownClient = o.OwnClient,
                          .ownVpnOn = o.OwnVPNOn ? o.OwnVPNOn() : false,
                          .gamesOnly = o.GamesOnly,
                          .endpoints = o.Endpoints,
                          .ownDomains = o.OwnDomains,
                          .tunnelSocks = o.TunnelSocks,
                          .tunnelServers = o.TunnelServers,
                          .profiles = o.Profiles,
                          .xrayPath = o.XrayPath,
                          .xrayAssets = o.XrayAssets};
}

// A cancel by the caller's context gives the context's own error, so callers can recognise it. A
// cancel through KillNow while the context is still live ends as a plain error with the text
// "canceled". Message is filled only for an error reported by the child; otherwise the reason word
// is the text.
base::Error failure::asError(const base::Context& ctx) const {
  if (Reason == kCanceled && ctx.Ended()) return ctx.Err().error();
  if (Reason == kStartBlocked) return ErrBlocked();
  return base::Error(Message.empty() ? Reason : Message);
}

// Bytes read past the line feed stay in the buffer for the next call, so one stream must always be
// read with the same buffer, and nothing else may read the stream in between.
Result<std::string> readLine(const base::Context& ctx, base::Stream& in, std::string& buffer, size_t max) {
  std::string line;
  while (true) {
    if (auto lf = buffer.find('\n'); lf != std::string::npos) {
      // With max 10, nine characters and the line feed pass; ten characters and the line feed make
      // 11 and fail.
      if (line.size() + lf + 1 > max) return base::Fail("слишком длинная строка", kLineTooLong);
      line.append(buffer, 0, lf);
      buffer.erase(0, lf + 1);
      return line;
    }
    // Reaching max without a line feed is already too much, since the line feed still to come
    // counts too. Checked before each read, this also bounds the memory a child can make us use.
    if (line.size() + buffer.size() >= max) return base::Fail("слишком длинная строка", kLineTooLong);
    line += buffer;
    buffer.clear();
    buffer.resize(kReadBuffer);
    auto n = in.Read(ctx, buffer);
    if (!n) {
      // The resize above filled the buffer with zero bytes; left there, they would look like input
      // to a later call.
      buffer.clear();
      return base::Fail(n.error());
    }
    buffer.resize(*n);
    // What was collected of an unfinished last line is dropped, so a message cut off by the
    // child's death is never decoded.
    if (*n == 0) return base::Fail("конец вывода", base::errc::kEof);
  }
}

// Empty lists of findings and checks are fine; a summary of spaces alone is not.
bool checkReport(const ipc::Report* report) {
  if (!report || text::TrimSpace(report->summary).empty()) return false;
  for (const auto& f : report->findings)
    if (f.id.empty() || f.title.empty()) return false;
  for (const auto& c : report->checks)
    if (c.id.empty() || c.title.empty()) return false;
  return true;
}

void proc::logStderr(const base::Context& ctx, base::Stream& err) const {
  std::string buffer;
  buffer.reserve(kStderrBuffer);
  int logged = 0;
  while (true) {
    auto line = readLine(ctx, err, buffer, kStderrLineMax);
    if (!line) {
      // After the end of output, a failed read or a cancel there is nothing left to drain; only an
      // overlong line goes on to the draining below.
      if (!line.error().Is(kLineTooLong)) return;
      break;
    }
    auto trimmed = text::TrimSpace(*line);
    if (trimmed.empty()) continue;
    // Blank lines do not count. With a maximum of 60, the 61st line with text is read, dropped and
    // switches to draining; a maximum of zero logs nothing.
    if (logged >= t.stderrMax) break;
    ++logged;
    // Masked first and cut after, so the mask sees the whole line and not a value cut in half.
    base::LogWarn("вывод «Zuzeroа»", {{"line", std::string(text::CutBytes(mask::MaskLog(trimmed), kStderrLineBytes))}});
  }
  // The rest is drained so that the child never blocks on a full pipe.
  std::vector<char> sink(kStderrBuffer);
  while (true) {
    auto n = err.Read(ctx, sink);
    if (!n || *n == 0) return;
  }
}

namespace {

// The state of one exchange on the caller's thread.
struct exchangeState {
  // References to the arguments of exchange, so the state must not outlive that call.
  const proc& p;
  const Options* options;
  const std::vector<std::string>& finals;
  const SvcJob& job;

  // Divides the exchange into its two phases, before and after the hello, and goes into every
  // failure, so the caller knows whether the child may have begun its work.
  bool jobSent = false;
  bool cancelling = false;
  bool silenceOn = false;
  // helloLeft counts down to zero; the other two count up to their limits.
  Duration helloLeft{}, silent{}, total{};
  bool lastVPN = false;
  // The loop runs until one of these two is set, and no handler sets both, so the caller gets
  // either a message or a failure.
  std::optional<SvcMsg> final;
  std::optional<failure> failed;

  void end(std::string_view reason) {
    // While cancelling, every reason of the loop but a report and the child's error becomes "canceled".
    failed = fail(cancelling ? kCanceled : reason, jobSent);
  }
  bool done() const { return final || failed; }
};

}  // namespace

// Blocks the calling thread until the child is gone, and calls the option callbacks on that same
// thread. Exactly one half of the pair is set. The tasks only feed queues and signals; every
// decision is taken in the loop below, so the exchange state needs no lock.
std::pair<std::optional<SvcMsg>, std::optional<failure>> proc::exchange(const base::Context& ctx,
                                                                        const Options* options,
                                                                        const std::vector<std::string>& finals,
                                                                        const SvcJob& job) const {
  // A destructor, so that the closing "" is sent on every way out, also when the check or the
  // start fails.
  struct childNote {
    const proc& p;
    ~childNote() {
      if (p.onChild) p.onChild("");
    }
  };
  if (onChild) onChild(path);
  childNote note{*this};

  // Starting: the environment, the pipes, the check of a downloaded file, the process in its job.
  base::Clock& clock = base::Clock::System();
  // Keeps the checked file open across the start; it is let go only once the start has been tried.
  std::optional<files::File> prepared;
  if (prepare) {
    auto f = prepare();
    if (!f) {
      base::LogWarn("скачанная версия «Zuzeroа» не прошла проверку перед запуском",
                    {{"file", fileOf(path)}, {"err", mask::MaskLog(f.error().Message())}});
      return {std::nullopt, fail(kVerifyFailed, false)};
    }
    prepared = std::move(*f);
  }
  // The child joins its job while still suspended. A job that cannot be made, or that the system refuses the child
  // (no nested jobs), costs only the common end with the child's own children: the run goes on without it.
  auto pj = ::proc::Job::Create();
  // Stays good unless the start reports that the child could not join the job.
  base::Status refused = base::Ok();
  auto child = ::proc::Process::Start({.program = path,
                                       .args = {"--svc"},  // after the program itself, its first argument
                                       .env = updcore::ChildEnv(extraEnv),
                                       .dir = dir,
                                       .hidden = true,
                                       .in = ::proc::Stdio::kPipe,
                                       .out = ::proc::Stdio::kPipe,
                                       .err = ::proc::Stdio::kPipe,
                                       .job = pj ? &*pj : nullptr,
                                       .jobRefused = &refused});
  prepared.reset();
  if (!child) {
    base::LogWarn("«Zuzero» не запустился", {{"file", fileOf(path)}, {"err", mask::MaskLog(child.error().Message())}});
    // The two reasons differ for the caller: a blocked start becomes ErrBlocked in asError, a
    // failed one a plain error.
    return {std::nullopt, fail(startBlocked(child.error()) ? kStartBlocked : kStartFailed, false)};
  }
  if (!pj || !refused) {
    const base::Error& why = !pj ? pj.error() : refused.error();
    base::LogWarn("«Zuzero» без общего завершения с дочерними процессами", {{"err", mask::MaskLog(why.Message())}});
  }
  // The job is handed over only if the child really joined it. Otherwise the object is empty, and
  // the teardown relies on killing the child itself.
  updcore::ProcJob jobObject = pj && refused ? updcore::ProcJob(std::move(*pj)) : updcore::ProcJob();

  // The four tasks: waiter, input writer, error-output logger, message reader.
  auto stop = base::Context::Background().WithCancel();
  auto drain = base::Context::Background().WithCancel();
  base::Signal exited;
  base::Queue<std::string> lines(kWriterQueue);
  auto msgs = std::make_shared<messages>();
  base::TaskGroup tasks;
  // The signal fires however the wait ends, so nobody is left waiting for it once drain is
  // cancelled.
  tasks.Go("doctor-wait", [c = *child, exited, drain] {
    static_cast<void>(c.Wait(drain));
    exited.Fire();
  });
  tasks.Go("doctor-in", [lines, in = child->Stdin(), stop] { writeLines(lines, in, stop); });
  tasks.Go("doctor-err", [self = *this, err = child->Stderr(), drain] { self.logStderr(drain, *err); });
  tasks.Go("doctor-out", [out = child->Stdout(), msgs, stop] { readMessages(out, msgs, stop); });

  // Ticks and the VPN poll come from two tasks of their own, stopped with the rest.
  auto period = tickPeriod(t);
  awakeClock awake{t.now ? t.now : [&clock] { return clock.Now(); }, period, {}};
  // The first tick is measured from here, after the start, so the time spent on starting is not
  // taken from the hello wait.
  awake.last = awake.now();
  // A wake only says that it is time to look; onTick measures the elapsed time itself, so a late
  // or merged wake loses none.
  base::Wake ticks, polls;
  tasks.Go("doctor-tick", [ticks, stop, period] {
    while (stop.Sleep(period)) ticks.Notify();
  });
  // onPoll uses the options without a check, which holds only because it is connected under this
  // condition.
  bool polling = options && options->OwnVPNOn;
  if (polling)
    tasks.Go("doctor-vpn", [polls, stop] {
      while (stop.Sleep(kVPNPoll)) polls.Notify();
    });

  exchangeState st{*this, options, finals, job};
  st.helloLeft = t.hello;
  // The child knows the state the job was made with; a change while it started is sent at the first poll.
  if (polling) st.lastVPN = job.run ? job.run->ownVpnOn : options->OwnVPNOn();
  // The loop never waits for a child that does not read its input: with the writer's queue full, a line is not
  // sent. The job is the first line and always fits; a state of our VPN not sent is offered again at the next poll;
  // a cancel not sent still starts the cancel wait, after which the child is ended.
  auto send = [&](std::string line) { return lines.TryPush(std::move(line)); };
  // Is not fired anywhere; it takes the place of each source that is not in use in the select
  // below.
  base::Signal never;
  std::optional<base::Timer> cancelTimer;
  // Cleared after the first notice: a context that has ended stays ended and would otherwise wake
  // the loop again and again, each time with a new cancel line.
  bool watchCtx = true;

  auto onMessage = [&](std::optional<SvcMsg> m) {
    // No message means that the reader has closed the queue; its stored error tells the two cases
    // apart.
    if (!m) {
      if (msgs->error()) return st.end(kBadOutput);
      return st.end(kCrashed);
    }
    const auto& type = m->type;
    if (!st.jobSent) {
      if (type != "hello") return st.end(kBadOutput);
      if (m->proto != svcproto::kProto || (wantBuild != 0 && m->build != wantBuild)) return st.end(kWrongVersion);
      // The last moment to stop at no cost: the child has been given no work yet.
      if (ctx.Ended()) return st.end(kCanceled);
      auto encoded = json::Encode(job);
      static_cast<void>(send(std::move(encoded)));
      st.jobSent = true;
      st.silenceOn = t.silence > Duration::zero();
      st.silent = Duration::zero();
      return;
    }
    auto resetSilence = [&] {
      st.silenceOn = t.silence > Duration::zero();
      st.silent = Duration::zero();
    };
    if (type == "error") {
      // Set directly and not through end(), so the child's own error is kept even while
      // cancelling.
      st.failed = fail(kNoReport, true, mask::MaskLog(m->message));
      return;
    }
    // Tested before the other types, so the final answer is accepted also after a cancel, if it
    // comes within the cancel wait.
    if (std::find(finals.begin(), finals.end(), type) != finals.end()) {
      st.final = std::move(*m);
      return;
    }
    // The only hello allowed is the first message; a second one means that the child lost its
    // place in the exchange.
    if (type == "hello") return st.end(kBadOutput);
    if (type == "progress") {
      if (options && options->Progress)
        options->Progress(m->step, static_cast<int>(m->done), static_cast<int>(m->total));
      return resetSilence();
    }
    if (type == "long") {
      if (!m->longStep) return st.end(kBadOutput);
      if (options && options->LongStep) options->LongStep(*m->longStep);
      return resetSilence();
    }
    // Other types are let pass, a final type of a different job included; they count just as a
    // sign of life.
    resetSilence();
  };

  auto onTick = [&] {
    auto d = awake.tick();
    if (!st.jobSent) {
      st.helloLeft -= d;
      if (st.helloLeft <= Duration::zero()) return st.end(kHelloTimeout);
    }
    if (st.silenceOn) {
      st.silent += d;
      if (st.silent >= t.silence) return st.end(kHung);
    }
    // Unlike the silence, the whole limit includes the time spent waiting for the hello.
    if (t.limit > Duration::zero()) {
      st.total += d;
      if (st.total >= t.limit) return st.end(kHung);
    }
  };

  // Before the job the exchange simply ends. After it the child is asked to stop and gets the
  // cancel wait to finish by itself, during which messages are still read.
  auto onCtxEnd = [&] {
    if (!st.jobSent) return st.end(kCanceled);
    static_cast<void>(send(json::Encode(SvcCmd{.type = "cancel"})));
    st.cancelling = true;
    cancelTimer.emplace(clock, t.cancelWait);
    watchCtx = false;
    st.silenceOn = false;
  };

  auto onPoll = [&] {
    bool on = options->OwnVPNOn();
    // A change before the job is sent is not lost: lastVPN stays as it was, so the first poll
    // after the job finds the difference.
    if (!st.jobSent || on == st.lastVPN) return;
    if (send(json::Encode(SvcCmd{.type = "vpn", .on = on}))) st.lastVPN = on;
  };

  // This signal skips the cancel line and the cancel wait, and the child is ended at once.
  const base::Signal& kill = options && options->KillNow ? *options->KillNow : never;
  while (!st.done()) {
    // The sources are chosen anew on each pass, which is how the cancel timer joins and the
    // context drops out after a cancel.
    base::Select(base::On(polling ? polls : base::Wake(), onPoll),
                 base::On(kill, [&] { st.failed = fail(kCanceled, st.jobSent); }),
                 base::On(cancelTimer ? cancelTimer->Fired() : never, [&] { st.end(kCanceled); }),
                 base::On(watchCtx ? ctx.Done() : never, onCtxEnd), base::On(ticks, onTick),
                 base::On(msgs->queue, onMessage));
  }

  // A good final message leaves the child its exit wait.
  if (st.final) {
    // Time to end in its own way, 3 s by default, cut short as soon as it exits. After a failure
    // there is no such wait.
    auto wait = base::Context::Background().WithTimeout(t.exitWait);
    base::Select(base::On(exited, [] {}), base::On(wait.Done(), [] {}));
  }

  // Leaving: stop the timers and tasks, end the child and its job, and wait for the waiter.
  stop.Cancel();
  lines.Close();
  jobObject.Kill();
  static_cast<void>(child->Kill(1));
  exited.WaitFor(kKilledWait);
  jobObject.Close();
  // Only now, so that error output is logged until the child has ended; if the wait above ran out,
  // this frees the waiter and the logger.
  drain.Cancel();
  // Must come before the pipes are closed and the locals go, since the tasks still use them. The
  // input pipe was closed by its writer.
  tasks.Wait();
  child->Stderr()->Close();
  child->Stdout()->Close();
  return {std::move(st.final), std::move(st.failed)};
}

std::pair<std::optional<ipc::Report>, std::optional<failure>> doRun(const base::Context& ctx, const proc& p,
                                                                    const Options& options) {
  SvcJob job{.proto = svcproto::kProto, .op = "run", .run = RunOf(options)};
  auto [msg, failed] = p.exchange(ctx, &options, {"report"}, job);
  if (failed) return {std::nullopt, std::move(failed)};
  // The child did answer, so an unfit report is bad output of a job that was sent.
  if (!checkReport(msg->report ? &*msg->report : nullptr)) return {std::nullopt, fail(kBadOutput, true)};
  // Done before the report is handed on, so no caller of doRun gets an unmasked one.
  mask::MaskReport(&*msg->report);
  return {std::move(msg->report), std::nullopt};
}

std::pair<std::optional<std::vector<ipc::FixResult>>, std::optional<failure>> doFix(
    const base::Context& ctx, const ipc::Report& report, const std::vector<std::string>& actions,
    const std::string& backupDir, proc p) {
  // p is a copy, so the repair's timers do not reach the caller's proc.
  repairTiming(p.t);
  SvcJob job{.proto = svcproto::kProto, .op = "fix", .report = report, .actions = actions, .backupDir = backupDir};
  auto [msg, failed] = p.exchange(ctx, nullptr, {"fix"}, job);
  if (failed) return {std::nullopt, std::move(failed)};
  return {std::move(msg->results), std::nullopt};
}

std::optional<failure> doUndo(const base::Context& ctx, const std::string& fixId, const std::string& backupDir,
                              proc p) {
  repairTiming(p.t);
  SvcJob job{.proto = svcproto::kProto, .op = "undo", .fixId = fixId, .backupDir = backupDir};
  // The message itself carries nothing the caller needs: an "undo" answer is the success, shown by
  // the absence of a failure.
  return p.exchange(ctx, nullptr, {"undo"}, job).second;
}

// Asked anew for each job, so a program removed or put back while the service runs is noticed.
bool Process::installed() const {
  auto info = files::Stat(Path);
  return info && !info->isDir;
}

// The word struct is needed because the method of the same name hides the type inside the class.
struct proc Process::proc() const {
  struct proc p {
    .path = Path, .dir = files::DirName(Path), .extraEnv = extraEnv, .t = t, .onChild = OnChild
  };
  // A zero hello replaces the whole set, so other timers given without a hello are dropped.
  if (p.t.hello == Duration::zero()) p.t = defaultTiming();
  return p;
}

Result<ipc::Report> Process::Run(const base::Context& ctx, const Options& options) {
  // Checked first, so an absent program gives ErrMissing and not a general start failure.
  if (!installed()) return base::Fail(ErrMissing());
  auto [report, failed] = doRun(ctx, proc(), options);
  if (failed) return base::Fail(failed->asError(ctx));
  return std::move(*report);
}

Result<std::vector<ipc::FixResult>> Process::Fix(const base::Context& ctx, const ipc::Report& report,
                                                 const std::vector<std::string>& actions,
                                                 const std::string& backupDir) {
  if (!installed()) return base::Fail(ErrMissing());
  auto [results, failed] = doFix(ctx, report, actions, backupDir, proc());
  if (failed) return base::Fail(failed->asError(ctx));
  return std::move(*results);
}

Status Process::Undo(const base::Context& ctx, const std::string& fixId, const std::string& backupDir) {
  if (!installed()) return base::Fail(ErrMissing());
  // The context is passed on to asError so that a cancelled undo returns the context's own error.
  if (auto failed = doUndo(ctx, fixId, backupDir, proc())) return base::Fail(failed->asError(ctx));
  return base::Ok();
}

std::shared_ptr<Process> InstalledDoctor(const std::string& servicePath) {
  auto p = std::make_shared<Process>();
  // The file need not exist yet; each job looks for it. For a service at C:\App\service.exe the
  // path is C:\App\kvelo-doctor.exe.
  p->Path = files::Join(files::DirName(servicePath), "kvelo-doctor.exe");
  p->t = defaultTiming();
  return p;
}

}  // namespace doctor::update
