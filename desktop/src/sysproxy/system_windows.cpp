// The user's proxy values through WinINet's per-connection options of the default connection.
#include <windows.h>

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

// One query with the given flags option; the older INTERNET_PER_CONN_FLAGS is the fallback of the newer _UI one.
Result<Snapshot> query(DWORD flagsOption) {
  std::array<INTERNET_PER_CONN_OPTIONW, 4> options{};
  options[0].dwOption = flagsOption;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.pszConnection = nullptr;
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

Status set(DWORD flagsOption, const Snapshot& values) {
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
  list.dwOptionCount = static_cast<DWORD>(options.size());
  list.pOptions = options.data();
  if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list))) {
    return base::Fail(base::LastSystemError("InternetSetOptionW"));
  }
  return base::Ok();
}

constexpr DWORD kFlagsUi = INTERNET_PER_CONN_FLAGS_UI;

class WinInetSystem : public System {
 public:
  Result<Snapshot> ReadValues() override {
    if (auto s = query(kFlagsUi)) return s;
    return query(INTERNET_PER_CONN_FLAGS);
  }
  Status WriteValues(const Snapshot& values) override {
    if (!set(kFlagsUi, values)) {
      if (auto st = set(INTERNET_PER_CONN_FLAGS, values); !st) return st;
    }
    MirrorToRegistry(values);
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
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
