// The user's proxy values through WinINet's per-connection options: of the default connection, and of each
// connected dial-up entry by its name.
#include <windows.h>

#include <ras.h>
#include <raserror.h>
#include <wininet.h>

#include <array>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "desktop/src/sysproxy/mirror.hpp"

namespace sysproxy {

namespace {

std::string takeText(LPWSTR s) {
  if (s == nullptr) return {};
  std::string out = base::Narrow(s);
  GlobalFree(s);
  return out;
}

// One query with the given flags option; the older INTERNET_PER_CONN_FLAGS is the fallback of the newer _UI one. The
// connection is a dial-up entry's name, or null for the default connection.
Result<Snapshot> query(DWORD flagsOption, LPWSTR connection) {
  std::array<INTERNET_PER_CONN_OPTIONW, 4> options{};
  options[0].dwOption = flagsOption;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.pszConnection = connection;
  list.dwOptionCount = static_cast<DWORD>(options.size());
  list.pOptions = options.data();
  DWORD size = sizeof(list);
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
    return base::Fail(base::LastSystemError("InternetQueryOptionW"));
  }
  Snapshot s;
  s.flags = options[0].Value.dwValue;
  s.server = takeText(options[1].Value.pszValue);
  s.bypass = takeText(options[2].Value.pszValue);
  s.autoconfig = takeText(options[3].Value.pszValue);
  return s;
}

Status set(DWORD flagsOption, LPWSTR connection, const Snapshot& values) {
  std::wstring server = base::Wide(values.server), bypass = base::Wide(values.bypass),
               autoconfig = base::Wide(values.autoconfig);
  std::array<INTERNET_PER_CONN_OPTIONW, 4> options{};
  options[0].dwOption = flagsOption;
  options[0].Value.dwValue = values.flags;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = server.data();
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = bypass.data();
  options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  options[3].Value.pszValue = autoconfig.data();
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.pszConnection = connection;
  list.dwOptionCount = static_cast<DWORD>(options.size());
  list.pOptions = options.data();
  if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list))) {
    return base::Fail(base::LastSystemError("InternetSetOptionW"));
  }
  return base::Ok();
}

constexpr DWORD kFlagsUi = INTERNET_PER_CONN_FLAGS_UI;

Result<Snapshot> read(LPWSTR connection) {
  if (auto s = query(kFlagsUi, connection)) return s;
  return query(INTERNET_PER_CONN_FLAGS, connection);
}

Status write(LPWSTR connection, const Snapshot& values) {
  if (!set(kFlagsUi, connection, values)) {
    if (auto st = set(INTERNET_PER_CONN_FLAGS, connection, values); !st) return st;
  }
  return base::Ok();
}

void tellPrograms() {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

// The connected RAS entries: PPPoE ("Высокоскоростное подключение"), dial-up and Windows' own VPN entries.
Result<std::vector<std::string>> rasConnections() {
  std::vector<RASCONNW> found(1);
  for (int tries = 0; tries < 3; ++tries) {
    for (auto& c : found) c.dwSize = sizeof(RASCONNW);
    DWORD bytes = static_cast<DWORD>(found.size() * sizeof(RASCONNW)), count = 0;
    DWORD rc = RasEnumConnectionsW(found.data(), &bytes, &count);
    if (rc == ERROR_BUFFER_TOO_SMALL) {
      found.resize(bytes / sizeof(RASCONNW) + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("RasEnumConnectionsW", rc));
    std::vector<std::string> names;
    for (DWORD i = 0; i < count && i < found.size(); ++i) names.push_back(base::Narrow(found[i].szEntryName));
    return names;
  }
  return base::Fail(base::SystemError("RasEnumConnectionsW", ERROR_BUFFER_TOO_SMALL));
}

class WinInetSystem : public System {
 public:
  Result<Snapshot> ReadValues() override { return read(nullptr); }
  Status WriteValues(const Snapshot& values) override {
    if (auto st = write(nullptr, values); !st) return st;
    MirrorToRegistry(values);
    tellPrograms();
    return base::Ok();
  }
  Result<std::vector<std::string>> ActiveConnections() override { return rasConnections(); }
  Result<Snapshot> ReadConnection(const std::string& name) override {
    std::wstring entry = base::Wide(name);
    return read(entry.data());
  }
  Status WriteConnection(const std::string& name, const Snapshot& values) override {
    std::wstring entry = base::Wide(name);
    if (auto st = write(entry.data(), values); !st) return st;
    tellPrograms();
    return base::Ok();
  }
  Status SetRestoreAtLogon() override { return SetRunOnce(); }
  Status ClearRestoreAtLogon() override { return ClearRunOnce(); }
};

}  // namespace

System& UserSystem() {
  static WinInetSystem system;
  return system;
}

}  // namespace sysproxy
