// The public endpoints that the checks ask, in one table: fixed at build time, never changed at run time.
#pragma once

#include <array>
#include <string_view>

namespace health {

// Answers 204 with an empty body.
inline constexpr std::string_view kProbeURL = "https://www.gstatic.com/generate_204";
// A large video-sharing site, an online encyclopedia and a code-hosting site, in this order.
inline constexpr std::array<std::string_view, 3> kSites = {"https://www.youtube.com/", "https://www.wikipedia.org/",
                                                           "https://github.com/"};
// Plain-text key=value lines, among them "ip" and "loc".
inline constexpr std::string_view kTraceURL = "https://www.cloudflare.com/cdn-cgi/trace";

// Home-country sites that a restricted mobile network still lets through: a search portal, the government's services
// portal and a social network.
inline constexpr std::array<std::string_view, 3> kHomeSites = {"https://ya.ru/", "https://www.gosuslugi.ru/",
                                                               "https://vk.com/"};
// The foreign sites of the reachability check: the 204 endpoint, the trace page and the encyclopedia.
inline constexpr std::array<std::string_view, 3> kForeignSites = {kProbeURL, kTraceURL, kSites[1]};
// The operating system's connectivity test (plain HTTP) and what it answers on an open network.
inline constexpr std::string_view kConnectTestURL = "http://www.msftconnecttest.com/connecttest.txt";
inline constexpr std::string_view kConnectTestBody = "Microsoft Connect Test";

}  // namespace health
