// The child environment and the job a child joins.
#include "doctor/updcore/child.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/text/unicode.hpp"
#include "doctor/updcore/util.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"

namespace doctor::updcore {
namespace {

// The variables a child keeps from the service's environment, by their upper-case names.
constexpr std::string_view kAllowed[] = {
    "ALLUSERSPROFILE",
    "APPDATA",
    "COMMONPROGRAMFILES",
    "COMMONPROGRAMFILES(X86)",
    "COMMONPROGRAMW6432",
    "COMPUTERNAME",
    "COMSPEC",
    "LOCALAPPDATA",
    "NUMBER_OF_PROCESSORS",
    "OS",
    "PATHEXT",
    "PROCESSOR_ARCHITECTURE",
    "PROGRAMDATA",
    "PROGRAMFILES",
    "PROGRAMFILES(X86)",
    "PROGRAMW6432",
    "SYSTEMDRIVE",
    "SYSTEMROOT",
    "TEMP",
    "TMP",
    "USERDOMAIN",
    "USERNAME",
    "USERPROFILE",
    "WINDIR",
};

// Windows paths whatever the target: the child is a Windows program.
std::string winJoin(const std::string& dir, std::string_view name) { return dir + "\\" + std::string(name); }

// Cuts at the last separator of either kind: C:\Windows\System32 gives C:\Windows. A path without
// a separator comes back whole.
std::string winParent(const std::string& dir) {
  auto cut = dir.find_last_of("\\/");
  return cut == std::string::npos ? dir : dir.substr(0, cut);
}

}  // namespace

std::vector<std::string> childEnvOf(const std::vector<std::string>& own, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (const std::string& entry : own) {
    auto eq = entry.find('=');
    if (eq == 0 || eq == std::string::npos) continue;  // the hidden per-drive entries begin with "="
    // Upper case serves only the comparison; the entry is passed on as it was spelled, so
    // "temp=C:\T" matches TEMP and stays lower-case.
    std::string name = text::ToUpper(std::string_view(entry).substr(0, eq));
    // PATH is not in the list, so the service's own value is dropped here and the one built below
    // is the only one unless an extra adds another.
    if (std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed)) out.push_back(entry);
  }
  std::string sys = SystemDir();
  out.push_back("PATH=" + sys + ";" + winParent(sys) + ";" + winJoin(sys, "Wbem") + ";" +
                winJoin(sys, "WindowsPowerShell\\v1.0"));
  // Extras are appended without a look at the names already present, so one that repeats an
  // allowed variable leaves two entries.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  return childEnvOf(proc::Environment(), extra);
}

base::Result<ProcJob> AttachJob(uint32_t pid) {
  auto job = proc::Job::Create();
  if (!job) return base::Fail(job.error());
  // On failure the local job is destroyed on return, but the child is not ended here; that is left
  // to the caller.
  if (auto assigned = job->Assign(pid); !assigned) return base::Fail(assigned.error());
  return ProcJob(std::move(*job));
}

}  // namespace doctor::updcore
