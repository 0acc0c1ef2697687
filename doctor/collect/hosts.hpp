// The hosts file: the lines that map watched names, and the rewrite that comments names out.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

inline constexpr size_t kHostsLimit = 32 * 1024 * 1024;

// The popular services whose names a hosts file must not redirect: Telegram, Google and YouTube, Cloudflare,
// jsDelivr. The first five are the messenger's.
inline constexpr std::string_view kPopularDomains[] = {
    "telegram.org", "t.me",        "telegram.me",     "telegra.ph", "tdesktop.com",   "google.com",  "googleapis.com",
    "gstatic.com",  "youtube.com", "googlevideo.com", "ytimg.com",  "cloudflare.com", "jsdelivr.net"};
inline constexpr size_t kMessengerDomains = 5;

// The system's hosts file, under the database folder the TCP/IP settings name when they name one.
std::string hostsPath();
base::Status collectHosts(Snapshot& s);
// The same for a given file: a missing one is an empty hosts file.
base::Status collectHostsAt(Snapshot& s, const std::string& path);

std::vector<std::string> watchDomains(const std::vector<std::string>& own);
// The name, or a sub-domain of it at any depth, is one of the domains (no case, one trailing dot ignored).
bool domainWatched(std::string_view name, const std::vector<std::string>& domains);

struct ParsedHosts {
  std::vector<HostsEntry> entries;
  int64_t lines = 0;
};
ParsedHosts parseHosts(std::string_view data, const std::vector<std::string>& watched);

// Every name for which dropName answers true commented out, the line's other names kept on a line of their own;
// the byte-order mark and the line ends stay as they were. Gives the new text and how many names were dropped.
struct Rewrite {
  std::string data;
  int dropped = 0;
};
Rewrite rewriteHosts(std::string_view data,
                     const std::function<bool(std::string_view ip, std::string_view name)>& dropName);

}  // namespace doctor::collect
