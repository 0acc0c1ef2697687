// Saved registry keys: where each place lies, and saving and restoring values byte for byte.
#include <algorithm>

#include "base/text/encoding.hpp"
#include "doctor/repair/actions.hpp"

namespace doctor::repair {
namespace {

// Turns a place name and an owner into a registry root and path, and copies values between such a
// key and its journal form. Saving and restoring both go through regPlace, so a path is built the
// same way each time and the owner is checked on both occasions. A planner calls saveKey or
// saveWholeKey before anything changes, and restoreKey later takes the same SavedKey to put the
// values back. Values travel as a type number and Base64 bytes, and their text is not interpreted.
constexpr std::string_view kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::string_view kWinHTTP = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr std::string_view kWinHTTP32 =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr std::string_view kMachineEnv = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
// Ends with a backslash, as do the other prefixes that take a GUID, because regPlace appends the
// owner directly.
constexpr std::string_view kTcpip = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr std::string_view kTcpip6 = "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\";
constexpr std::string_view kPersistent = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\PersistentRoutes";
constexpr std::string_view kTimeParameters = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters";
constexpr std::string_view kNRPT = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\";
constexpr std::string_view kNRPTPolicy = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig\\";

std::string cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

}  // namespace

// Places with owner rules of their own come first, and the GUID check further down guards the
// rest. For example, "conn" with "machine" gives the Connections key under Internet Settings in
// the local machine root, while "conn" with a SID puts that SID first in a path under the users
// root. The owner may come from a journal file, so it must match its pattern before it is joined
// into a path.
base::Result<RegPlace> regPlace(std::string_view place, std::string_view owner) {
  using registry::Root;
  auto refuse = [] { return base::Fail("запись починки испорчена: раздел реестра", base::errc::kInvalid); };
  if (place == "inet" || place == "conn") {
    std::string sub = place == "conn" ? "\\Connections" : "";
    if (owner == "machine") return RegPlace{Root::kLocalMachine, cat(kInternetSettings, sub)};
    if (!validHive(owner)) return refuse();
    return RegPlace{Root::kUsers, cat(owner, "\\") + cat(kInternetSettings, sub)};
  }
  if (place == "env") {
    if (owner == "machine") return RegPlace{Root::kLocalMachine, std::string(kMachineEnv)};
    // Narrower than the hive check above: the system's SID and .DEFAULT are good owners for "inet"
    // but not for "env".
    if (!validUserSID(owner)) return refuse();
    return RegPlace{Root::kUsers, cat(owner, "\\Environment")};
  }
  // These four places have one fixed key, so the owner must be empty. With an owner they fall
  // through, and even a valid GUID ends at the last refusal because no later place has their name.
  if (place == "persistent" && owner.empty()) return RegPlace{Root::kLocalMachine, std::string(kPersistent)};
  if (place == "w32time" && owner.empty()) return RegPlace{Root::kLocalMachine, std::string(kTimeParameters)};
  // planWinHTTPReset builds this name from "winhttp" and the view of the issue, so view "32" asks
  // for "winhttp32".
  if (place == "winhttp64" && owner.empty()) return RegPlace{Root::kLocalMachine, std::string(kWinHTTP)};
  if (place == "winhttp32" && owner.empty()) return RegPlace{Root::kLocalMachine, std::string(kWinHTTP32)};
  // From here on the owner is a GUID, so an empty owner for "tcpip" stops here.
  if (!validGUID(owner)) return refuse();
  if (place == "tcpip") return RegPlace{Root::kLocalMachine, cat(kTcpip, owner)};
  if (place == "tcpip6") return RegPlace{Root::kLocalMachine, cat(kTcpip6, owner)};
  if (place == "nrpt") return RegPlace{Root::kLocalMachine, cat(kNRPT, owner)};
  if (place == "nrpt-policy") return RegPlace{Root::kLocalMachine, cat(kNRPTPolicy, owner)};
  return refuse();
}

namespace {

SavedValue saveValue(const registry::Key* key, const std::string& name) {
  SavedValue v{.name = name};
  if (key == nullptr) return v;
  auto raw = key->GetRaw(name);
  if (!raw) return v;
  // A value that exists with no bytes has empty data too, so this flag alone tells it from an
  // absent one.
  v.present = true;
  v.type = raw->type;
  v.data = text::Base64(raw->data);
  return v;
}

}  // namespace

// Gives one SavedValue for each name asked for, in the same order. When the key does not exist,
// all of them are marked absent, and a restore then deletes whatever the repair added under those
// names.
SavedKey saveKey(std::string_view place, std::string_view owner, const std::vector<std::string>& names) {
  SavedKey k{.place = std::string(place), .owner = std::string(owner)};
  std::optional<registry::Key> key;
  if (auto where = regPlace(place, owner)) {
    if (auto opened = registry::Key::Open(where->root, where->path)) key.emplace(std::move(*opened));
  }
  for (const std::string& n : names) k.values.push_back(saveValue(key ? &*key : nullptr, n));
  return k;
}

// For a key that is removed with everything in it. Unlike saveKey it fails when the key cannot be
// opened or a value cannot be read, since after the removal this copy is all an undo has.
base::Result<SavedKey> saveWholeKey(std::string_view place, std::string_view owner) {
  auto where = regPlace(place, owner);
  if (!where) return base::Fail(where.error());
  auto key = registry::Key::Open(where->root, where->path);
  if (!key) return base::Wrap("раздел " + where->path, key.error());
  auto names = key->ValueNames();
  if (!names) return base::Wrap("раздел " + where->path, names.error());
  // SavedKey has no room for subkeys, so a key that has some is refused rather than saved in part.
  if (auto subs = key->SubkeyNames(); subs && !subs->empty())
    return base::Fail("в разделе " + where->path + " есть вложенные разделы — не трогаю");
  SavedKey k{.place = std::string(place), .owner = std::string(owner), .whole = true};
  for (const std::string& n : *names) {
    SavedValue v = saveValue(&*key, n);
    // The name was just listed by the key itself, so absent here means unreadable. Saved like
    // that, an undo would delete the value instead of writing it.
    if (!v.present) return base::Fail("значение " + n + " не прочитано");
    k.values.push_back(std::move(v));
  }
  return k;
}

void announceEnvironment(const Env& env) {
  // The hook may be unset, and its result is dropped because the registry values are already
  // written by now.
  if (env.announce) (void)env.announce("Environment");
}

base::Status restoreKey(const SavedKey& k) {
  auto where = regPlace(k.place, k.owner);
  if (!where) return base::Fail(where.error());
  bool anyPresent = std::any_of(k.values.begin(), k.values.end(), [](const SavedValue& v) { return v.present; });
  // The key is created only when there is something to put in it or when it was removed whole,
  // which covers a whole key without values. Otherwise it is just opened for writing, so an undo
  // leaves no empty key behind where there was none.
  auto key = k.whole || anyPresent ? registry::Key::Create(where->root, where->path)
                                   : registry::Key::Open(where->root, where->path, true);
  if (!key) {
    // Nothing was there before and the key is gone: nothing to delete.
    if (!anyPresent && key.error().Is(base::errc::kNotFound)) return base::Ok();
    return base::Wrap("раздел " + where->path, key.error());
  }
  for (const SavedValue& v : k.values) {
    if (!v.present) {
      // A value that is already gone counts as deleted, so a restore that stopped part-way can be
      // run again.
      if (auto st = key->DeleteValue(v.name); !st && !st.error().Is(base::errc::kNotFound))
        return base::Wrap("значение " + v.name, st.error());
      continue;
    }
    auto bytes = text::ParseBase64(v.data);
    if (!bytes) return base::Fail("запись починки испорчена: значение", base::errc::kInvalid);
    std::string data(bytes->begin(), bytes->end());
    // The type goes back with the bytes: an expandable string must not return as a plain one.
    if (auto st = key->SetRaw(v.name, static_cast<uint32_t>(v.type), data); !st)
      return base::Wrap("значение " + v.name, st.error());
  }
  return base::Ok();
}

}  // namespace doctor::repair
