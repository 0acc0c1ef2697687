// The service's data directory: one trusted folder with fixed subfolders, its state files' names, atomic writes.
//
// Every folder of the directory belongs to the local system account and the Administrators group alone. A folder of
// ours whose access list was widened (an administrator opening it in Explorer adds their own account) has its list
// put right in place: only an administrator could have changed it. Whatever else is found in a folder's place
// (another owner, a link, a plain file) is set aside under a new name, never changed or deleted, and a trusted folder
// is created in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "os/files/acl.hpp"

namespace datadir {

using base::Result;
using base::Status;

// The descriptor of every folder that preparation creates: owner Administrators, a protected list that gives full
// access, inherited by files and subfolders, to the local system account and the Administrators group.
inline constexpr std::string_view kTrustedSddl = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The subfolders, in the order in which they are prepared.
inline constexpr std::string_view kSubfolders[] = {"logs", "run", "reports", "doctor", "update"};

// The data directory's root and the path of each state file and folder in it. A plain value, immutable once
// prepared; path methods touch nothing on disk (GamesLiveOff looks).
struct Dir {
  std::string Root;
  // New base names of the foreign folders or links set aside, in the order they were set aside.
  std::vector<std::string> Quarantined;
  // Base names of the folders whose access list was put right in place, in order.
  std::vector<std::string> Repaired;

  std::string Settings() const { return at("settings.json"); }
  std::string Journal() const { return at("journal.json"); }
  std::string Token() const { return at("token.bin"); }
  std::string Owner() const { return at("owner.bin"); }
  std::string Mobile() const { return at("mobile.bin"); }
  std::string Sub() const { return at("sub.bin"); }
  std::string Profiles() const { return at("profiles.bin"); }
  std::string AWGKey() const { return at("awg.bin"); }
  std::string Hosts() const { return at("hosts.json"); }
  std::string OwnProxy() const { return at("ownproxy.bin"); }
  std::string SessionMark() const { return at("session-mark.json"); }
  std::string SubEnd() const { return at("sub-end.json"); }
  std::string SignedOut() const { return at("signed-out.json"); }
  std::string GamesLiveOffPath() const { return at("games-live.off"); }
  std::string Logs() const { return at("logs"); }
  std::string ServiceLog() const;
  std::string Run() const { return at("run"); }
  std::string XrayConfig() const;
  std::string XrayGamesConfig() const;
  std::string Reports() const { return at("reports"); }
  std::string Update() const { return at("update"); }
  std::string Doctor() const { return at("doctor"); }
  std::string Events() const { return at("events.jsonl"); }

  // The flag file games-live.off exists as a regular file, looked at without following a link. Anything else
  // (absent, a folder, a link, unreadable) is false.
  bool GamesLiveOff() const;

  // Makes one folder ours: puts right the access list of a folder that an administrator's account owns, sets aside
  // what is foreign otherwise, creates the folder, and confirms it, in at most three attempts. The names set aside are
  // appended to Quarantined, those put right to Repaired.
  Status ensure(const std::string& path);
  // Sets aside what stands in the place of a state file and is no plain file (a folder, a link, a junction), as a
  // foreign folder is set aside, so that the file can be written again; nothing there, or a plain file, stays. The
  // name set aside is appended to Quarantined.
  Status setAsideUnlessPlain(const std::string& path);

 private:
  std::string at(std::string_view name) const;
};

// The data folder: the system's program data folder (the known folder, never an environment variable; else
// C:\ProgramData) joined with OrvantaVPN. The one answer for the service, its commands and the purge.
std::string defaultRoot();

// Prepares the root and its subfolders (see Dir::ensure), and sets aside what stands in the place of the journal, the
// session mark, the service log or the core's configurations and is no plain file. Plain files are never touched.
Result<Dir> Prepare(const std::string& root);

// Replaces the file at the path with the data in one step: a temporary file beside it, written, flushed and renamed
// over it. On failure the old file stays whole and the temporary file is removed. The mode is that of a new file.
Status WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode);

// n random bytes as 2n lower-case hexadecimal digits.
std::string randHex(size_t n);

// What a path holds, as preparation judges it.
enum class DirState { kMissing, kOurs, kForeign };
Result<DirState> inspectDir(const std::string& path);

// A descriptor is trusted when its owner is ours, its access list is present, and every entry either allows one of
// our SIDs or denies anyone.
bool trustedSD(const files::Descriptor& sd);
// The local system account or the built-in Administrators group.
bool ourSID(std::string_view sid);

// Creates a folder with the trusted descriptor; something already at the path is the kExists condition.
Status createDir(const std::string& path);

// A foreign folder whose access list is put right rather than the folder set aside: a real folder (no link) whose
// owner is ours, so that only an administrator could have widened its list.
bool ownedByUs(const files::Descriptor& sd);
// Gives a folder of ours the trusted descriptor again, by handle (a link is never followed); false when it is no such
// folder or the change failed, and it is to be set aside instead.
bool putRight(const std::string& path);

}  // namespace datadir
