// Install jobs, their files, the runner's start from the service, and the runner's entry.
#include "service/internal/clientup/jobs.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "base/crypto/hash.hpp"
#include "base/json/record.hpp"
#include "base/text/encoding.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/trust/trust.hpp"
#include "doctor/updcore/manifest.hpp"
#include "os/console/console.hpp"
#include "os/files/files.hpp"
#include "service/internal/clientup/backup.hpp"
#include "service/internal/clientup/runner.hpp"
#include "service/internal/logs/logger.hpp"

namespace clientup {
namespace {

// The length must match exactly and capital digits are refused, so one value has a single accepted
// spelling.
bool lowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "C:\x", "C:/x" and a double-backslash prefix pass on any platform, while "C:x" fails because its
// third character is no separator. A leading "/" counts only where "/" is the system's separator.
bool absolutePath(std::string_view p) {
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  if (p.starts_with("\\\\")) return true;
  return files::Separator() == '/' && p.starts_with("/");
}

// A log on a private file: one record a line, Info and above, error texts already masked by the callers.
class FileLog final : public base::LogSink {
 public:
  explicit FileLog(files::File f) : f_(std::move(f)) {}
  void Write(base::Level level, std::string_view message, std::span<const base::Field> fields) override {
    if (level < base::Level::Info) return;
    // Write and Close take the same lock, so a close waits for a record being written, and
    // validity is tested under that lock.
    std::lock_guard lock(mu_);
    if (!f_.valid()) return;
    static_cast<void>(f_.Write(logs::FormatRecord(std::chrono::system_clock::now(), level, message, fields)));
  }
  void Close() {
    std::lock_guard lock(mu_);
    if (f_.valid()) static_cast<void>(f_.Close());
  }

 private:
  std::mutex mu_;
  files::File f_;
};

// Stands in when the log file can't be created, so callers can write without testing for a null
// sink.
class Discard final : public base::LogSink {
 public:
  void Write(base::Level, std::string_view, std::span<const base::Field>) override {}
};

}  // namespace

std::string newJobID() {
  std::array<uint8_t, 8> b{};
  if (!crypto::RandomBytes(b)) {
    // The system's random source never fails in practice; the time keeps ids apart if it does.
    uint64_t t = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    // Takes the lowest byte first: t = 0x0102 gives b[0] = 0x02 and b[1] = 0x01, with zeros after
    // them.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
  }
  // Eight bytes make 16 digits, the length validJobID requires.
  return text::Hex(b);
}

bool validJobID(std::string_view id) { return lowerHex(id, 16); }

// Runs on each job ReadJob decodes and stops at the first field that fails. The schema comes
// first, since the other fields have a known meaning only in format 1.
base::Status checkJob(const Job& job) {
  if (job.schema != 1) return base::Fail(fmt::format("незнакомый формат задания: {}", job.schema));
  if (!validJobID(job.id)) return base::Fail("неверный номер задания");
  // The name must be a bare file name. The backslash is looked for separately, so "..\x.exe" is
  // refused even where BaseName splits at "/" alone.
  if (!doctor::updcore::IsInstallerName(job.installer) || files::BaseName(job.installer) != job.installer ||
      job.installer.find('\\') != std::string::npos) {
    return base::Fail("неверное имя установщика");
  }
  if (!lowerHex(job.sha256, 64)) return base::Fail("неверный sha256 установщика");
  // Both ends are allowed: 1 byte and exactly 64 MiB (67108864) pass, 0 and 67108865 don't.
  if (job.size < 1 || job.size > kMaxInstallerSize) return base::Fail("неверный размер установщика");
  if (job.target.empty() || job.current.empty()) return base::Fail("в задании нет версии");
  if (!absolutePath(job.installDir)) return base::Fail("неверная папка установки");
  return base::Ok();
}

base::Result<Job> ReadJob(const std::string& path) {
  auto t = doctor::trust::openTrusted(path, kJobLimit);
  if (!t) return base::Fail(t.error());
  // The text is already in t->contents, so the handle is released before decoding.
  static_cast<void>(t->file.Close());
  auto job = json::Decode<Job>(t->contents);
  if (!job) return base::Fail("задание не разобрано");
  if (auto st = checkJob(*job); !st) return base::Fail(st.error());
  return std::move(*job);
}

// Unlike ReadJob, this checks no field values after decoding; the caller gets them as they stand
// in the file.
base::Result<Result> readResult(const std::string& path) {
  auto t = doctor::trust::openTrusted(path, kJobLimit);
  if (!t) return base::Fail(t.error());
  static_cast<void>(t->file.Close());
  auto r = json::Decode<Result>(t->contents);
  if (!r) return base::Fail("итог не разобран");
  return std::move(*r);
}

// A file that is already gone counts as success, so the call can be repeated; other errors reach
// the caller.
base::Status removeIfThere(const std::string& path) {
  auto st = files::RemoveFile(path);
  if (!st && !st.error().Is(base::errc::kNotFound)) return st;
  return base::Ok();
}

// The first entry of a session keeps its other fields and a later one can only turn visible on.
// Session 1 hidden with "S-1", merged with session 1 visible with "S-2", gives one visible entry
// with "S-1". Repeats inside a single list are folded too.
std::vector<Window> mergeWindows(const std::vector<Window>& a, const std::vector<Window>& b) {
  std::vector<Window> out;
  auto add = [&](const Window& w) {
    for (Window& have : out) {
      if (have.session == w.session) {
        have.visible = have.visible || w.visible;
        return;
      }
    }
    out.push_back(w);
  };
  for (const Window& w : a) add(w);
  for (const Window& w : b) add(w);
  return out;
}

std::vector<Window> collectWindows(const std::string& dir, const Job& job) {
  auto t = doctor::trust::openTrusted(files::Join(dir, kWindowsFile), kJobLimit);
  if (!t) return job.windows;
  static_cast<void>(t->file.Close());
  auto note = json::Decode<WindowsNote>(t->contents);
  // A note left by another job describes other windows, so it is ignored just like a missing or
  // unreadable one, and the job's own list is returned unchanged.
  if (!note || note->jobId != job.id) return job.windows;
  return mergeWindows(job.windows, note->windows);
}

// Best effort: a failed removal doesn't stop the ones after it. Call it only when no runner is
// alive, because "run" holds the runner's program and "tmp" is the folder handed to it by
// startJob.
void removeStale(const std::string& dir, const std::string& installDir, bool keepBackup) {
  static_cast<void>(files::RemoveAll(files::Join(dir, "run")));
  static_cast<void>(files::RemoveAll(files::Join(dir, "tmp")));
  if (!keepBackup) static_cast<void>(files::RemoveAll(files::Join(dir, "backup")));
  static_cast<void>(files::RemoveFile(files::Join(dir, "guard.xml")));
  static_cast<void>(files::RemoveFile(files::Join(dir, kWindowsFile)));
  if (installDir.empty()) return;
  auto list = installFiles(installDir);
  if (!list) return;
  for (const std::string& rel : *list) {
    // Set-aside files carry a tail after the infix, so it is searched for anywhere in the name,
    // while the marker of new files must end it.
    if (rel.find(kOldInfix) != std::string::npos || rel.ends_with(kNewSuffix)) {
      static_cast<void>(files::RemoveFile(files::Join(installDir, rel)));
    }
  }
}

base::Result<std::string> copyExeForRun(const std::string& dir, const std::string& exe, const std::string& id) {
  std::string runDir = files::Join(dir, "run");
  if (auto st = doctor::trust::mkdirPrivate(runDir); !st) return base::Fail(st.error());
  if (auto st = doctor::trust::checkDir(runDir); !st) return base::Fail(st.error());
  std::string copy = files::Join(runDir, "kvelo-svc-" + id + ".exe");
  static_cast<void>(files::RemoveFile(copy));

  // The handle stays open until the function returns, so the sums below are compared while it
  // still shares the program for reading only.
  auto from = files::File::Open(exe, {.access = files::Access::kRead, .share = files::kShareRead});
  if (!from) return base::Fail(from.error());
  auto to = doctor::trust::createPrivate(copy);
  if (!to) return base::Fail(to.error());
  std::vector<base::Error> failures;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = from->Read(buf);
    if (!n) {
      failures.push_back(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = to->Write(std::string_view(buf.data(), *n)); !w) {
      failures.push_back(w.error());
      break;
    }
  }
  // Sync and Close run even after a failed read or write, so their errors are joined to the first,
  // and the copy is closed before it is removed or hashed.
  if (auto s = to->Sync(); !s) failures.push_back(s.error());
  if (auto c = to->Close(); !c) failures.push_back(c.error());
  if (!failures.empty()) {
    static_cast<void>(files::RemoveFile(copy));
    return base::Fail(joinErrors(failures));
  }
  std::string sum = fileSum(copy);
  // The empty sum is tested first, because two empty sums would compare equal and let an unhashed
  // copy through.
  if (sum.empty() || sum != fileSum(exe)) {
    static_cast<void>(files::RemoveFile(copy));
    return base::Fail("копия службы не совпала с файлом");
  }
  return copy;
}

base::Result<std::function<int()>> startJob(System& sys, doctor::updcore::StoreFiles& st, const Job& job,
                                            const std::string& exe) {
  std::string body = json::Encode(job);
  // An older result goes before the new job is written, so it can't be taken for the outcome of
  // this one.
  static_cast<void>(removeIfThere(files::Join(st.Dir, kResultFile)));
  if (auto w = st.WriteAtomic(kJobFile, body); !w) return base::Fail(w.error());
  // Each failure after the job is written passes through here, so no job file stays without a
  // runner. The copy and "tmp" are left for removeStale.
  auto undo = [&](const base::Error& e) {
    static_cast<void>(files::RemoveFile(files::Join(st.Dir, kJobFile)));
    return base::Fail(e);
  };
  auto copy = copyExeForRun(st.Dir, exe, job.id);
  if (!copy) return undo(copy.error());
  std::string tmp = files::Join(st.Dir, "tmp");
  if (auto made = doctor::trust::mkdirPrivate(tmp); !made) return undo(made.error());
  // Comes last: the runner reads the job file on starting, so the file, the program copy and "tmp"
  // must exist by now.
  auto wait = sys.Spawn(*copy, files::Join(st.Dir, kJobFile), tmp);
  if (!wait) return undo(wait.error());
  return std::move(*wait);
}

RunLog openRunLog(const std::string& dir) {
  std::string path = files::Join(dir, kRunLog);
  static_cast<void>(files::RemoveFile(path));
  auto f = doctor::trust::createPrivate(path);
  if (!f) return {std::make_shared<Discard>(), [] {}};
  auto log = std::make_shared<FileLog>(std::move(*f));
  // The closure shares ownership of the log, so close stays valid even if the sink pointer is
  // dropped first.
  return {log, [log] { log->Close(); }};
}

int runExecutor(const std::shared_ptr<System>& sys, const std::string& jobPath, const RunnerTiming& t) {
  std::string dir = files::DirName(jobPath);
  // The update folder and its parent are checked before anything in them is read or written. There
  // is no log yet, so refusals go to the console.
  if (!doctor::trust::checkDir(files::DirName(dir)) || !doctor::trust::checkDir(dir)) {
    console::WriteLine(console::Stream::kErr, "папка обновления не прошла проверку");
    return kExitRefused;
  }
  // Must precede openRunLog, which deletes the previous log: a second runner would otherwise
  // remove the log of the one at work. An error and a plain "not acquired" both refuse.
  auto held = sys->AcquireRunner();
  if (!held || !*held) {
    console::WriteLine(console::Stream::kErr, "другая установка уже идёт");
    return kExitRefused;
  }
  RunLog log = openRunLog(dir);
  auto job = ReadJob(jobPath);
  if (!job) {
    log.sink->Write(base::Level::Error, "задание не прочитано",
                    std::array{base::Field("err", doctor::mask::MaskLog(job.error().Message()))});
    log.close();
    return kExitRefused;
  }
  log.sink->Write(
      base::Level::Info, "исполнитель запущен",
      std::array{base::Field("job", job->id), base::Field("from", job->current), base::Field("to", job->target)});

  auto st = std::make_shared<ClientStore>();
  st->Dir = dir;
  st->Now = [] { return std::chrono::system_clock::now(); };
  st->Log = log.sink;
  st->Parse = doctor::updcore::ParseClientManifest;
  st->What = "клиента";
  st->DownloadBase = base::Duration::zero();

  Runner r(
      sys, dir, *job, t, log.sink, [] { return std::chrono::system_clock::now(); }, st);
  int code = r.runGuarded();
  // The exit code is written before close, since the sink drops records once its file is closed.
  log.sink->Write(base::Level::Info, "исполнитель закончил", std::array{base::Field("code", code)});
  log.close();
  return code;
}

int RunExecutor(const std::vector<std::string>& args) {
  harden();
  // The path must be absolute because its folder becomes the update folder, and a bare "job.json"
  // would depend on the current directory.
  if (args.size() != 1 || !absolutePath(args[0])) {
    console::WriteLine(console::Stream::kErr, "нужен полный путь к заданию");
    return kExitRefused;
  }
  return runExecutor(NewSystem(files::DirName(args[0])), args[0], RunnerTiming{});
}

}  // namespace clientup
