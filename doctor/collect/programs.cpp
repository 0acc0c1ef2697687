// Which processes and services are offered to the signatures, and what is recorded of them.
#include "doctor/collect/programs.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "base/syserr.hpp"
#include "base/text/unicode.hpp"
#include "doctor/collect/sys.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/collect/vpnsig.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"

namespace doctor::collect {
namespace {

constexpr size_t kServiceBuffer = 256 * 1024;

std::string lower(std::string_view s) { return text::ToLower(s); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The separator is dropped with the file name, and a path without one gives an empty string.
std::string dirOf(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

}  // namespace

// A quoted command gives the text between the quotes, or nothing when the closing quote is
// missing. An unquoted one is cut after its first ".exe" in any letter case, so a path with spaces
// survives; without ".exe" the whole trimmed command comes back.
std::string exeFromCommand(std::string_view command) {
  std::string_view c = text::TrimSpace(command);
  if (!c.empty() && c.front() == '"') {
    size_t close = c.find('"', 1);
    return close == std::string_view::npos ? std::string() : std::string(c.substr(1, close - 1));
  }
  size_t exe = lower(c).find(".exe");
  return exe == std::string::npos ? std::string(c) : std::string(c.substr(0, exe + 4));
}

std::string ourInstallDir() {
  static std::once_flag once;
  // Allocated and not freed, so a call made while the program's statics are being destroyed still
  // finds the string.
  static std::string* dir = new std::string();
  // The search runs once per process and its result is kept, an empty one included: an install
  // made later is not noticed until a restart.
  std::call_once(once, [] {
    auto self = files::ModulePath();
    // The running module's own folder is preferred; the installed service is asked for its program
    // when this module is something else.
    if (self && startsWith(lower(files::BaseName(*self)), "kvelo-svc")) {
      *dir = lower(dirOf(*self));
    } else if (std::string own = serviceBinary("OrvantaVPN"); !own.empty()) {
      *dir = lower(dirOf(own));
    }
  });
  return *dir;
}

bool isOurProcess(std::string_view name, std::string_view path) {
  // The name prefix is enough by itself, so an own process is recognised even when its path could
  // not be read.
  if (startsWith(lower(name), "kvelo-")) return true;
  if (path.empty()) return false;
  std::string p = lower(path);
  std::string dir = ourInstallDir();
  // The added backslash keeps a sibling folder whose name merely begins with the install folder's
  // name from matching.
  if (!dir.empty() && startsWith(p, dir + "\\")) return true;
  return patterns().installDir.Search(p);
}

base::Status collectProcesses(Snapshot& s) {
  auto list = proc::List();
  if (!list || list->empty()) return base::Fail("список процессов недоступен");
  for (const proc::Entry& e : *list) {
    // The name is tried alone first, so that the image path is looked up just for processes that
    // could match.
    const vpnSig* byName = sigForProcess(e.name, "");
    if (byName == nullptr) continue;
    std::string path = proc::ImagePath(e.pid).value_or("");
    if (isOurProcess(e.name, path)) continue;
    // The path may select a more exact signature; when it selects none, the match by name stands.
    const vpnSig* byPath = sigForProcess(e.name, path);
    s.Processes.push_back(
        {.PID = e.pid, .Name = e.name, .Path = path, .Sig = std::string((byPath ? byPath : byName)->Name)});
  }
  return base::Ok();
}

base::Status collectServices(Snapshot& s) {
  // Set before the enumeration, so it holds even when listing the services fails.
  s.OwnInstalled = !ourInstallDir().empty();
  return collectServicesFrom(s, enumerateServices());
}

ServiceList readServicePages(const std::function<ServicePage(size_t bufferSize)>& call) {
  ServiceList out;
  size_t size = kServiceBuffer;
  while (true) {
    ServicePage page = call(size);
    // Compares with the size just used, so it must come before the buffer grows. An empty page
    // that asks for no more room would repeat without end.
    const bool progress = !page.entries.empty() || page.need > size;
    out.entries.insert(out.entries.end(), std::make_move_iterator(page.entries.begin()),
                       std::make_move_iterator(page.entries.end()));
    if (page.code == 0) return out;
    if (page.code != base::win::kMoreData || !progress) {
      out.status = base::Wrap("список служб", base::SystemError("EnumServicesStatusExW", page.code));
      return out;
    }
    // The buffer does not shrink: after a page that asked for 300000 bytes, one that asks for 1000
    // is still followed by a call with 300000.
    size = std::max(size, page.need);
  }
}

base::Status collectServicesFrom(Snapshot& s, const ServiceList& all) {
  std::string windows = windowsDir();
  for (const ServiceEntry& e : all.entries) {
    if (startsWith(lower(e.name), "kvelo")) continue;
    const vpnSig* sig = sigForService(e.name, e.display);
    if (sig == nullptr) continue;
    s.Services.push_back({.Name = e.name,
                          .Display = e.display,
                          .State = e.running ? "running" : "stopped",
                          .StartType = serviceState(e.name).startType,
                          .Sig = std::string(sig->Name),
                          .System = systemBinary(serviceBinary(e.name), windows)});
  }
  // Returned after the loop, so the services of a partial list are recorded and the caller still
  // learns of the failure.
  return all.status;
}

bool systemBinary(std::string_view path, std::string_view windowsFolder) {
  std::string p = lower(text::TrimSpace(path));
  std::replace(p.begin(), p.end(), '/', '\\');
  // Removes the NT prefix of four characters, so that the drive test below sees "c:\" at the
  // start.
  if (startsWith(p, "\\??\\")) p.erase(0, 4);
  // An empty path counts as a system program. serviceBinary gives one on any failure, so a service
  // whose program is unknown is marked System.
  if (p.empty() || p == "svchost.exe" || p.ends_with("\\svchost.exe")) return true;
  if (startsWith(p, "%systemroot%") || startsWith(p, "%windir%") || startsWith(p, "\\systemroot\\")) return true;
  bool drive = p.size() >= 3 && p[1] == ':' && p[2] == '\\';
  bool network = startsWith(p, "\\\\");
  // What is neither on a drive nor on a network share is a bare name or a relative path, as
  // drivers have: "System32\drivers\x.sys".
  if (!drive && !network) return true;
  std::string w = lower(windowsFolder);
  while (!w.empty() && w.back() == '\\') w.pop_back();
  // The backslash after the folder keeps "C:\WindowsApps" from passing as "C:\Windows". Without a
  // known folder, a drive path is not a system one.
  return !w.empty() && startsWith(p, w + "\\");
}

std::string windowsDir() {
  std::string sys = systemDir();
  std::string parent = dirOf(sys);
  return parent.empty() ? "C:\\Windows" : parent;
}

}  // namespace doctor::collect
