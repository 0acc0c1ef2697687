// Processes on Windows: CreateProcessW with an explicit handle list, suspended until assigned to the job, waits that
// a context can interrupt, kill-on-close job objects, and the Tool Help snapshot.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <tlhelp32.h>

#include <mutex>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "os/handle/handle.hpp"
#include "os/pipes/pipes.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"

namespace proc {

namespace {

using handle::Handle;

std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += base::Wide(e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A handle of ours that the child may inherit: the same object, marked inheritable.
Result<Handle> inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return base::Fail(base::LastSystemError("DuplicateHandle"));
  }
  return Handle(dup);
}

Result<Handle> nullDevice(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::LastSystemError("CreateFileW NUL"));
  return Handle(h);
}

}  // namespace

Status WaitSignalled(const base::Context& ctx, uintptr_t handle) {
  HANDLE object = reinterpret_cast<HANDLE>(handle);
  Handle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancelled) return base::Fail(base::LastSystemError("CreateEventW"));
  auto sub = ctx.OnCancel([e = cancelled.get()] { SetEvent(e); });
  HANDLE both[2] = {object, cancelled.get()};
  DWORD which = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  if (which == WAIT_OBJECT_0) return base::Ok();
  if (which == WAIT_OBJECT_0 + 1 && ctx.Ended()) return ctx.Err();
  return base::Fail(base::LastSystemError("WaitForMultipleObjects"));
}

// ---- Job ----

struct Job::Impl {
  Handle job;
};

Job::Job(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
Job::~Job() = default;  // closing the last handle kills what is in the job

Result<Job> Job::Create(bool allowBreakaway) {
  Handle h(CreateJobObjectW(nullptr, nullptr));
  if (!h) return base::Fail(base::LastSystemError("CreateJobObject"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (allowBreakaway ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
  if (!SetInformationJobObject(h.get(), JobObjectExtendedLimitInformation, &info, sizeof(info))) {
    return base::Fail(base::LastSystemError("SetInformationJobObject"));
  }
  auto impl = std::make_unique<Impl>();
  impl->job = std::move(h);
  return Job(std::move(impl));
}

Status Job::Terminate(uint32_t exitCode) {
  if (!TerminateJobObject(impl_->job.get(), exitCode)) return base::Fail(base::LastSystemError("TerminateJobObject"));
  return base::Ok();
}

Status Job::Assign(uint32_t pid) {
  Handle p(OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, pid));
  if (!p) return base::Fail(base::LastSystemError("OpenProcess"));
  if (!AssignProcessToJobObject(impl_->job.get(), p.get())) {
    return base::Fail(base::LastSystemError("AssignProcessToJobObject"));
  }
  return base::Ok();
}

// ---- Process ----

struct Process::State {
  Handle process;
  uint32_t pid = 0;
  base::StreamPtr in, out, err;
};

Result<Process> Process::Start(const Command& c) {
  auto s = std::make_shared<State>();
  // The child's ends of its three streams; they are ours to close once it has started.
  Handle ends[3];
  auto wire = [&](Stdio how, int index, pipes::ChildSide side, base::StreamPtr& parent) -> Status {
    if (how == Stdio::kNull) {
      auto h = nullDevice(index != 0);
      if (!h) return base::Fail(h.error());
      ends[index] = std::move(*h);
    } else if (how == Stdio::kPipe) {
      auto p = pipes::ForChild(side);
      if (!p) return base::Fail(p.error());
      parent = std::move(p->parent);
      ends[index] = std::move(p->childHandle);
    } else {
      static const DWORD kStd[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
      HANDLE ours = GetStdHandle(kStd[index]);
      if (ours == nullptr || ours == INVALID_HANDLE_VALUE) {
        auto h = nullDevice(index != 0);
        if (!h) return base::Fail(h.error());
        ends[index] = std::move(*h);
      } else {
        auto h = inheritable(ours);
        if (!h) return base::Fail(h.error());
        ends[index] = std::move(*h);
      }
    }
    return base::Ok();
  };
  if (auto st = wire(c.in, 0, pipes::ChildSide::kReads, s->in); !st) return base::Fail(st.error());
  if (auto st = wire(c.out, 1, pipes::ChildSide::kWrites, s->out); !st) return base::Fail(st.error());
  if (auto st = wire(c.err, 2, pipes::ChildSide::kWrites, s->err); !st) return base::Fail(st.error());

  // Exactly these handles are inherited, each once.
  HANDLE list[3];
  DWORD count = 0;
  for (auto& h : ends) {
    bool seen = false;
    for (DWORD i = 0; i < count; ++i) seen |= list[i] == h.get();
    if (!seen) list[count++] = h.get();
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return base::Fail(base::LastSystemError("InitializeProcThreadAttributeList"));
  }
  struct AttrCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrCleanup() { DeleteProcThreadAttributeList(a); }
  } attrCleanup{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE), nullptr,
                                 nullptr)) {
    return base::Fail(base::LastSystemError("UpdateProcThreadAttribute"));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = ends[0].get();
  si.StartupInfo.hStdOutput = ends[1].get();
  si.StartupInfo.hStdError = ends[2].get();
  if (c.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = attrs;

  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (c.hidden) flags |= CREATE_NO_WINDOW;
  if (c.breakaway) flags |= CREATE_BREAKAWAY_FROM_JOB;
  std::wstring program = base::Wide(c.program);
  std::wstring line = base::Wide(CommandLine(c.program, c.args));
  std::wstring env = c.env ? environmentBlock(*c.env) : std::wstring();
  std::wstring dir = base::Wide(c.dir);
  // ERROR_INTERNAL_ERROR says that the new process ended while it was being set up, before any of its code ran, and
  // left nothing behind (Wine gives it now and then, under load, for a child that died in its own start); such a start
  // is tried again, a few times.
  auto create = [&](DWORD creationFlags, PROCESS_INFORMATION& out) -> base::Status {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
      std::wstring writable = line;  // the call may write into its command line
      if (CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, TRUE, creationFlags,
                         c.env ? env.data() : nullptr, c.dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &out)) {
        return base::Ok();
      }
      if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
        return base::Fail(base::LastSystemError("CreateProcessW").Wrap(c.program));
      }
      Sleep(50);
    }
  };
  PROCESS_INFORMATION pi{};
  if (auto st = create(flags, pi); !st) return base::Fail(st.error());
  Handle process(pi.hProcess), thread(pi.hThread);
  if (c.job != nullptr && !c.breakaway && !AssignProcessToJobObject(c.job->impl().job.get(), process.get())) {
    auto refused = base::LastSystemError("AssignProcessToJobObject").Wrap(c.program);
    // A system without nested jobs refuses a child that already belongs to the job this process runs in. Where that
    // job lets its processes break away, the child started outside it can still join the one it was meant for.
    PROCESS_INFORMATION outside{};
    bool joined = false;
    if (create(flags | CREATE_BREAKAWAY_FROM_JOB, outside)) {
      Handle p(outside.hProcess), t(outside.hThread);
      if (AssignProcessToJobObject(c.job->impl().job.get(), p.get())) {
        TerminateProcess(process.get(), 1);
        process = std::move(p);
        thread = std::move(t);
        pi = outside;
        joined = true;
      } else {
        TerminateProcess(p.get(), 1);
      }
    }
    if (!joined) {
      if (c.jobRefused == nullptr) {
        TerminateProcess(process.get(), 1);
        return base::Fail(refused);
      }
      *c.jobRefused = base::Fail(refused);
    }
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    auto err = base::LastSystemError("ResumeThread").Wrap(c.program);
    TerminateProcess(process.get(), 1);
    return base::Fail(err);
  }
  s->process = std::move(process);
  s->pid = pi.dwProcessId;
  return Process(std::move(s));
}

uint32_t Process::Pid() const { return s_->pid; }
base::Stream* Process::Stdin() const { return s_->in.get(); }
base::Stream* Process::Stdout() const { return s_->out.get(); }
base::Stream* Process::Stderr() const { return s_->err.get(); }

Result<uint32_t> Process::Wait(const base::Context& ctx) const {
  if (auto w = WaitSignalled(ctx, reinterpret_cast<uintptr_t>(s_->process.get())); !w) return base::Fail(w.error());
  DWORD code = 0;
  if (!GetExitCodeProcess(s_->process.get(), &code)) return base::Fail(base::LastSystemError("GetExitCodeProcess"));
  return static_cast<uint32_t>(code);
}

std::optional<uint32_t> Process::ExitCode() const {
  if (WaitForSingleObject(s_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(s_->process.get(), &code)) return std::nullopt;
  return static_cast<uint32_t>(code);
}

Status Process::Kill(uint32_t exitCode) const {
  if (TerminateProcess(s_->process.get(), exitCode)) return base::Ok();
  DWORD err = GetLastError();
  // Terminating a process that has already ended is refused with access denied: it is no failure.
  if (err == ERROR_ACCESS_DENIED && WaitForSingleObject(s_->process.get(), 0) == WAIT_OBJECT_0) return base::Ok();
  return base::Fail(base::SystemError("TerminateProcess", err));
}

// ---- Other processes ----

Result<std::vector<Entry>> List() {
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return base::Fail(base::LastSystemError("CreateToolhelp32Snapshot"));
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof(pe);
  std::vector<Entry> out;
  if (!Process32FirstW(snap.get(), &pe)) return base::Fail(base::LastSystemError("Process32FirstW"));
  do {
    out.push_back({pe.th32ProcessID, pe.th32ParentProcessID, base::Narrow(pe.szExeFile)});
  } while (Process32NextW(snap.get(), &pe));
  return out;
}

Result<std::string> ImagePath(uint32_t pid) {
  Handle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!p) return base::Fail(base::LastSystemError("OpenProcess"));
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(p.get(), 0, buf.data(), &size)) {
    return base::Fail(base::LastSystemError("QueryFullProcessImageNameW"));
  }
  return base::Narrow(std::wstring_view(buf.data(), size));
}

Status Terminate(uint32_t pid, uint32_t exitCode) {
  Handle p(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!p) return base::Fail(base::LastSystemError("OpenProcess"));
  if (!TerminateProcess(p.get(), exitCode)) return base::Fail(base::LastSystemError("TerminateProcess"));
  return base::Ok();
}

Result<Opened> Opened::Open(uint32_t pid) {
  Handle p(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
  if (!p) return base::Fail(base::LastSystemError("OpenProcess"));
  Opened o;
  o.handle_ = std::shared_ptr<void>(new Handle(std::move(p)), [](void* h) { delete static_cast<Handle*>(h); });
  return o;
}

Status Opened::Terminate(uint32_t exitCode) const {
  if (!TerminateProcess(static_cast<Handle*>(handle_.get())->get(), exitCode)) {
    return base::Fail(base::LastSystemError("TerminateProcess"));
  }
  return base::Ok();
}

Status Opened::Wait(const base::Context& ctx) const {
  return WaitSignalled(ctx, reinterpret_cast<uintptr_t>(static_cast<Handle*>(handle_.get())->get()));
}

Status WaitExit(const base::Context& ctx, uint32_t pid) {
  Handle p(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!p) {
    DWORD err = GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return base::Ok();  // no such process: it has ended
    return base::Fail(base::SystemError("OpenProcess", err));
  }
  return WaitSignalled(ctx, reinterpret_cast<uintptr_t>(p.get()));
}

Result<int> RunElevated(const std::string& program, const std::string& parameters, const std::string& folder,
                        uintptr_t owner, bool wait) {
  std::wstring file = base::Wide(program), params = base::Wide(parameters), dir = base::Wide(folder);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof(sei);
  sei.fMask = SEE_MASK_NOASYNC | (wait ? SEE_MASK_NOCLOSEPROCESS : 0);
  sei.hwnd = reinterpret_cast<HWND>(owner);
  sei.lpVerb = L"runas";
  sei.lpFile = file.c_str();
  sei.lpParameters = params.c_str();
  sei.lpDirectory = folder.empty() ? nullptr : dir.c_str();
  sei.nShow = SW_SHOWNORMAL;
  // The shell's execution may hand the request to COM; a thread of its own apartment keeps that off the caller's.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  BOOL ok = ShellExecuteExW(&sei);
  DWORD err = ok ? 0 : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!ok) {
    if (err == ERROR_CANCELLED) {
      return base::Fail(base::Error::System("запуск с правами администратора отклонён", err, base::errc::kCanceled));
    }
    return base::Fail(base::Error::System("ShellExecuteExW: код " + std::to_string(err), err));
  }
  if (!wait) return 0;
  if (sei.hProcess == nullptr) return base::Fail("ShellExecuteExW: нет процесса");
  Handle process(sei.hProcess);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

}  // namespace proc
