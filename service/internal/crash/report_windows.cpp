// The fatal report on Windows: the unhandled-exception filter and terminate write the crashing thread's frames.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "service/internal/crash/report.hpp"

namespace crash::report {

namespace {

constexpr int kMaxFrames = 62;

// Borrowed from the file given to Install; null means that reports go to standard error alone.
std::atomic<HANDLE> fileHandle{nullptr};
std::atomic<bool> writing{false};
// A separate flag is needed because oldFilter may rightly be null when no filter was set before.
std::atomic<bool> installed{false};
LPTOP_LEVEL_EXCEPTION_FILTER oldFilter = nullptr;
std::terminate_handler oldTerminate = nullptr;

void put(const char* s, size_t n) {
  DWORD written = 0;
  // A process without a console, such as a service, may have no standard error handle; the file
  // still gets the text.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) WriteFile(err, s, static_cast<DWORD>(n), &written, nullptr);
  if (HANDLE f = fileHandle.load()) WriteFile(f, s, static_cast<DWORD>(n), &written, nullptr);
}
void put(const char* s) { put(s, std::strlen(s)); }

// The module holding an address, its path as UTF-8 and the address's offset in it.
struct where {
  // One UTF-16 unit takes at most three bytes in UTF-8, hence the factor. "?" stays when the
  // module is not found.
  char path[MAX_PATH * 3] = "?";
  const char* name = path;
  uintptr_t offset = 0;
};

where locate(const void* address) {
  where w;
  HMODULE module = nullptr;
  // Starts as the full address, which is what gets reported when the address lies in no module.
  w.offset = reinterpret_cast<uintptr_t>(address);
  // The flags make the call take an address instead of a module name, and leave the module's
  // reference count alone, so there is nothing to release.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return w;
  }
  // A module handle is its load address: 0x140001a2b in a module at 0x140000000 gives 0x1a2b.
  w.offset -= reinterpret_cast<uintptr_t>(module);
  wchar_t wide[MAX_PATH] = {};
  if (GetModuleFileNameW(module, wide, MAX_PATH) == 0) return w;
  // The length -1 converts up to and including the terminating zero, so the path comes out as a
  // complete C string.
  if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, w.path, sizeof w.path, nullptr, nullptr) == 0) return w;
  for (const char* p = w.path; *p != 0; ++p)
    if (*p == '\\' || *p == '/') w.name = p + 1;
  return w;
}

void putFrame(const void* address) {
  auto w = locate(address);
  char line[sizeof w.path + 128];
  // No symbols are looked up here: the function line holds the module's name and offset, and the
  // location line repeats the offset after the full path.
  std::snprintf(line, sizeof line, "%s+0x%llx\n\t%s+0x%llx\n", w.name, static_cast<unsigned long long>(w.offset),
                w.path, static_cast<unsigned long long>(w.offset));
  put(line);
}

// The headline, then the frames: the faulting address first when there is one, then the stack below the handler.
void writeReport(const char* headline, const void* fault, DWORD skip) {
  if (writing.exchange(true)) return;  // a fault while reporting must not report again
  put(headline);
  char line[96];
  std::snprintf(line, sizeof line, "\n\nthread %lu [crashed]:\n", static_cast<unsigned long>(GetCurrentThreadId()));
  put(line);
  // The capture below starts inside the handler, so the faulting instruction gets its own frame
  // first. onTerminate has no such address and passes null.
  if (fault != nullptr) putFrame(fault);
  void* frames[kMaxFrames];
  USHORT n = CaptureStackBackTrace(skip, kMaxFrames, frames, nullptr);
  for (USHORT i = 0; i < n; ++i) putFrame(frames[i]);
  put("\n");
  // Forces the report out to the disk before the process goes away.
  if (HANDLE f = fileHandle.load()) FlushFileBuffers(f);
}

LONG WINAPI onException(EXCEPTION_POINTERS* e) {
  // Room for the longest module name in UTF-8, plus 96 bytes for the fixed words, the code and the
  // offset.
  char headline[MAX_PATH * 3 + 96];
  auto w = locate(e->ExceptionRecord->ExceptionAddress);
  std::snprintf(headline, sizeof headline, "Exception 0x%08lX at %s+0x%llx",
                static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode), w.name,
                static_cast<unsigned long long>(w.offset));
  writeReport(headline, e->ExceptionRecord->ExceptionAddress, 1);
  // An earlier filter still gets its turn and decides what follows. Without one, the search goes
  // on and Windows applies its default handling.
  return oldFilter != nullptr ? oldFilter(e) : EXCEPTION_CONTINUE_SEARCH;
}

void onTerminate() {
  char headline[512] = "fatal error: terminate without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::snprintf(headline, sizeof headline, "fatal error: unhandled exception: %s", e.what());
    } catch (...) {
      std::snprintf(headline, sizeof headline, "fatal error: unhandled exception of unknown type");
    }
    // A line break inside the exception's text would split the headline, and the reader takes just
    // its first line.
    for (char* p = headline; *p != 0; ++p)
      if (*p == '\n' || *p == '\r') *p = ' ';
  }
  writeReport(headline, nullptr, 1);
  // A terminate handler must not return, so the process ends here.
  std::abort();
}

}  // namespace

base::Status Install(const files::File& file) {
  writing = false;
  // Set before the handlers go in, so that even the first crash they catch finds the file.
  fileHandle = static_cast<HANDLE>(file.NativeHandle());
  oldFilter = SetUnhandledExceptionFilter(onException);
  oldTerminate = std::set_terminate(onTerminate);
  installed = true;
  return base::Ok();
}

void Remove() {
  // Makes a second call, or one without Install, do nothing; otherwise stale handlers could
  // replace those set since.
  if (!installed.exchange(false)) return;
  SetUnhandledExceptionFilter(oldFilter);
  std::set_terminate(oldTerminate);
  // Cleared after the handlers are back, so the file may be closed once this function has
  // returned, not earlier.
  fileHandle = nullptr;
}

}  // namespace crash::report
