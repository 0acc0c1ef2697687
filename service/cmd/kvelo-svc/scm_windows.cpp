// The service control manager's calls on Windows.
#include <windows.h>

#include <vector>

#include "base/syserr.hpp"
#include "base/text/unicode.hpp"
#include "base/utf16.hpp"
#include "os/proc/proc.hpp"
#include "service/cmd/kvelo-svc/scm.hpp"

namespace svc {
namespace {

constexpr DWORD kResetPeriod = 86400;  // failure count afresh after a day
constexpr DWORD kSidTypeUnrestricted = 1;

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

base::Status setDescription(SC_HANDLE h, const std::string& text) {
  std::wstring w = base::Wide(text);
  SERVICE_DESCRIPTIONW d{w.data()};
  if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &d))
    return base::Fail(base::LastSystemError("ChangeServiceConfig2"));
  return base::Ok();
}

base::Status setInfo(SC_HANDLE h, DWORD level, void* info, const char* what) {
  if (!ChangeServiceConfig2W(h, level, info)) return base::Fail(base::LastSystemError(what));
  return base::Ok();
}

class WinService final : public ScmService {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}

  base::Result<ServiceState> Query() override {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h_.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed)) {
      return base::Fail(base::LastSystemError("QueryServiceStatusEx"));
    }
    return ServiceState{s.dwCurrentState, s.dwProcessId};
  }

  base::Status Start() override {
    if (!StartServiceW(h_.h, 0, nullptr)) return base::Fail(base::LastSystemError("StartService"));
    return base::Ok();
  }

  base::Status SendStop() override {
    SERVICE_STATUS s{};
    if (!ControlService(h_.h, SERVICE_CONTROL_STOP, &s)) return base::Fail(base::LastSystemError("ControlService"));
    return base::Ok();
  }

  base::Status Update(const ServiceConfig& c) override {
    std::wstring cmd = base::Wide(c.commandLine);
    std::wstring display = base::Wide(c.displayName);
    if (!ChangeServiceConfigW(h_.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str())) {
      return base::Fail(base::LastSystemError("ChangeServiceConfig"));
    }
    return describe(c);
  }

  base::Status describe(const ServiceConfig& c) {
    if (auto ok = setDescription(h_.h, c.description); !ok) return ok;
    SERVICE_SID_INFO sid{kSidTypeUnrestricted};
    if (auto ok = setInfo(h_.h, SERVICE_CONFIG_SERVICE_SID_INFO, &sid, "ChangeServiceConfig2 SID"); !ok) return ok;
    SERVICE_DELAYED_AUTO_START_INFO delayed{FALSE};
    return setInfo(h_.h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "ChangeServiceConfig2 delayed");
  }

  base::Status SetRecovery() override {
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = kResetPeriod;
    fa.cActions = 3;
    fa.lpsaActions = actions;
    if (auto ok = setInfo(h_.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa, "ChangeServiceConfig2 actions"); !ok) return ok;
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    return setInfo(h_.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag, "ChangeServiceConfig2 flag");
  }

  base::Status Delete() override {
    if (!DeleteService(h_.h)) return base::Fail(base::LastSystemError("DeleteService"));
    return base::Ok();
  }

 private:
  ScHandle h_;
};

constexpr const wchar_t* kEventKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr const wchar_t* kMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";

class WinScm final : public Scm {
 public:
  explicit WinScm(SC_HANDLE h) : h_(h) {}

  base::Result<std::unique_ptr<ScmService>> Open(std::string_view name) override {
    SC_HANDLE s = OpenServiceW(h_.h, base::Wide(name).c_str(), SERVICE_ALL_ACCESS);
    if (s == nullptr) return base::Fail(base::LastSystemError("OpenService"));
    return std::unique_ptr<ScmService>(new WinService(s));
  }

  base::Result<std::unique_ptr<ScmService>> Create(std::string_view name, const ServiceConfig& c) override {
    std::wstring cmd = base::Wide(c.commandLine);
    SC_HANDLE s = CreateServiceW(h_.h, base::Wide(name).c_str(), base::Wide(c.displayName).c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
    if (s == nullptr) return base::Fail(base::LastSystemError("CreateService"));
    auto service = std::make_unique<WinService>(s);
    if (auto ok = service->describe(c); !ok) {
      static_cast<void>(service->Delete());
      return base::Fail(ok.error());
    }
    return std::unique_ptr<ScmService>(std::move(service));
  }

  base::Status AddEventSource(std::string_view name) override {
    std::wstring key = std::wstring(kEventKey) + base::Wide(name);
    HKEY k = nullptr;
    DWORD disposition = 0;
    LSTATUS rc =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, &disposition);
    if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("RegCreateKeyEx", static_cast<uint32_t>(rc)));
    if (disposition == REG_OPENED_EXISTING_KEY) {
      RegCloseKey(k);
      return base::Fail(base::SystemError("источник событий", ERROR_ALREADY_EXISTS));
    }
    std::wstring file = kMessageFile;
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = RegSetValueExW(k, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    if (rc == ERROR_SUCCESS) {
      rc = RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    }
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("RegSetValueEx", static_cast<uint32_t>(rc)));
    return base::Ok();
  }

  base::Status RemoveEventSource(std::string_view name) override {
    std::wstring key = std::wstring(kEventKey) + base::Wide(name);
    LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("RegDeleteKey", static_cast<uint32_t>(rc)));
    return base::Ok();
  }

 private:
  ScHandle h_;
};

class WinEventLog final : public EventLog {
 public:
  explicit WinEventLog(HANDLE h) : h_(h) {}
  ~WinEventLog() override {
    if (h_ != nullptr) DeregisterEventSource(h_);
  }
  void Error(uint32_t eventId, std::string_view text) override {
    if (h_ == nullptr) return;
    std::wstring w = base::Wide(text);
    const wchar_t* strings[] = {w.c_str()};
    ReportEventW(h_, EVENTLOG_ERROR_TYPE, 0, eventId, nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE h_;
};

// The running service's side: one body, its request queue and its status handle.
struct Running {
  std::wstring name;
  ServiceBody body;
  SERVICE_STATUS_HANDLE handle = nullptr;
  base::Queue<ChangeRequest> requests{16};
  SERVICE_STATUS status{};
};
Running* gRunning = nullptr;

DWORD WINAPI onControl(DWORD control, DWORD eventType, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_POWEREVENT: gRunning->requests.TryPush(ChangeRequest{control, eventType}); return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void report(uint32_t state, uint32_t accepts, uint32_t waitHint) {
  SERVICE_STATUS& s = gRunning->status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepts;
  s.dwWaitHint = waitHint;
  s.dwCheckPoint = state == kStateStartPending || state == kStateStopPending ? s.dwCheckPoint + 1 : 0;
  SetServiceStatus(gRunning->handle, &s);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  gRunning->handle = RegisterServiceCtrlHandlerExW(gRunning->name.c_str(), onControl, nullptr);
  if (gRunning->handle == nullptr) return;
  ExitCode exit = gRunning->body(gRunning->requests, report);
  SERVICE_STATUS& s = gRunning->status;
  s.dwWin32ExitCode = exit.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : exit.code;
  s.dwServiceSpecificExitCode = exit.serviceSpecific ? exit.code : 0;
  report(kStateStopped, 0, 0);
}

}  // namespace

base::Result<std::unique_ptr<Scm>> ConnectScm() {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h == nullptr) return base::Fail(base::LastSystemError("OpenSCManager"));
  return std::unique_ptr<Scm>(new WinScm(h));
}

std::unique_ptr<EventLog> OpenEvents(std::string_view source) {
  return std::make_unique<WinEventLog>(RegisterEventSourceW(nullptr, base::Wide(source).c_str()));
}

// A service's parent is the service manager's own process.
base::Result<bool> IsService() {
  auto all = proc::List();
  if (!all) return base::Fail(all.error());
  DWORD self = GetCurrentProcessId();
  uint32_t parent = 0;
  for (const auto& e : *all) {
    if (e.pid == self) parent = e.parentPid;
  }
  for (const auto& e : *all) {
    if (parent != 0 && e.pid == parent) return text::EqualFold(e.name, "services.exe");
  }
  return false;
}

base::Status RunDispatcher(std::string_view name, ServiceBody body) {
  static Running running;
  running.name = base::Wide(name);
  running.body = std::move(body);
  gRunning = &running;
  SERVICE_TABLE_ENTRYW table[] = {{running.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return base::Fail(base::LastSystemError("StartServiceCtrlDispatcher"));
  return base::Ok();
}

}  // namespace svc
