// The user's subscription: a panel's answer of proxy-core configurations turned into server profiles, the download
// that describes this computer to the panel, and the hardware id it sends.
//
// Links are secrets: they appear in errors only masked (Mask), and no record prints one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/text/time.hpp"
#include "net/http/client.hpp"

namespace sub {

using base::Result;
using text::WallTime;

// The errors of the package, matched with Is() through wrapping; each kind's name is its text.
inline constexpr base::ErrorKind ErrNoMachineID{"sub: идентификатор машины не найден"};
inline constexpr base::ErrorKind ErrNotXrayJSON{"sub: ответ не XRAY_JSON (заглушка панели или чужой формат)"};
inline constexpr base::ErrorKind ErrNoDeviceSlot{"sub: нет свободного места для устройства"};
inline constexpr base::ErrorKind ErrExpired{"sub: подписка истекла"};
inline constexpr base::ErrorKind ErrTrafficLimit{"sub: трафик подписки израсходован"};
inline constexpr base::ErrorKind ErrPanelUnavailable{"sub: панель недоступна"};
inline constexpr base::ErrorKind ErrLinkGone{"sub: ссылка подписки больше не действует"};

// One server of the subscription.
struct Profile {
  std::string ID;  // 12 lower-case hex digits
  std::string Name;
  std::string Kind;  // "ws", "grpc", "xhttp", "reality", "tcp" or "auto"
  bool CDN = false;
  bool Balancer = false;
  std::string Country;  // two upper-case letters from a leading flag, or empty
  std::string Config;   // the whole configuration's JSON, as the panel wrote it

  // "0123456789ab \"Германия\" (ws, cdn=true, balancer=false)": no country, no configuration.
  std::string Text() const;
};

// One download.
struct Subscription {
  std::vector<Profile> Profiles;
  WallTime FetchedAt{};
  WallTime ExpiresAt{};  // zero: not given
  int64_t UploadBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t TotalBytes = 0;  // zero: no limit

  // "подписка: профилей 3, до 2025-01-31T12:00:00Z, трафик 10/100".
  std::string Text() const;
};

// A download that the panel refused for the account's state (no device slot, expired, traffic used up) still
// brings its usage figures: they travel in the error.
const Subscription* UsageOf(const base::Error& e);

// What the panel is told about this computer.
struct Device {
  std::string HWID;  // empty when it could not be made
  std::string OS;
  std::string OSVersion;
  std::string Model;

  // The device key for the backend: 12 hex digits of the hardware id's SHA-1; empty without a hardware id.
  std::string Key() const;
  // "Windows 10.0.22631, HWID: есть": never the id or the model.
  std::string Text() const;
};

// The hardware id: from the machine GUID under HKLM\SOFTWARE\Microsoft\Cryptography.
Result<std::string> MachineHWID();
// The hardware id of a machine GUID (trimmed, lower-cased, salted, hashed); ErrNoMachineID for an empty one.
Result<std::string> HWIDOf(std::string_view machineGuid);

// The subscription downloader.
class Client {
 public:
  std::shared_ptr<const http::Client> HTTP;  // none: the package's own client
  std::string UserAgent;                     // empty: the default the panels expect
  sub::Device Device;

  // Downloads and parses the subscription. An error for a refused account state carries the usage (UsageOf).
  Result<Subscription> Fetch(const base::Context& ctx, std::string_view link) const;
};

// A link's short form for logs and errors: the host and a hint of the longest path segment, never the query.
std::string Mask(std::string_view link);

namespace detail {
// What a body holds: the profiles and the remarks of stub entries.
struct Parsed {
  std::vector<Profile> profiles;
  std::vector<std::string> stubs;
};
Result<Parsed> Parse(std::string_view body);
// The error that a list of stub remarks tells; never none.
base::Error ClassifyStubs(const std::vector<std::string>& remarks);
std::string CleanName(std::string_view remark);
}  // namespace detail

}  // namespace sub
