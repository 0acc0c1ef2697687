// Each core has three threads of its own: two output readers and an exit waiter, which joins the readers before it
// waits for the process, so Done means that every line has been read, counted and logged.
#include "service/internal/xray/runner.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "base/regex/regex.hpp"
#include "base/syserr.hpp"
#include "base/task.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "core/xcfg/build.hpp"
#include "core/xraylog/xraylog.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "service/internal/logs/mask.hpp"
#include "service/internal/logs/ring.hpp"
#include "service/internal/xray/job.hpp"

namespace xray {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTailLines = 40;
constexpr size_t kMaxKinds = 128;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
constexpr size_t kConnLineLimit = 4096;
constexpr base::Duration kDefaultStopTimeout = 3s;
constexpr base::Duration kSecondStopWait = 5s;
constexpr size_t kMaxConfigBytes = 16u << 20;

void logTo(const std::shared_ptr<base::LogSink>& sink, base::Level level, std::string_view message,
           std::initializer_list<base::Field> fields) {
  if (sink) sink->Write(level, message, std::span<const base::Field>(fields.begin(), fields.size()));
}

const regex::Pattern& stampPattern() {
  static const regex::Pattern p(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}(?:\.\d+)? )");
  return p;
}
const regex::Pattern& numbersPattern() {
  static const regex::Pattern p(R"(\[\d+\]|:\d+\b)");
  return p;
}

// Repeated lines are written in full once, then summarised when their repeats reach 10, 100, 1000 and so on.
class LineCounter {
 public:
  explicit LineCounter(std::shared_ptr<base::LogSink> log) : log_(std::move(log)) {}

  void Count(const std::string& line) {
    std::string text = stampPattern().ReplaceAll(line, [](const regex::Match&) { return std::string(); });
    std::string key = numbersPattern().ReplaceAll(text, [](const regex::Match&) { return std::string("#"); });
    std::lock_guard lock(mu_);
    if (auto it = kinds_.find(key); it != kinds_.end()) {
      Kind& k = it->second;
      if (++k.repeats == k.next) {
        k.reported = k.repeats;
        k.next *= 10;
        logTo(log_, base::Level::Info, "xray", {{"out", k.text}, {"repeats", k.repeats}});
      }
      return;
    }
    if (kinds_.size() < kMaxKinds) {
      kinds_.emplace(key, Kind{.text = text});
      order_.push_back(key);
    }
    logTo(log_, base::Level::Info, "xray", {{"out", line}});
  }

  void Flush() {
    std::lock_guard lock(mu_);
    for (const auto& key : order_) {
      Kind& k = kinds_.at(key);
      if (k.reported < k.repeats) {
        k.reported = k.repeats;
        logTo(log_, base::Level::Info, "xray", {{"out", k.text}, {"repeats", k.repeats}});
      }
    }
  }

 private:
  struct Kind {
    std::string text;
    int64_t repeats = 0, reported = 0, next = 10;
  };
  std::shared_ptr<base::LogSink> log_;
  std::mutex mu_;
  std::map<std::string, Kind> kinds_;
  std::vector<std::string> order_;
};

// What the configuration file tells the readers: which hosts are the servers (shown in the log, others masked),
// and whether the core writes access lines to its output.
struct ConfigView {
  logs::KeepHost isServer;
  bool accessLog = false;
};

ConfigView viewConfig(const std::string& path) {
  auto bytes = files::ReadFile(path, kMaxConfigBytes);
  std::string data = bytes ? *bytes : std::string();
  ConfigView view;
  if (auto domains = xcfg::ServerDomains(data); domains && !domains->empty()) {
    std::vector<std::string> lower;
    for (const auto& d : *domains) lower.push_back(text::ToLower(d));
    view.isServer = [lower](std::string_view host) {
      if (host.ends_with('.')) host.remove_suffix(1);
      return std::find(lower.begin(), lower.end(), host) != lower.end();
    };
  }
  if (auto doc = json::Parse(data); doc && doc->IsObject()) {
    if (const json::Value* log = doc->Find("log"); log && log->IsObject()) {
      const json::Value* access = log->Find("access");
      view.accessLog = !access || (access->IsString() && *access->AsString() != "none");
    }
  }
  return view;
}

}  // namespace

struct Proc::State {
  proc::Process process;
  base::Signal done;
  Exit exit;  // written before done is raised
  logs::Ring tail{kTailLines};
  std::mutex stopMu;
  bool stopped = false;
  base::Duration timeout{};
  std::shared_ptr<base::LogSink> log;
  LineCounter lines;
  const state::Journal* journal = nullptr;
  std::string changeId;

  State(proc::Process p, const std::shared_ptr<base::LogSink>& sink) : process(std::move(p)), log(sink), lines(sink) {}
};

namespace {

struct PumpSetup {
  logs::KeepHost isServer;
  std::function<void(std::string_view)> receiver;  // none while the connection log is off
};

void handleLine(Proc::State& s, const PumpSetup& setup, std::string_view raw) {
  std::string_view line = text::TrimSpace(raw);
  if (setup.receiver) {
    setup.receiver(logs::CutAtCharacter(line, kConnLineLimit));
    // Connection lines belong to the connection log alone while it is captured.
    if (xraylog::Conn(line)) return;
  }
  std::string cleaned =
      logs::Clean(line, setup.isServer ? setup.isServer : logs::KeepHost([](std::string_view) { return false; }));
  if (cleaned.empty()) return;
  s.tail.Add(cleaned);
  s.lines.Count(cleaned);
}

// Reads one output stream to its end whatever it holds, so that the core never blocks on a full pipe.
void pump(Proc::State& s, base::Stream* stream, const PumpSetup& setup) {
  if (!stream) return;
  const auto ctx = base::Context::Background();
  std::vector<char> chunk(kReadChunk);
  std::string pending;
  bool splitting = true;
  auto drain = [&] {
    while (stream->Read(ctx, chunk)) {
    }
  };
  try {
    while (splitting) {
      auto n = stream->Read(ctx, chunk);
      if (!n) break;
      pending.append(chunk.data(), *n);
      size_t start = 0;
      for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
        std::string_view line(pending.data() + start, lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        handleLine(s, setup, line);
      }
      pending.erase(0, start);
      if (pending.size() > kMaxLine) splitting = false;
    }
    if (splitting && !pending.empty()) handleLine(s, setup, pending);
  } catch (const std::exception& e) {
    logTo(s.log, base::Level::Error, "сбой чтения вывода ядра", {{"panic", e.what()}});
  } catch (...) {
    logTo(s.log, base::Level::Error, "сбой чтения вывода ядра", {{"panic", "неизвестное исключение"}});
  }
  drain();
}

}  // namespace

const base::Signal& Proc::Done() const { return s_->done; }

Exit Proc::ExitErr() const { return s_->done.Fired() ? s_->exit : Exit{}; }

std::vector<std::string> Proc::Tail(long n) const { return s_->tail.Tail(n); }

uint32_t Proc::PID() const { return s_->process.Pid(); }

base::Status Proc::Stop() {
  bool first;
  {
    std::lock_guard lock(s_->stopMu);
    first = !s_->stopped;
    s_->stopped = true;
  }
  if (s_->done.Fired()) return base::Ok();
  // There is no polite request on Windows: a core is ended at once.
  if (first && !s_->process.Kill(1)) (void)s_->process.Kill(1);
  if (s_->done.WaitFor(s_->timeout)) return base::Ok();
  if (auto killed = s_->process.Kill(1); !killed) return base::Wrap("остановка ядра", killed.error());
  if (s_->done.WaitFor(kSecondStopWait)) return base::Ok();
  return base::Fail("ядро не остановилось");
}

base::Result<Proc> Runner::Start(const std::string& configPath) const {
  if (Exe.empty()) return base::Wrap("путь к ядру не задан", base::SystemError("xray", base::win::kFileNotFound));
  if (auto info = files::Stat(Exe); !info)
    return base::Wrap(fmt::format("ядро {}", files::BaseName(Exe)), info.error());

  const std::string assets = AssetDir.empty() ? files::DirName(Exe) : AssetDir;
  std::vector<std::string> env = CleanEnv(proc::Environment());
  env.push_back("XRAY_LOCATION_ASSET=" + assets);
  proc::Command command{.program = Exe,
                        .args = {"run", "-c", configPath},
                        .env = std::move(env),
                        .dir = assets,
                        .hidden = true,
                        .in = proc::Stdio::kNull,
                        .out = proc::Stdio::kPipe,
                        .err = proc::Stdio::kPipe};
  // The core joins the job while it is still suspended; without a job, or where the system refuses it one (no
  // nested jobs), it runs unbound, which only the log tells.
  auto job = ServiceJob();
  base::Status refused = base::Ok();
  if (job) {
    command.job = *job;
    command.jobRefused = &refused;
  } else {
    logTo(Log, base::Level::Warn, "ядро не привязано к службе", {{"err", job.error()}});
  }

  std::string changeId;
  if (Journal) {
    changeId = state::NewChangeID();
    auto recorded = Journal->Record({.id = changeId, .kind = std::string(state::kXrayProcess), .key = Exe});
    if (!recorded) {
      logTo(Log, base::Level::Warn, "журнал изменений: ядро не записано", {{"err", recorded.error()}});
      changeId.clear();
    }
  }
  auto started = proc::Process::Start(command);
  if (!started) {
    if (!changeId.empty()) (void)Journal->Done(changeId);
    return base::Wrap("запуск ядра", started.error());
  }
  if (!refused) logTo(Log, base::Level::Warn, "ядро не привязано к службе", {{"err", refused.error()}});

  auto s = std::make_shared<Proc::State>(std::move(*started), Log);
  s->timeout = StopTimeout > base::Duration::zero() ? StopTimeout : kDefaultStopTimeout;
  s->journal = changeId.empty() ? nullptr : Journal;
  s->changeId = std::move(changeId);

  ConfigView view = viewConfig(configPath);
  PumpSetup setup{.isServer = view.isServer};
  if (view.accessLog) setup.receiver = ConnLog ? ConnLog : [](std::string_view) {};

  base::Detach("core reader", [s, setup] {
    std::thread out([&] { pump(*s, s->process.Stdout(), setup); });
    std::thread err([&] { pump(*s, s->process.Stderr(), setup); });
    out.join();
    err.join();
    auto code = s->process.Wait(base::Context::Background());
    if (code) {
      s->exit.code = *code;
    } else {
      s->exit.failure = code.error();
    }
    s->lines.Flush();
    if (s->journal) (void)s->journal->Done(s->changeId);
    s->done.Fire();
  });
  return Proc(std::move(s));
}

std::vector<std::string> CleanEnv(std::span<const std::string> env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    std::string name = text::AsciiLower(entry.substr(0, entry.find('=')));
    if (name.starts_with("xray_") || name.starts_with("v2ray_")) continue;
    out.push_back(entry);
  }
  return out;
}

std::string ExitCode(const Exit& exit) {
  if (exit.failure) return exit.failure->Message();
  uint32_t code = exit.code.value_or(0);
  return code <= 65535 ? std::to_string(code) : fmt::format("0x{:08X}", code);
}

std::string ExitSummary(std::span<const std::string> lines) {
  static const regex::Pattern perConnection(R"((?i)\[(?:error|warning|info|debug)\] \[\d+\] )");
  struct Group {
    std::vector<std::string_view> needles;
    bool skipConnections;
  };
  static const std::array<Group, 3> groups = {{
      {{"panic", "fatal"}, false},
      {{"failed to load config", "failed to start", "failed to listen", "failed to create", "failed to open",
        "address already in use", "only one usage of each socket address", "access is denied", "wintun"},
       false},
      {{"failed", "error"}, true},
  }};
  std::vector<std::string> causes = xraylog::Causes(lines);
  for (const auto& group : groups) {
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) {
      if (group.skipConnections && perConnection.Search(*it)) continue;
      std::string lower = text::ToLower(*it);
      for (auto needle : group.needles) {
        if (lower.find(needle) != std::string::npos) return *it;
      }
    }
  }
  return {};
}

}  // namespace xray
