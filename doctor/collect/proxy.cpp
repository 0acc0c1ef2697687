// The proxy settings sections, the connection-settings blob and the proxy address parsers.
#include "doctor/collect/proxy.hpp"

#include <algorithm>

#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "doctor/collect/sys.hpp"
#include "net/address.hpp"
#include "net/url/url.hpp"
#include "os/security/security.hpp"

namespace doctor::collect {
namespace {

// The length of a text comes from the blob itself, so it is capped before anything is copied.
constexpr size_t kMaxBlobText = 65536;
constexpr std::string_view kShortBlob = "значение короче ожидаемого";
constexpr std::string_view kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::string_view kProxyPolicy = "SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::string_view kWinHTTPKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr std::string_view kMachineEnv = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr std::string_view kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
constexpr std::string_view kEnvProxyNames[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};

// Reads the blob's little-endian numbers and length-prefixed texts in order.
class BlobReader {
 public:
  explicit BlobReader(std::string_view b) : b_(b) {}
  std::optional<uint32_t> u32() {
    if (left() < 4) return std::nullopt;
    uint32_t v = 0;
    // Goes from the highest byte down, so the bytes 01 02 00 00 give 513. The cast to an unsigned
    // byte keeps values from 0x80 up from being sign-extended.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b_[at_ + static_cast<size_t>(i)]);
    at_ += 4;
    return v;
  }
  std::optional<std::string> text() {
    auto n = u32();
    // Compares the length with the bytes left instead of adding it to the position, so a huge
    // length cannot wrap around. On failure the reader stays just after the length field.
    if (!n || *n > kMaxBlobText || *n > b_.size() - at_) return std::nullopt;
    std::string t(b_.substr(at_, *n));
    // Advances by the stored length, not by that of the trimmed text: zeros at the end of a text
    // still take up room in the blob.
    at_ += *n;
    while (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
  }
  size_t left() const { return b_.size() - at_; }

 private:
  std::string_view b_;
  size_t at_ = 0;
};

// Registry names are compared without regard to case: the default hive may be listed as ".Default".
bool keptHive(std::string_view name) {
  // These hives hold a user's class registrations and sit beside the user's main hive, which has
  // the proxy settings.
  if (name.ends_with("_Classes")) return false;
  return (name.starts_with("S-1-5-21-") && name.size() > 8) || name == "S-1-5-18" || text::EqualFold(name, ".DEFAULT");
}

// A failure gives an empty list here. collectUserProxies opens the root key itself because it has
// to report that error.
std::vector<std::string> hives() {
  auto users = registry::Key::Open(registry::Root::kUsers, "");
  if (!users) return {};
  auto names = users->SubkeyNames();
  return names ? *names : std::vector<std::string>{};
}

}  // namespace

std::optional<std::string> UserProxy::effective() const {
  // The blob wins over the plain values, but just when its proxy flag is set and it names a
  // server; otherwise ProxyEnable and ProxyServer decide.
  if (HasBlob && (BlobFlags & kBlobProxy) != 0 && !BlobServer.empty()) return BlobServer;
  if (Enabled && !Server.empty()) return Server;
  return std::nullopt;
}

std::optional<std::string> UserProxy::pac() const {
  // The order is the reverse of effective(): the plain value comes first. From the blob the flag
  // alone is enough, so the result can be present and yet empty.
  if (!PAC.empty()) return PAC;
  if (HasBlob && (BlobFlags & kBlobPAC) != 0) return BlobPAC;
  return std::nullopt;
}

base::Result<ConnBlob> parseConnBlob(std::string_view bytes) {
  BlobReader r(bytes);
  ConnBlob b;
  // Declarators in one declaration are evaluated from left to right, so the three reads follow the
  // blob's layout; their order must not change.
  auto version = r.u32(), counter = r.u32(), flags = r.u32();
  if (!version || !counter || !flags) return base::Fail(std::string(kShortBlob));
  b.Version = *version;
  b.Counter = *counter;
  b.Flags = *flags;
  auto server = r.text();
  if (!server) return base::Fail(std::string(kShortBlob));
  auto bypass = r.text();
  if (!bypass) return base::Fail(std::string(kShortBlob));
  b.Server = std::move(*server);
  b.Bypass = std::move(*bypass);
  // The script address is optional. A blob that ends before it, or whose last text is cut short,
  // still parses, with HasPAC left false.
  if (r.left() >= 4) {
    if (auto pac = r.text()) {
      b.PAC = std::move(*pac);
      b.HasPAC = true;
    }
  }
  return b;
}

// Works on a copy and rewrites just the counter at offset 4 and the flags at offset 8, so the
// texts and any bytes after them stay exactly as stored. The caller gets the new blob and writes
// nothing through this call.
base::Result<std::string> patchConnBlobFlags(std::string_view bytes, uint32_t clear) {
  // Twelve bytes hold the three numbers, which is what allows the reads below to be dereferenced
  // unchecked.
  if (bytes.size() < 12) return base::Fail(std::string(kShortBlob));
  BlobReader r(bytes);
  (void)r.u32();
  uint32_t counter = *r.u32();
  uint32_t flags = *r.u32();
  std::string out(bytes);
  auto put = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(4, counter + 1);
  // Bits in `clear` are removed first and kBlobDirect is set last, so the result has the direct
  // flag even if `clear` names it.
  put(8, (flags & ~clear) | kBlobDirect);
  return out;
}

std::string ProxyTarget::addr() const { return net::JoinHostPort(Host, Port); }

std::vector<ProxyTarget> parseProxyServer(std::string_view textIn) {
  std::vector<ProxyTarget> out;
  std::string normalised(textIn);
  std::replace(normalised.begin(), normalised.end(), ';', ' ');
  for (std::string_view piece : text::Fields(normalised)) {
    ProxyTarget t;
    std::string_view address = piece;
    if (size_t eq = address.find('=');
        eq != std::string_view::npos && eq > 0 && address.substr(0, eq).find('/') == std::string_view::npos) {
      t.Scheme = text::AsciiLower(address.substr(0, eq));
      address = address.substr(eq + 1);
    }
    if (size_t sep = address.find("://"); sep != std::string_view::npos && sep > 0) {
      if (t.Scheme.empty()) t.Scheme = text::AsciiLower(address.substr(0, sep));
      address = address.substr(sep + 3);
    }
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    // Credentials before "@" never leave the machine: they are dropped before the host is read.
    if (size_t at = address.rfind('@'); at != std::string_view::npos) address = address.substr(at + 1);
    auto hp = net::SplitHostPort(address);
    if (hp) {
      t.Host = hp->host;
      t.Port = hp->port;
    } else {
      // An address that does not split into host and port is taken whole as the host, with port
      // 80.
      t.Host = std::string(address);
      t.Port = 80;
    }
    if (t.Port == 0 || t.Host.empty()) continue;
    // A colon left in the host is accepted in an IP address, such as a bare IPv6 one; otherwise
    // the text is a malformed host and port and is dropped.
    if (t.Host.find(':') != std::string::npos && !net::IpAddress::Parse(t.Host)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<ProxyTarget> pacTarget(std::string_view address) {
  auto u = url::Parse(address);
  if (!u || u->HostName().empty()) return std::nullopt;
  ProxyTarget t{.Scheme = text::AsciiLower(u->scheme), .Host = u->HostName()};
  uint32_t port = t.Scheme == "https" ? 443 : 80;
  if (u->port && !u->port->empty()) {
    auto n = u->PortNumber();
    if (!n) return std::nullopt;
    port = *n;
  }
  // Checked before the cast below, which would otherwise wrap a large number: 65616 would become
  // 80.
  if (port == 0 || port > 65535) return std::nullopt;
  t.Port = static_cast<uint16_t>(port);
  return t;
}

// Takes a host with or without brackets, so "[::1]" and "::1" both match. A name other than
// localhost or one under it is not resolved and answers false.
bool isLoopbackHost(std::string_view host) {
  std::string h = text::AsciiLower(host);
  while (!h.empty() && h.front() == '[') h.erase(h.begin());
  while (!h.empty() && h.back() == ']') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto ip = net::IpAddress::Parse(h);
  return ip && ip->IsLoopback();
}

std::string currentUserSID() {
  // A token that cannot be read gives an empty SID, and currentHive then marks no hive as the
  // current one.
  auto t = security::CurrentToken();
  return t ? t->user : std::string();
}

bool systemHive(std::string_view sid) { return sid == "S-1-5-18" || text::EqualFold(sid, ".DEFAULT"); }

bool currentHive(std::string_view sid, std::string_view current) {
  // When the process runs as the system account, no hive is current: that account is not the
  // person at the machine.
  return !current.empty() && sid == current && !systemHive(current);
}

// The user's name is the last folder of the profile path: "C:\Users\x\" gives "x". It is empty
// when the profile is not listed.
std::string profileUser(std::string_view sid) {
  auto key = registry::Key::Open(registry::Root::kLocalMachine, std::string(kProfileList) + std::string(sid));
  if (!key) return {};
  std::string path = regString(*key, "ProfileImagePath");
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::vector<std::string> loadedUserSIDs() {
  std::vector<std::string> out;
  for (const std::string& name : hives()) {
    // Narrower than keptHive: the system and default hives are left out, so just accounts with a
    // loaded profile remain.
    if (name.starts_with("S-1-5-21-") && name.size() > 8 && !name.ends_with("_Classes")) out.push_back(name);
  }
  return out;
}

// Answers false just when the key itself cannot be opened. A missing Connections subkey or a blob
// that does not parse leaves HasBlob false, and the plain values are still used.
bool readProxyKey(registry::Root root, const std::string& path, UserProxy& out) {
  auto key = registry::Key::Open(root, path);
  if (!key) return false;
  if (auto on = regInt(*key, "ProxyEnable")) out.Enabled = *on != 0;
  out.Server = regString(*key, "ProxyServer");
  out.Override = regString(*key, "ProxyOverride");
  out.PAC = regString(*key, "AutoConfigURL");
  if (auto conn = registry::Key::Open(root, path + "\\Connections")) {
    if (auto blob = conn->GetBinary("DefaultConnectionSettings")) {
      if (auto b = parseConnBlob(*blob)) {
        out.HasBlob = true;
        out.BlobFlags = b->Flags;
        out.BlobServer = b->Server;
        out.BlobPAC = b->PAC;
      }
    }
  }
  return true;
}

base::Status collectUserProxies(Snapshot& s) {
  auto users = registry::Key::Open(registry::Root::kUsers, "");
  if (!users) return base::Wrap("HKEY_USERS", users.error());
  auto names = users->SubkeyNames();
  if (!names) return base::Wrap("HKEY_USERS", names.error());
  std::string current = currentUserSID();
  for (const std::string& sid : *names) {
    if (!keptHive(sid)) continue;
    UserProxy p{.SID = sid, .User = profileUser(sid), .Current = currentHive(sid, current)};
    // Registered before the proxy key is read, so the name is known as private even if this user
    // has no proxy settings.
    s.addPrivate("user", {p.User});
    if (readProxyKey(registry::Root::kUsers, sid + "\\" + std::string(kInternetSettings), p)) {
      s.UserProxies.push_back(std::move(p));
    }
  }
  if (auto policy = registry::Key::Open(registry::Root::kLocalMachine, kProxyPolicy)) {
    // Just an explicit 0 makes the settings machine-wide; a missing value adds nothing. The
    // machine's entry joins the users' entries and does not replace them.
    if (auto perUser = regInt(*policy, "ProxySettingsPerUser"); perUser && *perUser == 0) {
      UserProxy machine{.SID = "machine"};
      if (readProxyKey(registry::Root::kLocalMachine, std::string(kInternetSettings), machine)) {
        s.UserProxies.push_back(std::move(machine));
      }
    }
  }
  return base::Ok();
}

void collectWinHTTP(Snapshot& s) {
  // Both registry views are read, because 32-bit programs can have WinHTTP settings of their own.
  for (std::string_view view : {"64", "32"}) {
    WinHTTPProxy p{.View = std::string(view)};
    auto key = view == "64" ? registry::Key::Open(registry::Root::kLocalMachine, kWinHTTPKey)
                            : registry::Key::Open32(registry::Root::kLocalMachine, kWinHTTPKey);
    if (key) {
      if (auto blob = key->GetBinary("WinHttpSettings")) {
        if (auto b = parseConnBlob(*blob)) {
          p.Present = true;
          p.Flags = b->Flags;
          p.Server = b->Server;
          p.Bypass = b->Bypass;
        }
      }
    }
    // Added even when nothing was found, so the snapshot gets one entry per view and Present tells
    // the two cases apart.
    s.WinHTTP.push_back(std::move(p));
  }
}

void collectEnvProxies(Snapshot& s) {
  // A key that is missing or cannot be listed adds nothing, and the scan of the other scopes goes
  // on.
  auto scan = [&](registry::Root root, const std::string& path, const std::string& scope) {
    auto key = registry::Key::Open(root, path);
    if (!key) return;
    auto names = key->ValueNames();
    if (!names) return;
    for (const std::string& name : *names) {
      bool proxy = std::any_of(std::begin(kEnvProxyNames), std::end(kEnvProxyNames),
                               [&](std::string_view n) { return text::EqualAsciiFold(n, name); });
      if (!proxy) continue;
      std::string value = regString(*key, name);
      // The name is stored in the spelling found, since the match ignores letter case:
      // "http_proxy" stays lower-case.
      if (!value.empty()) s.EnvProxies.push_back({.Scope = scope, .Name = name, .Value = value});
    }
  };
  scan(registry::Root::kLocalMachine, std::string(kMachineEnv), "machine");
  // Each loaded user is scanned under the SID as scope; the system hives are not among them.
  for (const std::string& sid : loadedUserSIDs()) scan(registry::Root::kUsers, sid + "\\Environment", sid);
}

}  // namespace doctor::collect
