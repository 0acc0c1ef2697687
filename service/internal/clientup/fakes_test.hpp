// A scripted stand-in for the system adapter, an install folder and an update folder on disk, shared by the runner's
// and the updater's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto/bytes.hpp"
#include "base/crypto/hash.hpp"
#include "base/text/encoding.hpp"
#include "doctor/updcore/manifest.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"
#include "service/internal/clientup/backup.hpp"
#include "service/internal/clientup/jobs.hpp"
#include "service/internal/clientup/system.hpp"

namespace clientup::testing {

// Lets update code run against real files in a scratch folder while the system calls are scripted.
// InstallFixture lays out a small install folder, an update store and a FakeSystem that reads the
// same folder; job puts an installer into the store, and goodInstaller acts out what running it
// does to the files. FakeSystem answers from its public fields or from the functions set over
// them, and notes many of the calls in order for a test to read back. Unless scripted otherwise,
// the service's version comes from the program file in the install folder, so replacing or
// restoring that file changes the answer.
inline std::string sha256Hex(std::string_view data) { return text::Hex(crypto::Sha256(crypto::AsBytes(data))); }

// Every file below a folder with its content.
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keyed by relative path, so two snapshots compare equal whatever order the files were listed
  // in. A folder that can't be listed gives an empty map, the same as an empty folder.
  std::map<std::string, std::string> out;
  auto list = installFiles(dir);
  if (!list) return out;
  for (const std::string& rel : *list) out[rel] = *files::ReadFile(files::Join(dir, rel), 1 << 26);
  return out;
}

// The adapter with every answer scripted and every call recorded in order.
class FakeSystem final : public System {
 public:
  std::string installDir;
  // SetDisplayVersion overwrites this, so a later DisplayVersion returns what the code under test
  // wrote.
  std::string displayVersion;
  bool displayFound = true;
  std::string serviceVersion;  // what a running service names; empty: the version of the installed program
  // StopService and StartService flip this, so a query between the two fails even when
  // serviceVersion is set.
  bool serviceRunning = true;
  bool serviceKillSwitch = false;
  // 2^40 bytes, 1 TiB: a test acts out a full disk by lowering it.
  uint64_t freeSpace = 1ULL << 40;
  bool freeKnown = true;
  bool installDirOK = true;
  bool holdGiven = true;
  // Atomic so that a test can flip it while a background task polls RunnerAlive. The plain fields
  // around it are to be set before such a task starts.
  std::atomic<bool> runnerAlive{false};
  std::function<bool()> alive;                         // overrides runnerAlive
  std::function<base::Result<ServiceAnswer>()> query;  // overrides the answer built from the fields above
  // The installer: by default it does nothing and exits 0.
  std::function<std::pair<int, base::Status>(const base::Context&)> installer;
  std::function<base::Result<std::function<int()>>(const std::string&, const std::string&, const std::string&)> spawn;
  // By default no process counts as the client's window, so a test about windows has to script
  // this.
  std::function<bool(uint32_t)> ownWindow = [](uint32_t) { return false; };
  std::pair<base::Duration, bool> idle{base::Duration::zero(), false};

  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // noting.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Matches by prefix: "installer" counts both "installer" and "installer held", and "window 1"
  // would also count session 12.
  int count(std::string_view prefix) {
    int n = 0;
    for (const auto& e : events()) n += e.starts_with(prefix) ? 1 : 0;
    return n;
  }

  base::Result<bool> AcquireRunner() override { return true; }
  base::Status ArmGuard(base::Duration) override {
    note("arm");
    return base::Ok();
  }
  void DisarmGuard() override { note("disarm"); }
  std::pair<std::string, bool> DisplayVersion() override { return {displayVersion, displayFound}; }
  std::pair<uint64_t, bool> FreeSpace(const std::string&) override { return {freeSpace, freeKnown}; }
  base::Result<Hold> HoldFirewall(const std::string&) override {
    // Noted before the refusal below, so a refused hold leaves "hold" in the events with no
    // "release" after it.
    note("hold");
    if (!holdGiven) return base::Fail(base::Error("WFP: открыть сессию: отказано", base::errc::kAccessDenied));
    // Taken only now because note() locks the same mutex, which isn't recursive: locking before
    // the note would deadlock.
    std::lock_guard lock(mu_);
    holding_ = true;
    // The release function captures this fake, so a Hold must not be released after the fake is
    // gone.
    return Hold{.release = [this] {
      note("release");
      std::lock_guard lock(mu_);
      holding_ = false;
    }};
  }
  std::pair<base::Duration, bool> Idle() override { return idle; }
  bool InstallDirOK(const std::string&) override { return installDirOK; }
  base::Status LaunchWindow(const std::string&, const Window& w) override {
    // Gives texts such as "window 3 visible after-result". The suffix tells whether the result
    // file existed at the moment of the launch.
    note("window " + std::to_string(w.session) + (w.visible ? " visible" : " hidden") +
         (files::Exists(resultPath) ? " after-result" : ""));
    return base::Ok();
  }
  bool OwnWindow(uint32_t pid, const std::string&) override { return ownWindow(pid); }
  base::Result<ServiceAnswer> QueryService(const base::Context&) override {
    note("query");
    // The override comes after the note, so scripted queries are counted too.
    if (query) return query();
    if (!serviceRunning) return base::Fail("служба не работает");
    if (!serviceVersion.empty()) return ServiceAnswer{serviceVersion, serviceKillSwitch};
    // The service that runs is whatever program the install folder holds now.
    auto program = files::ReadFile(files::Join(installDir, "kvelo-svc.exe"), 1 << 20);
    if (!program || !program->starts_with("service ")) return base::Fail("служба не работает");
    // Cuts off the eight characters of "service ", so "service 0.4.8" answers 0.4.8.
    return ServiceAnswer{program->substr(8), serviceKillSwitch};
  }
  base::Status RegisterService(const std::string&) override {
    note("register");
    return base::Ok();
  }
  std::pair<int, base::Status> RunInstaller(const base::Context& ctx, const std::string&, const std::string&,
                                            const std::string&) override {
    // holding() takes and frees the mutex before note() takes it again. The word "held" proves
    // that the firewall hold was in force when the installer ran.
    note(holding() ? "installer held" : "installer");
    if (installer) return installer(ctx);
    return {0, base::Ok()};
  }
  bool RunnerAlive() override { return alive ? alive() : runnerAlive.load(); }
  void SetDisplayVersion(const std::string& v) override {
    note("display " + v);
    displayVersion = v;
  }
  base::Result<std::function<int()>> Spawn(const std::string& program, const std::string& job,
                                           const std::string& tmp) override {
    note("spawn");
    if (spawn) return spawn(program, job, tmp);
    return std::function<int()>([] { return 0; });
  }
  base::Status StartService(base::Duration) override {
    note(holding() ? "start held" : "start");
    // Starting succeeds even over a broken program file; the next QueryService is what fails,
    // since it reads that file.
    serviceRunning = true;
    return base::Ok();
  }
  base::Status StopService(base::Duration) override {
    note("stop");
    serviceRunning = false;
    return base::Ok();
  }

  std::string resultPath;  // LaunchWindow notes whether the result was written before it

 private:
  // Guards events_ and holding_ only, not the scripted fields.
  std::mutex mu_;
  std::vector<std::string> events_;
  bool holding_ = false;
};

// An install folder in a Program Files of its own, and an update folder in a private data directory with the
// downloaded installer of the target version in it.
class InstallFixture {
 public:
  InstallFixture() {
    installDir = files::Join(files::Join(scratch.path(), "Program Files"), "Orvanta VPN");
    static_cast<void>(files::CreateDirs(files::Join(installDir, "locales")));
    write("kvelo-svc.exe", "service 0.4.8");
    write("OrvantaVPN.exe", "window 0.4.8");
    write("locales/ru.json", "{\"ru\":1}");
    store = std::make_shared<ClientStore>();
    store->Dir = files::Join(files::Join(files::Join(scratch.path(), "ProgramData"), "OrvantaVPN"), "update");
    store->Now = [] { return std::chrono::system_clock::now(); };
    store->Parse = doctor::updcore::ParseClientManifest;
    store->What = "клиента";
    auto made = store->Ensure();
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and can't be
    // used in a constructor.
    EXPECT_TRUE(made) << made.error().Message();
    dir = store->Dir;
    sys = std::make_shared<FakeSystem>();
    sys->installDir = installDir;
    sys->displayVersion = "0.4.8";
    sys->resultPath = files::Join(dir, kResultFile);
  }

  // Takes a path with forward slashes relative to the install folder and creates its parent
  // folders first.
  void write(const std::string& rel, std::string_view content) {
    static_cast<void>(files::CreateDirs(files::DirName(files::Join(installDir, nativeSeparators(rel)))));
    ASSERT_TRUE(files::WriteFile(files::Join(installDir, nativeSeparators(rel)), content));
  }

  // Puts an installer of the version into the store and gives the job that installs it.
  Job job(const std::string& target = "0.5.0", std::string_view installer = "installer bytes") {
    // Hash and size are computed from the very bytes that the store receives below, so the
    // installer matches its own reference.
    doctor::updcore::FileRef ref{.Key = target,
                                 .Sha256 = sha256Hex(installer),
                                 .Size = static_cast<int64_t>(installer.size()),
                                 .Path = doctor::updcore::ClientFileName(target)};
    // The read position is shared, so copies of the reader lambda continue from one place instead
    // of starting over.
    auto at = std::make_shared<size_t>(0);
    std::string data(installer);
    auto installed = store->Install(ref, [data, at](std::span<char> buf) -> base::Result<size_t> {
      // The end is told by an error with kEof, not by a zero length. The default 15 bytes read
      // through a 10-byte buffer come as 10, then 5, then the end.
      if (*at == data.size()) return base::Fail("end", base::errc::kEof);
      size_t n = std::min(buf.size(), data.size() - *at);
      std::copy_n(data.data() + *at, n, buf.data());
      *at += n;
      return n;
    });
    EXPECT_TRUE(installed) << installed.error().Message();
    return Job{.schema = 1,
               .id = "0123456789abcdef",
               .installer = ref.Path,
               .sha256 = ref.Sha256,
               .size = ref.Size,
               .target = target,
               .current = "0.4.8",
               .installDir = installDir,
               .createdAt = 1'800'000'000};
  }

  // An installer that writes the new version's files and list, and makes the service name it.
  std::function<std::pair<int, base::Status>(const base::Context&)> goodInstaller(const std::string& version,
                                                                                  bool list = true) {
    // Captures the fixture, so the function must not be called after the fixture is destroyed.
    return [this, version, list](const base::Context&) -> std::pair<int, base::Status> {
      write("kvelo-svc.exe", "service " + version);
      write("OrvantaVPN.exe", "window " + version);
      // A file the old version doesn't have, so an update changes the set of files and not just
      // their contents.
      write("new-lib.dll", "added by " + version);
      // Without the list the program files are new but components.json is not written, which acts
      // out an installer that stopped before its end.
      if (list) {
        write("components.json", R"({"components":[{"file":"kvelo-svc.exe","sha256":")" +
                                     sha256Hex("service " + version) + R"("},{"file":"OrvantaVPN.exe","sha256":")" +
                                     sha256Hex("window " + version) + R"("}]})");
      }
      sys->displayVersion = version;
      return {0, base::Ok()};
    };
  }

  // Declared first and so destroyed last, after the store and the fake that point into it.
  labtest::Scratch scratch{"orv-update-"};
  std::string installDir;
  std::string dir;
  std::shared_ptr<ClientStore> store;
  std::shared_ptr<FakeSystem> sys;
};

}  // namespace clientup::testing
