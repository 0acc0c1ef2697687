// Reading host configurations: decoding, the template's sections, member lookup, tags and the main exit.
#include "core/xcfg/read.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "net/address.hpp"

namespace xcfg {

bool IsHostName(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view label : text::Split(s, ".")) {
    if (label.empty()) return false;
    for (char c : label) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!alnum && c != '_' && c != '-') return false;
    }
    auto inner = [](char c) { return c == '_' || c == '-'; };
    if (inner(label.front()) || inner(label.back())) return false;
  }
  return true;
}

bool IsLocalProtocol(std::string_view lowerProtocol) {
  return std::find(kLocalProtocols.begin(), kLocalProtocols.end(), lowerProtocol) != kLocalProtocols.end();
}

bool IsIPLiteral(std::string_view s) { return net::IpAddress::Parse(s, {.allowZone = true}).has_value(); }

std::string textOf(const json::Value* v) {
  const std::string* s = v ? v->AsString() : nullptr;
  return s ? *s : std::string();
}

const json::Value* field(const json::Object& o, std::string_view name) { return o.Find(name); }
json::Value* field(json::Object& o, std::string_view name) { return o.Find(name); }

json::Object& objField(json::Object& o, std::string_view name) {
  json::Value* found = o.Find(name);
  if (found && found->IsObject()) {
    // Keep the member found under its own spelling and drop the others.
    auto& entries = o.entries();
    json::Value* keep = found;
    std::erase_if(entries, [&](const json::Entry& e) { return &e.value != keep && text::EqualFold(e.name, name); });
    return *o.Find(name)->AsObject();
  }
  o.EraseFold(name);
  return *o.Append(std::string(name), json::Object()).AsObject();
}

void setFold(json::Object& o, std::string_view name, json::Value v) {
  o.EraseFold(name);
  o.Append(std::string(name), std::move(v));
}

std::string dialerProxy(const json::Object& outbound) {
  const json::Value* ss = field(outbound, "streamSettings");
  const json::Value* so = ss && ss->IsObject() ? field(*ss->AsObject(), "sockopt") : nullptr;
  return so && so->IsObject() ? textOf(field(*so->AsObject(), "dialerProxy")) : std::string();
}

std::string coreProtocol(std::string_view written) {
  std::string lower = text::ToLower(written);
  if (lower == "direct") return std::string(kDirectProtocol);
  if (lower == "block") return "blackhole";
  return lower;
}

std::string protocolOf(const json::Object& outbound) { return coreProtocol(textOf(field(outbound, "protocol"))); }

base::Result<json::Object> decodeObject(std::string_view input) {
  json::Partial p = json::ParsePartial(input);
  if (!p.status && p.status.error().Is(json::kTrailingData) && p.value.IsObject()) {
    return base::Fail("xcfg: после конфига хоста лишние данные", base::errc::kInvalid);
  }
  if (!p.status || !p.value.IsObject()) return base::Fail("xcfg: конфиг хоста — не объект JSON", base::errc::kInvalid);
  return std::move(*p.value.AsObject());
}

base::Result<json::Object> pickTop(const json::Object& decoded) {
  json::Object top;
  for (const json::Entry& e : decoded) {
    for (std::string_view section : kTopSections) {
      if (!text::EqualFold(e.name, section)) continue;
      if (top.FindExact(section)) {
        return base::Fail(fmt::format("xcfg: поле {} в конфиге хоста дважды", section), base::errc::kInvalid);
      }
      top.Append(std::string(section), e.value);
      break;
    }
  }
  return top;
}

std::string uniqueTag(const TagMap& tags, std::string_view base) {
  std::string tag(base);
  for (int n = 2; tags.contains(tag); ++n) tag = fmt::format("{}-{}", base, n);
  return tag;
}

std::optional<Exit> mainExit(const json::Array& outbounds, const json::Object& routing) {
  std::string exitTag;
  for (const json::Value& v : outbounds) {
    const json::Object* o = v.AsObject();
    if (!o) continue;
    std::string tag = textOf(field(*o, "tag"));
    std::string protocol = protocolOf(*o);
    if (!tag.empty() && !protocol.empty() && !IsLocalProtocol(protocol)) {
      exitTag = tag;
      break;
    }
  }
  if (exitTag.empty()) return std::nullopt;
  const json::Value* balancers = routing.FindExact("balancers");
  if (balancers && balancers->IsArray()) {
    for (const json::Value& b : *balancers->AsArray()) {
      const json::Object* bo = b.AsObject();
      if (!bo) continue;
      std::string tag = textOf(field(*bo, "tag"));
      const json::Value* selector = field(*bo, "selector");
      if (tag.empty() || !selector || !selector->IsArray()) continue;
      for (const json::Value& s : *selector->AsArray()) {
        std::string prefix = textOf(&s);
        if (!prefix.empty() && exitTag.starts_with(prefix)) return Exit{"balancerTag", tag};
      }
    }
  }
  return Exit{"outboundTag", exitTag};
}

namespace {

// A server name as the core would dial it, or empty when it is none (an IP literal, a blank).
std::string serverName(std::string_view raw) {
  std::string name = text::ToLower(text::TrimSpace(raw));
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return {};
  std::string_view bare = name;
  if (bare.starts_with('[') && bare.ends_with(']') && bare.size() >= 2) bare = bare.substr(1, bare.size() - 2);
  if (IsIPLiteral(bare)) return {};
  return name;
}

// The host of an endpoint "host:port", or the whole text when it does not split.
std::string endpointHost(const std::string& endpoint) {
  auto hp = net::SplitHostPort(endpoint);
  return hp ? hp->host : endpoint;
}

}  // namespace

std::vector<std::string> serverAddrs(const json::Value& outbound) {
  std::vector<std::string> out;
  const json::Object* ob = outbound.AsObject();
  const json::Value* sv = ob ? field(*ob, "settings") : nullptr;
  const json::Object* settings = sv ? sv->AsObject() : nullptr;
  if (!settings) return out;

  std::vector<std::string> candidates;
  auto addText = [&](const json::Value* v) {
    if (v && v->IsString()) candidates.push_back(*v->AsString());
  };
  addText(field(*settings, "address"));
  for (std::string_view list : {"vnext", "servers"}) {
    const json::Value* l = field(*settings, list);
    if (!l || !l->IsArray()) continue;
    for (const json::Value& e : *l->AsArray()) {
      if (const json::Object* eo = e.AsObject()) addText(field(*eo, "address"));
    }
  }
  if (const json::Value* peers = field(*settings, "peers"); peers && peers->IsArray()) {
    for (const json::Value& e : *peers->AsArray()) {
      const json::Object* eo = e.AsObject();
      const json::Value* ep = eo ? field(*eo, "endpoint") : nullptr;
      if (ep && ep->IsString()) candidates.push_back(endpointHost(*ep->AsString()));
    }
  }
  for (const std::string& c : candidates) {
    if (std::string name = serverName(c); !name.empty()) out.push_back(std::move(name));
  }
  return out;
}

bool blocksIPv6First(const json::Array& rules, const TagMap& tags) {
  if (rules.empty()) return false;
  const json::Object* rule = rules.front().AsObject();
  if (!rule) return false;
  std::string target = textOf(rule->FindExact("outboundTag"));
  auto it = tags.find(target);
  if (it == tags.end() || it->second != "blackhole") return false;
  for (const json::Entry& e : *rule) {
    if (e.name != "ip" && e.name != "type" && e.name != "ruleTag" && e.name != "outboundTag") return false;
  }
  const json::Value* ip = rule->FindExact("ip");
  if (!ip || !ip->IsArray()) return false;
  for (const json::Value& v : *ip->AsArray()) {
    std::string_view s = v.IsString() ? text::TrimSpace(*v.AsString()) : std::string_view();
    if (s == "::/0" || s == "::0/0") return true;
  }
  return false;
}

}  // namespace xcfg
