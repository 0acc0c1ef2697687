// The rules of the user's settings: the defaults, settings.json, patches and the program lists.
//
// Everything here is pure over its arguments except loadSettings and saveSettings, which touch only the file they
// are given. The core keeps the record under its state lock and calls these to read, check and store it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>
#include "base/error.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/settings.hpp"

namespace app {

// Entries of one program or package list, at most.
inline constexpr size_t kMaxListEntries = 64;
// Bytes of one program list entry, at most.
inline constexpr size_t kMaxProgramBytes = 260;
// Bytes of a server id, at most.
inline constexpr size_t kMaxProfileIDBytes = 128;

// The settings where the platform has a TUN adapter: mode "tun", autostart on, empty lists, mobile route "auto",
// game route "direct", no auto-update member. Where it has none, the core forces the mode to "proxy".
ipc::Settings defaultSettings();

struct LoadedSettings {
  ipc::Settings settings;  // usable also when error is set
  std::optional<base::Error> error;
  // The file is there but could not be read (held by another program, say): it stays in place, and whoever saves
  // next must first set it aside, so that the save cannot overwrite what the user had.
  bool unreadable = false;
};

// Reads and cleans settings.json, starting from the defaults. A missing file gives the defaults silently. A file that
// cannot be decoded gives the defaults and an error, and is moved to settings.json.bad; one that cannot be read gives
// the defaults, an error and `unreadable`.
LoadedSettings loadSettings(const std::string& path, const ipc::Settings& defaults);

// The name under which a damaged or unreadable settings file is kept.
std::string setAsideName(const std::string& path);
// Moves the settings file to its set-aside name, replacing an older one; a missing file is no error.
base::Status setAside(const std::string& path);

// Writes the record indented by two spaces, without a final line feed, atomically with mode 0600.
base::Status saveSettings(const std::string& path, const ipc::Settings& settings);

// The validated record that the patch makes of the current one; the first refusal ends it with code "bad_params".
tl::expected<ipc::Settings, ipc::ErrorInfo> applyPatch(const ipc::Settings& current, const ipc::SettingsPatch& patch,
                                                       bool tunSupported);

// A program list trimmed, checked and de-duplicated by lower case; the first bad entry fails the whole list with the
// message the user sees.
base::Result<std::vector<std::string>> cleanBypass(const std::vector<std::string>& list);

// The same for application package names, where games are chosen by package; `what` names the list in the count
// message ("игр", "приложений мимо VPN").
base::Result<std::vector<std::string>> cleanPackagesOf(const std::vector<std::string>& list, std::string_view what);
bool validPackage(std::string_view name);

// The program key of a list entry: the lower-cased file name without ".exe", and the lower-cased path with "/"
// separators (empty for a bare name).
std::pair<std::string, std::string> procKey(std::string_view entry);
// Two entries name the same program: equal names when either is bare, equal paths, or a folder holding the other.
bool sameProgram(std::string_view a, std::string_view b);

// At most 128 bytes of valid UTF-8 without control characters; empty passes.
bool validProfileID(std::string_view id);

// Removes from the bypass list every program that is also a game, clears game mode without games, and returns how
// many entries it removed.
size_t normalizeGames(ipc::Settings& settings);

}  // namespace app
