// Rule matching, balancers and the default outbound.
#include "lab/xray/route.hpp"

#include <algorithm>
#include <random>

#include "base/regex/regex.hpp"

namespace xray {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isName(const std::string& host) { return !net::IpAddress::Parse(host); }

bool anyOf(const auto& list, auto pred) { return std::any_of(list.begin(), list.end(), pred); }

bool matches(const Rule& rule, const Target& t) {
  if (!rule.inboundTag.empty() && !anyOf(rule.inboundTag, [&](auto& tag) { return tag == t.inboundTag; })) {
    return false;
  }
  if (!rule.network.empty() && !anyOf(rule.network, [&](auto& n) { return n == t.network; })) return false;
  if (!rule.port.empty() && !anyOf(rule.port, [&](auto& r) { return t.port >= r.from && t.port <= r.to; })) {
    return false;
  }
  if (!rule.domain.empty() &&
      !(isName(t.host) && anyOf(rule.domain, [&](auto& d) { return DomainMatches(d, lower(t.host)); }))) {
    return false;
  }
  if (!rule.ip.empty() &&
      !anyOf(t.ips, [&](auto& ip) { return anyOf(rule.ip, [&](auto& p) { return p.Contains(ip.Unmap()); }); })) {
    return false;
  }
  if (!rule.process.empty() &&
      (t.process.empty() || !anyOf(rule.process, [&](auto& p) { return ProcessMatches(p, t.process); }))) {
    return false;
  }
  return true;
}

std::string balance(const Balancer& b, const std::vector<std::string>& outboundTags) {
  std::vector<std::string> candidates;
  for (auto& tag : outboundTags) {
    if (anyOf(b.selector, [&](auto& prefix) { return tag.starts_with(prefix); })) candidates.push_back(tag);
  }
  if (candidates.empty()) {
    if (!b.fallbackTag.empty()) return b.fallbackTag;
    return outboundTags.empty() ? std::string() : outboundTags.front();
  }
  static thread_local std::minstd_rand random{std::random_device{}()};
  return candidates[random() % candidates.size()];
}

std::string stripExe(std::string_view name) {
  if (name.ends_with(".exe")) name.remove_suffix(4);
  return std::string(name);
}

}  // namespace

bool ResolvesNames(const std::string& domainStrategy) {
  auto s = lower(domainStrategy);
  return s == "ipifnonmatch" || s == "ipondemand";
}

Decision Route(const std::vector<Rule>& rules, const std::vector<Balancer>& balancers,
               const std::vector<std::string>& outboundTags, const Target& target) {
  for (auto& rule : rules) {
    if (!matches(rule, target)) continue;
    if (!rule.outboundTag.empty()) return {rule.outboundTag, true};
    for (auto& b : balancers) {
      if (b.tag == rule.balancerTag) return {balance(b, outboundTags), true};
    }
    return {};
  }
  if (outboundTags.empty()) return {};
  return {outboundTags.front(), false};
}

bool DomainMatches(const std::string& condition, const std::string& host) {
  auto colon = condition.find(':');
  auto kind = colon == std::string::npos ? std::string() : lower(condition.substr(0, colon));
  auto value = colon == std::string::npos ? lower(condition) : condition.substr(colon + 1);
  if (kind == "full") return host == lower(value);
  if (kind == "domain") {
    value = lower(value);
    return host == value ||
           (host.size() > value.size() && host.ends_with(value) && host[host.size() - value.size() - 1] == '.');
  }
  if (kind == "regexp") {
    auto pattern = regex::Pattern::Compile(value);
    return pattern && pattern->Search(host);
  }
  if (kind == "keyword") return host.find(lower(value)) != std::string::npos;
  if (!kind.empty() && kind != "dotless") return false;  // geosite and other lists are not held here
  return host.find(value) != std::string::npos;
}

bool ProcessMatches(const std::string& condition, const std::string& path) {
  bool isPath = condition.find_first_of("/\\") != std::string::npos;
  if (isPath) {
    if (condition.ends_with('/') || condition.ends_with('\\')) return path.starts_with(condition);
    return path == condition;
  }
  auto slash = path.find_last_of("/\\");
  auto name = slash == std::string::npos ? path : path.substr(slash + 1);
  return stripExe(name) == stripExe(condition);
}

}  // namespace xray
