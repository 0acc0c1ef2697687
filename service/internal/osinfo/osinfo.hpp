// How this computer describes itself to the backend, the pairing server and subscription panels: its device name,
// an ASCII model text, the system version and the User-Agent of the service's HTTP clients.
#pragma once

#include <string>
#include <string_view>

namespace osinfo {

// "OrvantaVPN/0.4.8 (Windows 10.0.22631)"; "Windows" alone when the system version cannot be read.
std::string UserAgent(std::string_view version);

// The computer's host name as the account shows it (CleanDeviceName); empty when it cannot be read.
std::string DeviceName();
// The model sent with subscription downloads: DeviceModelOf(DeviceName()).
std::string DeviceModel();
// The running system's version as major.minor.build ("10.0.22631"), from the call that no compatibility shim
// changes; empty when it cannot be read.
std::string OsVersion();

// A name without invalid UTF-8 and without controls up to U+00FF, trimmed, at most 64 characters.
std::string CleanDeviceName(std::string_view name);
// Printable ASCII kept, Cyrillic letters transliterated (keeping their case), anything else dropped, trimmed; "PC"
// when no letter or digit is left.
std::string DeviceModelOf(std::string_view name);

namespace sys {
// The physical DNS host name as the system gives it, or empty.
std::string HostName();
// major.minor.build, or empty.
std::string Version();
}  // namespace sys

}  // namespace osinfo
