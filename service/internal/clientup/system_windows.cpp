// The adapter on Windows: the runner lock on runner.lock, the guard task through schtasks.exe, the service control
// manager, the version question over the control pipe, the silent installer, the runner's start, the firewall hold,
// the window relaunch in a user's session, the uninstall key, idle time, free space and the folder checks.
#include <windows.h>
// Headers that need windows.h first.
#include <sddl.h>
#include <shlobj.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "doctor/trust/trust.hpp"
#include "doctor/updcore/child.hpp"
#include "doctor/updcore/util.hpp"
#include "os/files/files.hpp"
#include "os/pipes/pipes.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"
#include "service/internal/clientup/backup.hpp"
#include "service/internal/clientup/guard.hpp"
#include "service/internal/clientup/system.hpp"
#include "service/internal/killswitch/killswitch.hpp"

namespace clientup {
namespace {

using namespace std::chrono_literals;

// The registry calls take this through data(), so it has to stay a view of a whole literal, whose
// terminating zero follows the last character.
constexpr std::wstring_view kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvanta VPN";
constexpr std::string_view kPipe = R"(\\.\pipe\kvelo-vpn)";
// WTSSessionInfoEx, which the MinGW headers lack.
constexpr auto kSessionInfoEx = static_cast<WTS_INFO_CLASS>(25);

// Win32 reports a failed open as null from some calls and as INVALID_HANDLE_VALUE from others, so
// neither is passed to CloseHandle.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Handles of the service control manager are closed with CloseServiceHandle; CloseHandle does not
// fit them, hence a second owner type.
struct ScCloser {
  void operator()(SC_HANDLE h) const {
    if (h != nullptr) CloseServiceHandle(h);
  }
};
using OwnedSc = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

// Takes a copy and lowers it in place by length, so the caller's string stays as it was.
std::wstring lowerW(std::wstring s) {
  CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

// Ordinal comparison without case, independent of the user's locale. It compares text only: a
// short name or a link to the same folder counts as different.
bool sameFold(const std::string& a, const std::string& b) {
  return CompareStringOrdinal(base::Wide(a).c_str(), -1, base::Wide(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Stops at three characters so that a drive root keeps its separator: "C:\" stays as it is, while
// "C:\Apps\\" becomes "C:\Apps".
std::string withoutTrailingSeparator(std::string p) {
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

std::optional<std::string> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    // The shell's contract has the caller free the buffer whether or not the call succeeded.
    CoTaskMemFree(path);
    return std::nullopt;
  }
  std::string out = base::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(path)));
  CoTaskMemFree(path);
  return out;
}

// The variables of the service's environment with TEMP and TMP pointing into the folder.
std::vector<std::string> installerEnv(const std::string& tmp) {
  std::vector<std::string> env;
  for (const std::string& e : doctor::updcore::ChildEnv({})) {
    // An entry without '=' makes find return npos, and the whole entry is then taken as the name.
    std::string name = e.substr(0, e.find('='));
    std::wstring lower = lowerW(base::Wide(name));
    // Windows ignores case in variable names, so "Temp" and "TMP" are dropped in any spelling.
    // Otherwise the block would hold two values for one name, and the child might read the old
    // one.
    if (lower == L"temp" || lower == L"tmp") continue;
    env.push_back(e);
  }
  env.push_back("TEMP=" + tmp);
  env.push_back("TMP=" + tmp);
  return env;
}

// Builds the block CreateProcessW expects: each entry ends with a zero and one more zero ends the
// list. "A=1" and "B=2" become A=1, zero, B=2, zero, zero.
std::wstring envBlock(const std::vector<std::string>& env) {
  std::wstring out;
  for (const std::string& e : env) {
    out += base::Wide(e);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// A child under CreateProcessW with a raw command line; the process handle.
base::Result<PROCESS_INFORMATION> startRaw(const std::string& program, std::wstring line, const std::string& dir,
                                           const std::vector<std::string>& env, DWORD flags) {
  // The show-window flag makes the child's first window start hidden, unless the child decides
  // otherwise itself.
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  std::wstring block = envBlock(env);
  std::wstring wdir = base::Wide(dir);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, which is why it is taken by value and passed
  // as a mutable buffer. No handles are inherited. The Unicode flag must accompany the wide
  // environment block, and an empty folder means the caller's current one.
  if (!CreateProcessW(base::Wide(program).c_str(), line.data(), nullptr, nullptr, FALSE,
                      flags | CREATE_UNICODE_ENVIRONMENT, block.data(), wdir.empty() ? nullptr : wdir.c_str(), &si,
                      &pi)) {
    return base::Fail(base::LastSystemError("CreateProcessW").Wrap(files::BaseName(program)));
  }
  // Only the process handle is left for the caller, who must close it; RunInstaller and Spawn put
  // it into an OwnedHandle.
  CloseHandle(pi.hThread);
  pi.hThread = nullptr;
  return pi;
}

// Runs a program of ours to its end within the limit; a non-zero exit is the error. At the limit it is killed.
base::Status runWaited(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                       base::Duration limit, std::string_view lateText) {
  proc::Command c{.program = program, .args = args, .env = doctor::updcore::ChildEnv({}), .dir = dir};
  auto p = proc::Process::Start(c);
  if (!p) return base::Fail(p.error());
  // Any wait that yields no exit code takes the same path: the child is killed and lateText is the
  // error, whatever ended the wait.
  auto code = p->Wait(base::Context::Background().WithTimeout(limit));
  if (!code) {
    static_cast<void>(p->Kill(1));
    return base::Fail(std::string(lateText));
  }
  if (*code != 0) return base::Fail(files::BaseName(program) + ": код выхода " + proc::ExitCodeText(*code));
  return base::Ok();
}

// Opens the manager into the caller's variable and returns the service, so both handles live as
// long as the caller needs them. On failure the manager is closed again and scm is empty. Full
// access is asked for, so the calling process needs administrator rights.
base::Result<OwnedSc> openService(OwnedSc& scm) {
  scm.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return base::Fail(base::LastSystemError("OpenSCManagerW"));
  OwnedSc svc(OpenServiceW(scm.get(), base::Wide(kServiceName).c_str(), SERVICE_ALL_ACCESS));
  if (!svc) {
    // The error is read before scm is closed, because closing a handle may overwrite the thread's
    // last error.
    auto e = base::LastSystemError("OpenServiceW");
    scm.reset();
    return base::Fail(e);
  }
  return svc;
}

// The process form of the status also carries the process id, which QueryService and StopService
// rely on; it is 0 when the service has no process.
base::Result<SERVICE_STATUS_PROCESS> queryStatus(SC_HANDLE svc) {
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof(st), &needed)) {
    return base::Fail(base::LastSystemError("QueryServiceStatusEx"));
  }
  return st;
}

// Polls every 300 ms. The state is checked before the deadline, so even a zero limit gets one
// look, and the wait can overrun the limit by about one pause. A failed query ends the wait at
// once.
base::Status waitServiceState(SC_HANDLE svc, DWORD wanted, base::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto st = queryStatus(svc);
    if (!st) return base::Fail(st.error());
    if (st->dwCurrentState == wanted) return base::Ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail("служба не перешла в нужное состояние вовремя");
    }
    std::this_thread::sleep_for(300ms);
  }
}

// False covers both a timeout and a failed wait. The handle needs SYNCHRONIZE access. The time is
// cut to whole milliseconds, so anything under 1 ms only checks the present state.
bool waitProcess(HANDLE h, base::Duration d) {
  return WaitForSingleObject(h, static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())) ==
         WAIT_OBJECT_0;
}

// Time since the last input in one session, by the session's own pair of times. No value means the
// system did not tell, and Idle then gives up on the whole answer.
std::optional<std::pair<base::Duration, bool>> sessionIdle(DWORD session) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, kSessionInfoEx, &buf, &bytes)) {
    return std::nullopt;
  }
  std::optional<std::pair<base::Duration, bool>> out;
  // The structure is read by offset: the level at 0, the last input time at 192 and the current
  // time at 200. The last one is 8 bytes long, so 208 is the least size that holds all three.
  if (bytes >= 208) {
    const auto* raw = reinterpret_cast<const uint8_t*>(buf);
    DWORD level = 0;
    LARGE_INTEGER last{}, now{};
    memcpy(&level, raw, sizeof(level));
    memcpy(&last, raw + 192, sizeof(last));
    memcpy(&now, raw + 200, sizeof(now));
    // A last input time of 0 means none was recorded, and a current time before it would give a
    // negative idle time; both leave the answer unknown.
    if (level == 1 && last.QuadPart > 0 && now.QuadPart > 0 && now.QuadPart >= last.QuadPart) {
      // The times count 100 ns steps, hence the factor: a difference of 600,000,000 is
      // 60,000,000,000 ns, or one minute.
      out = std::pair{
          std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds((now.QuadPart - last.QuadPart) * 100)),
          true};
    }
  }
  // The buffer belongs to the terminal services library and is freed on this path whether or not
  // its contents were usable.
  WTSFreeMemory(buf);
  return out;
}

// The object keeps only the folder, the lock's path and the lock handle. The service methods open
// the manager and the service anew on each call, so no service handle outlives its call.
class WinSystem final : public System {
 public:
  explicit WinSystem(std::string dir) : dir_(std::move(dir)), lockPath_(files::Join(dir_, "runner.lock")) {}

  base::Result<bool> AcquireRunner() override {
    // Twenty tries 50 ms apart give about a second. RunnerAlive in another process opens the same
    // file for a moment, which also refuses this exclusive open, so a single refusal does not
    // prove that a runner exists.
    for (int i = 0; i < 20; ++i) {
      // Share mode 0 is the lock itself: while this handle is open, other opens of the file for
      // reading or writing fail with a sharing violation. The reparse flag opens a link itself and
      // not its target, so the deletion on close cannot reach another file.
      HANDLE h =
          CreateFileW(base::Wide(lockPath_).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        lock_ = h;  // closed by the system when the process ends, which deletes the file
        return true;
      }
      DWORD err = GetLastError();
      // Only a sharing violation means that someone holds the file; another error, such as a
      // missing folder, would not pass with waiting and is returned at once.
      if (err != ERROR_SHARING_VIOLATION) return base::Fail(base::SystemError("CreateFileW", err));
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool RunnerAlive() override {
    // Our own lock would refuse the probe below too, but the handle already gives the answer.
    if (lock_ != nullptr) return true;
    // The probe shares everything, so a refusal comes from the holder's share mode. It never
    // creates the file: with no runner there is normally none, and the open fails with a different
    // error, which counts as not alive.
    HANDLE h =
        CreateFileW(base::Wide(lockPath_).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
  }

  base::Status ArmGuard(base::Duration delay) override {
    std::string path = files::Join(dir_, "guard.xml");
    // A file left by an earlier run is removed first, so that the definition is written into a
    // newly created one.
    static_cast<void>(files::RemoveFile(path));
    auto f = doctor::trust::createPrivate(path);
    if (!f) return base::Fail(f.error());
    std::string sc = files::Join(doctor::updcore::SystemDir(), "sc.exe");
    // The delay is cut to whole seconds and added to the wall clock, since the task starts at a
    // local date and time.
    std::time_t t = std::time(nullptr) + std::chrono::duration_cast<std::chrono::seconds>(delay).count();
    std::tm local{};
    localtime_s(&local, &t);
    // The C library counts years from 1900 and months from 0: 126 and 0 become 2026 and 1.
    LocalTime start{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
    std::vector<base::Error> failures;
    if (auto w = f->Write(guardTaskXML(start, sc)); !w) failures.push_back(w.error());
    // Close is checked as well as Write, because a failure may surface only there; a half-written
    // definition must not reach the scheduler.
    if (auto c = f->Close(); !c) failures.push_back(c.error());
    if (!failures.empty()) {
      static_cast<void>(files::RemoveFile(path));
      return base::Fail(joinErrors(failures));
    }
    // /F replaces a task of the same name, so arming again moves the start time. The scheduler
    // keeps its own copy of the definition, so the file can go whether or not the call succeeded.
    auto made = schtasks({"/Create", "/TN", std::string(kGuardTask), "/XML", path, "/F"});
    static_cast<void>(files::RemoveFile(path));
    return made;
  }

  void DisarmGuard() override { static_cast<void>(schtasks({"/Delete", "/TN", std::string(kGuardTask), "/F"})); }

  std::pair<std::string, bool> DisplayVersion() override {
    HKEY key = nullptr;
    // The 64-bit view is named explicitly, so that a 32-bit build would read the same key.
    // SetDisplayVersion does likewise.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey.data(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
      return {"", false};
    }
    wchar_t buf[512];
    // One character is held back: 512 characters are 1024 bytes, of which 1022 are offered. A
    // longer value fails the query and counts as no version.
    DWORD size = sizeof(buf) - sizeof(wchar_t);
    DWORD type = 0;
    LSTATUS rc = RegQueryValueExW(key, L"DisplayVersion", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {"", false};
    // The size is in bytes and usually includes the terminator, which the registry does not
    // guarantee. "1.2" stored with it is 8 bytes: n starts at 4 and is trimmed to 3.
    size_t n = size / sizeof(wchar_t);
    while (n > 0 && buf[n - 1] == L'\0') --n;
    return {base::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n)), true};
  }

  void SetDisplayVersion(const std::string& version) override {
    HKEY key = nullptr;
    // The key is opened, never created: without an installed entry nothing is written. Failures
    // stay silent, as the method has no result.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey.data(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
      return;
    }
    std::wstring w = base::Wide(version);
    // The registry wants the size in bytes with the terminator: "1.2.3" gives (5 + 1) * 2 = 12.
    RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                   static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }

  std::pair<uint64_t, bool> FreeSpace(const std::string& path) override {
    ULARGE_INTEGER avail{};
    // The first output is what this caller may use, so a disk quota can make it less than the
    // volume's free space.
    if (!GetDiskFreeSpaceExW(base::Wide(path).c_str(), &avail, nullptr, nullptr)) return {0, false};
    return {avail.QuadPart, true};
  }

  base::Result<Hold> HoldFirewall(const std::string& installDir) override {
    return HoldWith(killswitch::NewEngine(killswitch::kUpdateHold), installDir);
  }

  std::pair<base::Duration, bool> Idle() override {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return {{}, false};
    std::optional<base::Duration> least;
    bool failed = false;
    for (DWORD i = 0; i < count && !failed; ++i) {
      // Session 0 belongs to services and has no user at the keyboard; disconnected sessions are
      // skipped as well.
      if (sessions[i].State != WTSActive || sessions[i].SessionId == 0) continue;
      auto idle = sessionIdle(sessions[i].SessionId);
      if (!idle) {
        // One unreadable session spoils the answer: its user might be typing right now, and the
        // minimum of the others would hide that.
        failed = true;
        break;
      }
      // The busiest user decides: with sessions idle for 40 and 3 minutes the answer is 3.
      if (!least || idle->first < *least) least = idle->first;
    }
    WTSFreeMemory(sessions);
    if (failed || !least) return {{}, false};
    return {*least, true};
  }

  bool InstallDirOK(const std::string& installDir) override {
    // Separators are stripped before and after taking the parent, so "C:\Program Files\App\" is
    // judged by "C:\Program Files". A deeper folder has another parent and is refused.
    std::string parent = withoutTrailingSeparator(files::DirName(withoutTrailingSeparator(installDir)));
    for (REFKNOWNFOLDERID id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86}) {
      auto known = knownFolder(id);
      // An unresolved folder ends the check with a refusal; the second folder is not asked for
      // when the first already matched.
      if (!known) return false;
      if (sameFold(parent, withoutTrailingSeparator(*known))) return true;
    }
    return false;
  }

  base::Status LaunchWindow(const std::string& program, const Window& w) override {
    if (w.session == 0) return base::Fail("нет сеанса");
    HANDLE raw = nullptr;
    // Windows grants this call only to a process running as LocalSystem, so it fails when run by
    // an ordinary administrator.
    if (!WTSQueryUserToken(w.session, &raw)) return base::Fail(base::LastSystemError("WTSQueryUserToken"));
    OwnedHandle token(raw);
    std::string user = tokenUser(token.get());
    // S-1-5-18 is the LocalSystem account. The window must run as the person in the session, so a
    // token with that account, or with no readable user, is refused.
    if (user.empty() || user == "S-1-5-18") return base::Fail("токен не человека");
    // The session number may have passed to someone else since the window was recorded. An empty
    // sid skips this comparison.
    if (!w.sid.empty() && user != w.sid) return base::Fail("в сеансе другой пользователь");
    LPVOID env = nullptr;
    // Builds the user's own variables; a null block would hand the window those of this process.
    if (!CreateEnvironmentBlock(&env, token.get(), FALSE)) {
      return base::Fail(base::LastSystemError("CreateEnvironmentBlock"));
    }
    std::wstring line = L"\"" + base::Wide(program) + L"\"" + (w.visible ? L"" : L" --hidden");
    std::wstring dir = base::Wide(files::DirName(program));
    // The interactive desktop of the session, where the user can see the window. The array is
    // writable because lpDesktop is not a pointer to const.
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessAsUserW(token.get(), base::Wide(program).c_str(), line.data(), nullptr, nullptr, FALSE,
                                   CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, env, dir.c_str(), &si, &pi);
    // The error is taken before the environment block is destroyed, since that call may change the
    // last error.
    auto err = ok ? std::optional<base::Error>() : base::LastSystemError("CreateProcessAsUserW");
    DestroyEnvironmentBlock(env);
    if (!ok) return base::Fail(*err);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return base::Ok();
  }

  bool OwnWindow(uint32_t pid, const std::string& installDir) override {
    // Process ids are reused, so the id alone proves nothing; the path of the running image is
    // compared with the expected program. An unreadable path counts as not ours.
    auto image = proc::ImagePath(pid);
    if (!image) return false;
    return sameFold(*image, files::Join(installDir, kDesktopProgram));
  }

  base::Result<ServiceAnswer> QueryService(const base::Context& ctx) override {
    OwnedSc scm;
    auto svc = openService(scm);
    if (!svc) return base::Fail(svc.error());
    auto st = queryStatus(svc->get());
    if (!st) return base::Fail(st.error());
    // The process id is needed below to check who serves the pipe, so a service that is still
    // starting or stopping is not asked.
    if (st->dwCurrentState != SERVICE_RUNNING || st->dwProcessId == 0) return base::Fail("служба не работает");
    auto conn = pipes::Dial(ctx, std::string(kPipe));
    if (!conn) {
      if (conn.error().SystemCode() == ERROR_ACCESS_DENIED) return base::Fail(std::string(kPipeTakenText), kPipeTaken);
      return base::Fail(conn.error());
    }
    auto server = (*conn)->ServerProcessId();
    if (!server) return base::Fail("канал без дескриптора");
    // Any process can create a pipe by this name first. Only the process that the service manager
    // names as the service is asked; this check has to come before askService, or a stranger's
    // answer would pass for the service's version.
    if (*server != st->dwProcessId) return base::Fail(std::string(kPipeTakenText), kPipeTaken);
    auto answer = askService(ctx, **conn);
    static_cast<void>((*conn)->Close());
    return answer;
  }

  base::Status RegisterService(const std::string& program) override {
    return runWaited(program, {"install"}, files::DirName(program), 60s, "kvelo-svc install не закончил вовремя");
  }

  std::pair<int, base::Status> RunInstaller(const base::Context& ctx, const std::string& installer,
                                            const std::string& installDir, const std::string& workDir) override {
    // The installer reads the folder after /D= to the end of the line, unquoted.
    std::wstring line = L"\"" + base::Wide(installer) + L"\" /S /UPDATE /D=" + base::Wide(installDir);
    auto pi = startRaw(installer, line, workDir, installerEnv(workDir), CREATE_NO_WINDOW);
    if (!pi) return {0, base::Fail(pi.error())};
    OwnedHandle process(pi->hProcess);
    auto job = doctor::updcore::AttachJob(pi->dwProcessId);  // without a job the installer runs on its own
    for (;;) {
      // The wait is cut into 100 ms slices so that the context's end is noticed soon while the
      // installer is still running.
      DWORD w = WaitForSingleObject(process.get(), 100);
      if (w == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (!GetExitCodeProcess(process.get(), &code))
          return {0, base::Fail(base::LastSystemError("GetExitCodeProcess"))};
        // Callers must look at the status before the code: the error returns also carry 0, and an
        // exit code of 0xFFFFFFFF becomes -1 here with an Ok status.
        return {static_cast<int>(code), base::Ok()};
      }
      if (w == WAIT_FAILED) return {0, base::Fail(base::LastSystemError("WaitForSingleObject"))};
      if (ctx.Ended()) {
        // The job is killed first, then the installer by its own handle, which also covers the
        // case of no job. The wait gives it up to 10 s to go before the caller touches its files.
        if (job) job->Kill();
        TerminateProcess(process.get(), 1);
        waitProcess(process.get(), 10s);
        return {-1, base::Fail(ctx.Err().error())};
      }
    }
  }

  base::Result<std::function<int()>> Spawn(const std::string& program, const std::string& jobFile,
                                           const std::string& tmpDir) override {
    std::wstring line = base::Wide(proc::CommandLine(program, {"update-run", jobFile}));
    DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    auto env = installerEnv(tmpDir);
    // The runner has to outlive its starter, so it asks to leave the starter's job. A job that
    // does not allow this refuses with access denied, and the second attempt stays inside it.
    // startRaw takes the line by value, so the retry gets it unchanged.
    auto pi = startRaw(program, line, files::DirName(program), env, flags | CREATE_BREAKAWAY_FROM_JOB);
    if (!pi && pi.error().SystemCode() == ERROR_ACCESS_DENIED) {
      pi = startRaw(program, line, files::DirName(program), env, flags);
    }
    if (!pi) return base::Fail(pi.error());
    // std::function needs a copyable target and OwnedHandle is not one, hence the shared pointer.
    // The handle closes when the last copy of the function goes, which does not end the runner.
    auto process = std::make_shared<OwnedHandle>(pi->hProcess);
    return std::function<int()>([process] {
      WaitForSingleObject(process->get(), INFINITE);
      DWORD code = 0;
      // A runner whose exit code cannot be read counts as having ended with 2, not with success.
      if (!GetExitCodeProcess(process->get(), &code)) return 2;
      return static_cast<int>(code);
    });
  }

  base::Status StartService(base::Duration limit) override {
    OwnedSc scm;
    auto svc = openService(scm);
    if (!svc) return base::Fail(svc.error());
    if (!::StartServiceW(svc->get(), 0, nullptr)) {
      DWORD err = GetLastError();
      // Windows also gives this error for a service that is still starting; the wait below then
      // covers the rest of the start.
      if (err != ERROR_SERVICE_ALREADY_RUNNING) return base::Fail(base::SystemError("StartServiceW", err));
    }
    return waitServiceState(svc->get(), SERVICE_RUNNING, limit);
  }

  base::Status StopService(base::Duration limit) override {
    OwnedSc scm;
    auto svc = openService(scm);
    if (!svc) return base::Fail(svc.error());
    auto st = queryStatus(svc->get());
    if (!st) return base::Fail(st.error());
    if (st->dwCurrentState == SERVICE_STOPPED) return base::Ok();
    OwnedHandle process;
    // The process is opened before the stop request: afterwards the status may no longer name it,
    // and the id could be reused, while an open handle keeps referring to the same process. If the
    // open fails, the wait for the process is skipped.
    if (st->dwProcessId != 0) process.reset(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, st->dwProcessId));
    SERVICE_STATUS ignored{};
    if (!ControlService(svc->get(), SERVICE_CONTROL_STOP, &ignored)) {
      DWORD err = GetLastError();
      // These two mean that the service is already down or cannot take the request in its present
      // state, such as a stop under way. Both go on to the wait.
      if (err != ERROR_SERVICE_NOT_ACTIVE && err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
        return base::Fail(base::SystemError("ControlService", err));
      }
    }
    if (waitServiceState(svc->get(), SERVICE_STOPPED, limit)) {
      // A service reports itself stopped before its process has exited, and until then its program
      // file stays in use. It gets 10 s, is then ended, and gets 5 s more; with a limit of 30 s
      // this branch takes about 45 s at most.
      if (process && !waitProcess(process.get(), 10s)) {
        TerminateProcess(process.get(), 1);
        waitProcess(process.get(), 5s);
      }
      return base::Ok();
    }
    // The id is read afresh, since the process may have changed during the wait. Without an id
    // there is nothing to end, and the stop has failed.
    auto again = queryStatus(svc->get());
    if (!again || again->dwProcessId == 0) return base::Fail("служба не остановилась");
    OwnedHandle stuck(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, again->dwProcessId));
    if (!stuck) return base::Fail(base::LastSystemError("OpenProcess"));
    auto ended = EndStuckService({
        .terminate = [&]() -> base::Status {
          if (!TerminateProcess(stuck.get(), 1)) return base::Fail(base::LastSystemError("TerminateProcess"));
          return base::Ok();
        },
        .waitGone = [&](base::Duration d) { return waitProcess(stuck.get(), d); },
    });
    if (!ended) return ended;
    // The manager notices the death of the process by itself, so the stopped state may come a
    // little after it. Callers get Ok only once it is reported.
    return waitServiceState(svc->get(), SERVICE_STOPPED, 10s);
  }

 private:
  base::Status schtasks(const std::vector<std::string>& args) {
    std::string sys = doctor::updcore::SystemDir();
    // The full path keeps the program search from choosing another schtasks.exe. ArmGuard passes
    // the result on, DisarmGuard drops it.
    return runWaited(files::Join(sys, "schtasks.exe"), args, sys, 30s, "schtasks не закончил вовремя");
  }

  static std::string tokenUser(HANDLE token) {
    DWORD needed = 0;
    // The first call fails by design and only reports the size, because a SID varies in length.
    // The text form below is allocated by the system and released with LocalFree.
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    if (needed == 0) return {};
    std::vector<uint8_t> buf(needed);
    if (!GetTokenInformation(token, TokenUser, buf.data(), needed, &needed)) return {};
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    if (user->User.Sid == nullptr) return {};
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) return {};
    std::string out = base::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
    LocalFree(text);
    return out;
  }

  std::string dir_;
  std::string lockPath_;
  HANDLE lock_ = nullptr;  // never closed here: the system closes it when the process ends
};

}  // namespace

std::shared_ptr<System> NewSystem(const std::string& dir) { return std::make_shared<WinSystem>(dir); }

void harden() {
  // Affects libraries loaded by name from now on; those already loaded with the program stay, so
  // this has to run before any such load.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
}

}  // namespace clientup
