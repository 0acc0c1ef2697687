// The fault soak: the service program killed (SIGKILL) at random moments while it logs in, connects and saves
// settings, and what each restart finds:
//   soak.kills     the kills made;
//   soak.failures  state files that the service's own readers refuse after a kill, files the restart set aside as
//                  damaged, and cores of a killed run still running once the next run has started.
//                  And a full disk: the save that does not fit must fail clearly and keep the old file.
// Flags: -kills N (300), -seed N (from the clock), -max-delay-ms N (1500): a kill comes up to that long after the
// run answers, or, for one run in five, while it is still starting.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "core/ipc/conn.hpp"
#include "core/secure/secure.hpp"
#include "core/state/journal.hpp"
#include "lab/control/control.hpp"
#include "os/files/files.hpp"
#include "os/pipes/pipes.hpp"
#include "os/proc/proc.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/secrets.hpp"
#include "service/internal/app/session/mark.hpp"
#include "service/internal/app/settings_rules.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The account's token: the backend ends a token at logout, so each logout is followed by a new account.
std::string tokenOf(int n) {
  std::string hex = std::to_string(n);
  return std::string(64 - hex.size(), 'c') + hex;
}
constexpr char kPath[] = "/s/soak";
constexpr char kLink[] = "https://panel.orvanta.test/s/soak?t=k";
constexpr std::string_view kServers = R"([{"remarks":"🇳🇱 Нидерланды","outbounds":[{"tag":"proxy","protocol":"socks",)"
                                      R"("settings":{"servers":[{"address":"vpn.orvanta.test","port":1080}]}}]}])";

struct Options {
  int kills = 300;
  unsigned seed = 0;
  int maxDelayMs = 1500;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  o.seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (name == "-kills") {
      o.kills = static_cast<int>(value);
    } else if (name == "-seed") {
      o.seed = static_cast<unsigned>(value);
    } else if (name == "-max-delay-ms") {
      o.maxDelayMs = static_cast<int>(value);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.kills < 1 || o.maxDelayMs < 1) return std::nullopt;
  return o;
}

// Every failure, told on the error stream with the kill it followed.
struct Failures {
  int count = 0;
  int kill = 0;
  void Add(const std::string& what) {
    ++count;
    std::fprintf(stderr, "soak: after kill %d: %s\n", kill, what.c_str());
  }
};

// Reads every state file of the data folder with the reader the service itself uses at start. Logs, the run folder
// and the write-then-rename temporaries are not state.
void checkFiles(const std::string& data, Failures& failures) {
  auto entries = files::List(data);
  if (!entries) return;  // the first run may be killed before it made the folder
  app::LoginFiles login(data, secure::Protect, secure::Unprotect);
  for (const auto& e : *entries) {
    const std::string path = files::Join(data, e.name);
    auto info = files::Lstat(path);
    if (!info || info->isDir || info->isLink || e.name.ends_with(".tmp")) continue;
    auto bad = [&](const std::string& why) { failures.Add(e.name + ": " + why); };
    if (e.name == "settings.json") {
      auto loaded = app::loadSettings(path, app::defaultSettings());
      if (loaded.error) bad(loaded.error->Message());
    } else if (e.name == "journal.json") {
      bool corrupt = false;
      state::Journal journal{path, [&](const base::Error&) { corrupt = true; }};
      auto pending = journal.Pending();
      if (corrupt || !pending.status) bad(pending.status ? "set aside as damaged" : pending.status.error().Message());
    } else if (e.name == "session-mark.json") {
      auto mark = app::loadSessionMark(path);
      if (!mark) bad(mark.error().Message());
    } else if (e.name == app::kTokenFile || e.name == app::kSubFile || e.name == app::kOwnerFile ||
               e.name == app::kMobileFile) {
      auto plain = login.Read(e.name);
      if (!plain) {
        bad(plain.error().Message());
      } else if (e.name == app::kTokenFile   ? !app::ValidToken(*plain)
                 : e.name == app::kOwnerFile ? !app::ValidOwner(*plain)
                                             : !app::ValidSubURL(*plain)) {
        bad("content breaks its rule");
      }
    } else if (e.name == "profiles.bin") {
      auto raw = files::ReadFile(path, 1 << 24);
      auto plain = raw ? secure::Unprotect(*raw) : base::Result<std::string>(base::Fail(raw.error()));
      auto decoded =
          plain ? json::Decode<app::SubCache>(*plain) : base::Result<app::SubCache>(base::Fail(plain.error()));
      if (!decoded) bad(decoded.error().Message());
    } else if (e.name.ends_with(".json")) {
      auto raw = files::ReadFile(path, 1 << 24);
      auto parsed = raw ? json::Parse(*raw) : base::Result<json::Value>(base::Fail(raw.error()));
      if (!parsed) bad(parsed.error().Message());
    } else if (e.name.ends_with(".bad") || e.name.find(".bad-") != std::string::npos) {
      bad("set aside as damaged by the last start");
      static_cast<void>(files::RemoveFile(path));  // counted once
    }
  }
}

// Processes of the core program that are still running (a zombie has ended).
std::vector<int> cores(const std::string& exe) {
  std::vector<int> pids;
  for (const auto& e : files::List("/proc").value_or(std::vector<files::Entry>{})) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(files::Join(files::Join("/proc", e.name), "exe"), ec);
    if (ec || target.string() != exe) continue;
    auto stat = files::ReadFile(files::Join(files::Join("/proc", e.name), "stat"), 4096).value_or("");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    pids.push_back(std::stoi(e.name));
  }
  return pids;
}

// Orphaned cores come to us when we are the first process of the lab's PID namespace: reap the ones that ended.
void reap(const std::vector<int>& pids) {
  for (int pid : pids) waitpid(pid, nullptr, WNOHANG);
}

// One run of the service program and its control channel.
class Run {
 public:
  Run(std::string program, std::vector<std::string> args) {
    auto child = proc::Process::Start({.program = std::move(program), .args = std::move(args)});
    if (child) child_ = std::move(*child);
  }
  bool Started() const { return child_.has_value(); }

  // Connects and waits for the answer to hello, which comes only after the whole start.
  bool Answers(const std::string& pipe) {
    auto ctx = base::Context::Background().WithTimeout(30s);
    while (!ctx.Ended() && !killed_) {
      auto conn = pipes::Dial(ctx.WithTimeout(1s), pipe);
      if (conn) {
        conn_ = std::move(*conn);
        framed_ = std::make_unique<ipc::Conn>(*conn_);
        return Call("hello").has_value();
      }
      static_cast<void>(ctx.WithTimeout(10ms).Sleep(10ms));
    }
    return false;
  }

  // One request's answer as parsed JSON; none once the run is gone.
  std::optional<json::Value> Call(std::string_view method, std::string_view params = "") {
    if (!framed_) return std::nullopt;
    auto ctx = base::Context::Background().WithTimeout(20s);
    std::string line = R"({"id":)" + std::to_string(++id_) + R"(,"method":")" + std::string(method) + "\"";
    if (!params.empty()) line += R"(,"params":)" + std::string(params);
    line += "}";
    if (!framed_->WriteFrame(ctx, line)) return std::nullopt;
    auto frame = framed_->ReadFrame(ctx);
    if (!frame || frame->empty()) return std::nullopt;
    auto parsed = json::Parse(*frame);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // Kills the run after the delay, from a thread of its own, calling `before` just before the kill.
  void KillAfter(std::chrono::milliseconds delay, std::function<void()> before) {
    killer_ = std::thread([this, delay, before = std::move(before)] {
      std::unique_lock lock(mu_);
      woken_.wait_for(lock, delay, [this] { return cancelled_; });
      if (!cancelled_) before();
      killed_ = true;
      if (child_) static_cast<void>(child_->Kill());
    });
  }
  bool Killed() const { return killed_; }

  // Waits for the kill and the end of the process.
  void Finish() {
    if (killer_.joinable()) killer_.join();
    framed_.reset();
    conn_.reset();
    if (!child_) return;
    static_cast<void>(child_->Kill());  // a no-op after the killer's
    static_cast<void>(child_->Wait(base::Context::Background().WithTimeout(20s)));
  }

  // Ends the run at once, for the last one.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    woken_.notify_all();
    Finish();
  }

 private:
  std::optional<proc::Process> child_;
  pipes::ConnPtr conn_;
  std::unique_ptr<ipc::Conn> framed_;
  int id_ = 0;
  std::thread killer_;
  std::mutex mu_;
  std::condition_variable woken_;
  bool cancelled_ = false;
  std::atomic<bool> killed_ = false;
};

std::string member(const std::optional<json::Value>& answer, std::string_view name) {
  if (!answer) return {};
  const json::Value* result = answer->Find("result");
  const json::Value* m = result ? result->Find(name) : nullptr;
  if (m == nullptr) return {};
  if (const auto* s = m->AsString()) return *s;
  if (const auto* b = m->AsBool()) return *b ? "true" : "false";
  return {};
}

// An account of the backend's for the token, with the panel's link.
bool prepareAccount(int n) {
  json::Object account{{"daysLeft", 30}, {"subUrl", kLink}, {"deviceName", "СТЕНД"}};
  return static_cast<bool>(labctl::SeedAccount(tokenOf(n), account));
}

// What the runs got done before their kills, to show that the kills came amid the work.
struct Done {
  int logins = 0, saves = 0, connects = 0, connected = 0;
  int accounts = 1;  // the current token's number
};

// A login by pairing code, approved at once by the lab.
void login(Run& run, Done& done) {
  std::string code = member(run.Call("login.start"), "code");
  if (code.empty()) return;
  if (!labctl::DecidePairing(json::Object{{"code", code}, {"subUrl", kLink}, {"token", tokenOf(done.accounts)}}))
    return;
  for (int i = 0; i < 50 && !run.Killed(); ++i) {
    auto state = member(run.Call("login.poll"), "state");
    if (state == "approved") ++done.logins;
    if (state != "waiting") return;
  }
}

// Waits while the connection is being made, so that kills also come while a core runs.
void waitConnected(Run& run) {
  for (int i = 0; i < 250 && !run.Killed(); ++i) {
    if (member(run.Call("status"), "state") != "connecting") return;
    std::this_thread::sleep_for(20ms);
  }
}

// What a user does until the kill: logs in when logged out, saves settings, connects and disconnects, and now and
// then logs out, each step chosen at random.
void work(Run& run, std::mt19937& rng, Done& done) {
  const char* patches[] = {R"({"autoConnect":true})",  R"({"autoConnect":false})",
                           R"({"autostart":false})",   R"({"autostart":true})",
                           R"({"mode":"proxy"})",      R"({"bypassProcesses":["steam.exe","C:\\Games\\a.exe"]})",
                           R"({"bypassProcesses":[]})"};
  while (!run.Killed()) {
    auto status = run.Call("status");
    if (!status) return;
    if (member(status, "state") == "connected") ++done.connected;
    if (member(status, "loggedIn") != "true") {
      login(run, done);
      continue;
    }
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        if (auto a = run.Call("settings.set", patches[rng() % std::size(patches)]); a && a->Find("result"))
          ++done.saves;
        break;
      case 3:
      case 4:
        if (auto a = run.Call("connect", R"({"profileId":"auto","mode":"proxy"})"); a && a->Find("result")) {
          ++done.connects;
          waitConnected(run);
        }
        break;
      case 5: run.Call("disconnect"); break;
      case 6:
        std::this_thread::sleep_for(50ms);  // idle, connected or not
        break;
      default:
        if (rng() % 4 == 0 && run.Call("logout") && prepareAccount(++done.accounts)) continue;
        break;
    }
  }
}

// Writes a file on the folder's file system until it is full.
bool fill(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const std::string block(64 << 10, 'x');
  size_t chunk = block.size();
  while (chunk > 0) {
    if (write(fd, block.data(), chunk) < 0) {
      if (errno != ENOSPC) break;
      chunk /= 2;  // the last blocks, down to the last byte
    }
  }
  close(fd);
  return chunk == 0;
}

// A full disk: the data folder on a small file system of its own in the lab's mount namespace, filled up after a
// first save. The save that no longer fits must answer the service's save failure and leave the old file and the
// setting as they were; once there is room again, saving works again.
void fullDisk(const std::string& service, const std::string& xray, const std::string& dir, Failures& failures) {
  const std::string disk = files::Join(dir, "disk"), data = files::Join(disk, "data");
  const std::string pipe = files::Join(dir, "full.sock"), filler = files::Join(disk, "filler");
  auto bad = [&](const std::string& what) { failures.Add("full disk: " + what); };
  if (!files::CreateDirs(disk) ||
      mount("soak", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
    bad("no file system of its own: " + std::string(std::strerror(errno)));
    return;
  }
  {
    Run run(service, {"debug", "-data", data, "-socket", pipe, "-xray", xray});
    if (!run.Started() || !run.Answers(pipe)) {
      bad("the service did not answer");
    } else if (member(run.Call("settings.set", R"({"autostart":false})"), "autostart") != "false") {
      bad("the first save failed");
    } else {
      const std::string path = files::Join(data, "settings.json");
      const std::string before = files::ReadFile(path, 1 << 20).value_or("");
      if (!fill(filler)) bad("the disk could not be filled");
      auto answer = run.Call("settings.set", R"({"autostart":true})");
      const json::Value* error = answer ? answer->Find("error") : nullptr;
      const json::Value* code = error ? error->Find("code") : nullptr;
      const json::Value* message = error ? error->Find("message") : nullptr;
      if (code == nullptr || code->AsString() == nullptr || *code->AsString() != "internal" || message == nullptr ||
          message->AsString() == nullptr ||
          *message->AsString() !=
              "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — запустите диагностику.") {
        bad("the save on a full disk answered " + (answer ? json::Write(*answer) : std::string("nothing")));
      } else {
        std::fprintf(stderr, "soak: full disk: settings.set answered %s\n", json::Write(*error).c_str());
      }
      if (files::ReadFile(path, 1 << 20).value_or("") != before || before.empty()) bad("settings.json changed");
      if (member(run.Call("settings.get"), "autostart") != "false") bad("the setting changed without its file");
      static_cast<void>(files::RemoveFile(filler));
      if (member(run.Call("settings.set", R"({"autostart":true})"), "autostart") != "true") {
        bad("no save once there was room again");
      }
    }
    run.Stop();
  }
  if (umount2(disk.c_str(), MNT_DETACH) != 0) bad("the file system stayed mounted");
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "bench-soak [-kills N] [-seed N] [-max-delay-ms N]\n");
    return 2;
  }
  if (!labctl::InLab()) {
    std::fprintf(stderr, "bench-soak: runs only inside the lab\n");
    return 1;
  }
  const std::string bin = files::DirName(*files::ModulePath());
  const std::string service = files::Join(bin, "kvelo-svc"), xray = files::Join(bin, "xray");
  const std::string dir = files::Join(files::TempDir(), "bench-soak");
  const std::string data = files::Join(dir, "data"), pipe = files::Join(dir, "kv.sock");
  static_cast<void>(files::RemoveAll(dir));
  if (!files::CreateDirs(dir) || !labctl::Reset() || !prepareAccount(1) || !labctl::SeedSubscription(kPath, kServers)) {
    std::fprintf(stderr, "bench-soak: the lab could not be prepared\n");
    return 1;
  }
  std::fprintf(stderr, "soak: seed %u, %d kills\n", options->seed, options->kills);
  std::mt19937 rng(options->seed);
  const std::vector<std::string> args = {"debug", "-data", data, "-socket", pipe, "-xray", xray};

  Failures failures;
  std::vector<int> leftCores;
  int answered = 0, connected = 0;
  Done done;
  auto began = Clock::now();
  for (int kill = 1; kill <= options->kills + 1; ++kill) {
    const bool last = kill > options->kills;
    Run run(service, args);
    if (!run.Started()) {
      failures.Add("the service did not start");
      break;
    }
    const bool duringStart = !last && rng() % 5 == 0;
    std::atomic<bool> coreAtKill = false;
    auto noteCore = [&] { coreAtKill = !cores(xray).empty(); };
    if (duringStart) run.KillAfter(std::chrono::milliseconds(rng() % 200), noteCore);
    if (run.Answers(pipe)) {
      ++answered;
      // The start is complete: whatever core the killed run left must be gone.
      reap(leftCores);
      for (int pid : cores(xray)) {
        if (std::find(leftCores.begin(), leftCores.end(), pid) != leftCores.end()) {
          failures.Add("core " + std::to_string(pid) + " of the killed run still runs");
        }
      }
      checkFiles(data, failures);  // the set-aside names the start made
      if (last) {
        run.Stop();
        break;
      }
      if (!duringStart) run.KillAfter(std::chrono::milliseconds(rng() % options->maxDelayMs), noteCore);
      work(run, rng, done);
    } else if (!run.Killed()) {
      failures.Add("the service never answered");
    }
    run.Finish();
    failures.kill = kill;
    leftCores = cores(xray);
    connected += coreAtKill ? 1 : 0;
    checkFiles(data, failures);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  failures.kill = 0;
  fullDisk(service, xray, dir, failures);

  std::printf("soak.kills %d\n", options->kills);
  std::printf("soak.failures %d\n", failures.count);
  std::fprintf(stderr,
               "soak: %d runs answered, %d logins, %d saves, %d connects answered, %d statuses connected, %d runs "
               "killed with a core running, "
               "%.0f s\n",
               answered, done.logins, done.saves, done.connects, done.connected, connected, seconds);
  std::fflush(stdout);
  // Temporaries of writes cut short by a kill are no state, but they should not pile up.
  size_t temporaries = 0;
  for (const auto& e : files::List(data).value_or(std::vector<files::Entry>{})) {
    temporaries += e.name.ends_with(".tmp") || e.name.find(".tmp-") != std::string::npos ? 1 : 0;
  }
  std::fprintf(stderr, "soak: %zu temporary files left in the data folder\n", temporaries);
  static_cast<void>(files::RemoveAll(dir));
  return 0;
}
