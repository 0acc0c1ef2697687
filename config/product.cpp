// The product configuration: parsed from the compiled-in file once and checked.
#include "config/product.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/text/encoding.hpp"
#include "base/text/number.hpp"
#include "base/text/strings.hpp"

namespace product {
namespace detail {
// Written by the build from the configuration file it was given (ORV_PRODUCT).
extern const char kEmbedded[];
}  // namespace detail

namespace {

base::Error bad(std::string_view field, std::string_view why) {
  return base::Error(fmt::format("конфигурация продукта: {}: {}", field, why), base::errc::kInvalid);
}

bool isHostName(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.back() == '.') return false;
  for (std::string_view label : text::Split(h, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

// "https://host[/path]" with a lower-case host name and no port, user, query or fragment.
bool isHttpsUrl(std::string_view u, std::string_view path_suffix = {}) {
  if (!u.starts_with("https://")) return false;
  u.remove_prefix(8);
  size_t slash = u.find('/');
  std::string_view host = u.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : u.substr(slash);
  if (!isHostName(host) || path.find_first_of("?#@ ") != std::string_view::npos) return false;
  return path.ends_with(path_suffix);
}

bool isIPv4(std::string_view s) {
  auto parts = text::Split(s, ".");
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    auto v = text::ParseUint<uint8_t>(p);
    if (!v) return false;
  }
  return true;
}

bool isVersion(std::string_view s) {
  auto parts = text::Split(s, ".");
  if (parts.size() != 3) return false;
  for (auto p : parts) {
    if (!text::ParseUint<uint32_t>(p) || (p.size() > 1 && p[0] == '0')) return false;
  }
  return true;
}

base::Status checkList(std::string_view field, const std::vector<std::string>& list, size_t count,
                       bool (*valid)(std::string_view)) {
  if (list.size() != count)
    return base::Fail(bad(field, fmt::format("нужно {} значения, а не {}", count, list.size())));
  for (const auto& v : list) {
    if (!valid(v)) return base::Fail(bad(field, fmt::format("неверное значение «{}»", v)));
  }
  return base::Ok();
}

// A build number that every reader of the doctor manifest and of the service mode takes as a plain integer.
constexpr int64_t kMaxDoctorBuild = 2'000'000'000;

}  // namespace

base::Status Check(const Product& p) {
  if (!isVersion(p.version)) return base::Fail(bad("version", "нужна версия вида 1.2.3"));
  if (p.doctorBuild < 1 || p.doctorBuild > kMaxDoctorBuild) {
    return base::Fail(bad("doctorBuild", fmt::format("нужно целое число от 1 до {}", kMaxDoctorBuild)));
  }
  if (!isHostName(p.appId) || p.appId.find('.') == std::string::npos) {
    return base::Fail(bad("appId", "нужен идентификатор вида vpn.orvanta.desktop"));
  }
  if (!isHttpsUrl(p.apiBase, "/client/v1")) return base::Fail(bad("apiBase", "нужен https-адрес с путём /client/v1"));
  if (!isHttpsUrl(p.pairBase)) return base::Fail(bad("pairBase", "нужен https-адрес"));
  if (!isHttpsUrl(p.web.app)) return base::Fail(bad("web.app", "нужен https-адрес"));
  if (!isHttpsUrl(p.web.site)) return base::Fail(bad("web.site", "нужен https-адрес"));
  if (auto st = checkList("cabinetHosts", p.cabinetHosts, 5, isHostName); !st) return st;
  if (auto st = checkList("webHosts", p.webHosts, 5, isHostName); !st) return st;
  if (p.supportHandle.size() < 2 || p.supportHandle[0] != '@') {
    return base::Fail(bad("supportHandle", "нужно имя с @ в начале"));
  }
  if (p.botHandle.size() < 2 || p.botHandle[0] != '@') return base::Fail(bad("botHandle", "нужно имя с @ в начале"));
  if (auto st = checkList("mirrors.client", p.mirrors.client, 2,
                          [](std::string_view u) { return isHttpsUrl(u, "/client/update/"); });
      !st) {
    return st;
  }
  if (auto st = checkList("mirrors.doctor", p.mirrors.doctor, 2,
                          [](std::string_view u) { return isHttpsUrl(u, "/client/doctor/"); });
      !st) {
    return st;
  }
  if (auto st = checkList("updateKeys", p.updateKeys, 2,
                          [](std::string_view k) {
                            auto b = text::ParseBase64(k);
                            return k.size() == 44 && b && b->size() == 32;
                          });
      !st) {
    return st;
  }
  if (auto st = checkList("ownDomains", p.ownDomains, 2, isHostName); !st) return st;
  if (auto st = checkList("gameDnsServers", p.gameDnsServers, 2, isIPv4); !st) return st;
  if (auto st = checkList("gameServers", p.gameServers, 2, isIPv4); !st) return st;
  if (!isHostName(p.ownServer.host)) return base::Fail(bad("ownServer.host", "нужно имя сервера"));
  if (auto st = checkList("ownServer.ipv4", p.ownServer.ipv4, 3, isIPv4); !st) return st;
  if (p.dpapiEntropy.empty()) return base::Fail("конфигурация продукта: dpapiEntropy пуст", base::errc::kInvalid);
  return base::Ok();
}

base::Result<Product> Parse(std::string_view text) {
  auto p = json::Decode<Product>(text, {.exact_names = true});
  if (!p) return base::Wrap("конфигурация продукта", p.error());
  if (auto st = Check(*p); !st) return base::Fail(st.error());
  return p;
}

std::vector<std::string> Placeholders(const Product& p) {
  auto placeholder = [](std::string_view v) {
    // RFC 2606 names and the RFC 5737 documentation networks.
    for (std::string_view mark : {".example", "192.0.2.", "198.51.100.", "203.0.113."}) {
      if (v.find(mark) != std::string_view::npos) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  auto one = [&](std::string_view field, std::string_view v) {
    if (placeholder(v)) out.push_back(std::string(field));
  };
  auto list = [&](std::string_view field, const std::vector<std::string>& vs) {
    for (const auto& v : vs) {
      if (placeholder(v)) return out.push_back(std::string(field));
    }
  };
  one("apiBase", p.apiBase);
  one("pairBase", p.pairBase);
  one("web.app", p.web.app);
  one("web.site", p.web.site);
  list("cabinetHosts", p.cabinetHosts);
  list("webHosts", p.webHosts);
  if (p.supportHandle.ends_with("_example")) out.push_back("supportHandle");
  if (p.botHandle.ends_with("_example")) out.push_back("botHandle");
  list("mirrors.client", p.mirrors.client);
  list("mirrors.doctor", p.mirrors.doctor);
  list("ownDomains", p.ownDomains);
  list("gameDnsServers", p.gameDnsServers);
  list("gameServers", p.gameServers);
  one("ownServer.host", p.ownServer.host);
  list("ownServer.ipv4", p.ownServer.ipv4);
  // The keys committed with the placeholder configuration: nobody holds their private halves.
  for (const auto& k : p.updateKeys) {
    if (k == "pucBOsOq1AlgyRflpWKCsklMiA0+9o/lxejSUV2pJp0=" || k == "/Gs4vHRiHItbSDb+WWDCdLCEjk+YMVOQJrxxCnur9/0=") {
      out.push_back("updateKeys");
      break;
    }
  }
  return out;
}

const Product& Get() {
  static const Product product = [] {
    auto p = Parse(detail::kEmbedded);
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().Message().c_str());
      std::abort();
    }
    return std::move(*p);
  }();
  return product;
}

}  // namespace product
