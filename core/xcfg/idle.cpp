// The idle configuration: the full configuration reduced to local and game traffic; and the fallback and balancer
// operations used when a session takes over its core.
#include "core/xcfg/idle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/unicode.hpp"
#include "core/xcfg/assemble.hpp"
#include "core/xcfg/build.hpp"
#include "core/xcfg/liverules.hpp"
#include "core/xcfg/read.hpp"

namespace xcfg {
namespace {

base::Error invalid(std::string text) { return base::Error(std::move(text), base::errc::kInvalid); }

// Empty unless the rule names exactly one inbound, so a rule shared by several inbounds does not
// match the comparisons in idleFrom.
std::string singleInbound(const json::Object& rule) {
  const json::Value* in = rule.FindExact("inboundTag");
  if (!in || !in->IsArray() || in->AsArray()->size() != 1) return {};
  return textOf(&in->AsArray()->front());
}

// Recognises the general IPv6 rule by having no other condition. A rule with "::/0" and a
// "process" list fails, so a rule made for particular programs is not taken for it.
bool isV6Block(const json::Object& rule) {
  const json::Value* ip = rule.FindExact("ip");
  if (!ip || !ip->IsArray() || ip->AsArray()->size() != 1 || textOf(&ip->AsArray()->front()) != "::/0") return false;
  return std::all_of(rule.begin(), rule.end(), [](const json::Entry& e) {
    std::string lower = text::ToLower(e.name);
    return lower == "ip" || lower == "type" || lower == "outboundtag";
  });
}

// The balancers are erased at the end of idleFrom, so a balancerTag left behind would point to
// nothing.
void retarget(json::Object& rule, std::string_view tag) {
  rule.EraseFold("balancerTag");
  setFold(rule, "outboundTag", tag);
}

// An observatory that probes nothing makes the core spin a processor unless it probes concurrently; an idle
// configuration removes the servers it was meant to probe, so such a template cannot idle.
bool observatoryWouldSpin(const json::Object& top, const std::vector<std::string>& staying) {
  const json::Value* obs = field(top, "observatory");
  if (!obs || !obs->IsObject()) return false;
  const json::Value* concurrent = field(*obs->AsObject(), "enableConcurrency");
  if (concurrent && concurrent->AsBool() && *concurrent->AsBool()) return false;
  const json::Value* selectors = field(*obs->AsObject(), "subjectSelector");
  if (!selectors || !selectors->IsArray()) return true;
  for (const json::Value& s : *selectors->AsArray()) {
    if (!s.IsString()) continue;
    for (const std::string& tag : staying) {
      // Selectors are tag prefixes: "dir" covers a staying "direct", and one match is enough for
      // the observatory to have work. With the selector "proxy" and only "direct" and "block"
      // staying, nothing matches and the answer is true.
      if (tag.starts_with(*s.AsString())) return false;
    }
  }
  return true;
}

}  // namespace

// Builds the full configuration first and reduces it afterwards, so both come from the same rules.
// The template is decoded a second time only to count its own rules, which idleFrom has to cut
// off.
base::Result<std::string> buildIdle(std::string_view host, const IdleOptions& idle, std::string_view os,
                                    const Options& options) {
  if (options.GamesOnly) {
    return base::Fail(invalid("xcfg: простой строится по шаблону, а не по заглушке (GamesOnly)"));
  }
  if (!options.Mode.empty() && options.Mode != kModeTun) return base::Fail(invalid("xcfg: простой — только режим TUN"));
  auto full = build(host, options, os);
  if (!full) return base::Fail(full.error());
  if (!UsesGameBridge(*full)) {
    return base::Fail(invalid("xcfg: у этого шаблона нет моста для игр — простой не строится"));
  }
  auto decoded = decodeObject(host);
  if (!decoded) return base::Fail(decoded.error());
  auto top = pickTop(*decoded);
  if (!top) return base::Fail(top.error());
  // Stays zero when the template has no rules, and then idleFrom cuts nothing.
  size_t count = 0;
  if (const json::Value* r = top->FindExact("routing"); r && r->IsObject()) {
    const json::Value* rules = r->AsObject()->FindExact("rules");
    if (rules && rules->IsArray()) count = rules->AsArray()->size();
  }
  return idleFrom(*full, count, idle.OwnIPv6, idle.SystemDNS);
}

// Edits the parsed document in place: outbounds first, then rules, since the rules are redirected
// according to which tags were removed. Each failure returns before anything is written, so the
// caller gets a complete configuration or an error.
base::Result<std::string> idleFrom(std::string_view full, size_t templateRules, bool ownIPv6,
                                   std::string_view systemDNS) {
  auto parsed = json::Parse(full);
  if (!parsed || !parsed->IsObject()) return base::Fail(invalid("xcfg: конфиг не разобран"));
  json::Object& top = *parsed->AsObject();

  json::Array staying;
  std::set<std::string> removed;
  if (json::Value* outs = top.FindExact("outbounds"); outs && outs->IsArray()) {
    for (json::Value& v : *outs->AsArray()) {
      const json::Object* ob = v.AsObject();
      std::string tag = ob ? textOf(ob->FindExact("tag")) : "";
      std::string protocol = ob ? coreProtocol(textOf(ob->FindExact("protocol"))) : "";
      // The game outbound is kept by its tag, as its protocol is socks and it leads to the bridge
      // on loopback.
      if (IsLocalProtocol(protocol) || tag == "kvelo-game") {
        staying.push_back(std::move(v));
      } else {
        removed.insert(tag);
      }
    }
  }
  // Local outbounds that dial through a removed one would lead to the server after all.
  // Followed through the dependents of each removed tag, so that a long chain costs no more than a short one.
  std::map<std::string, std::vector<size_t>> dependents;
  for (size_t i = 0; i < staying.size(); ++i) {
    if (std::string via = dialerProxy(*staying[i].AsObject()); !via.empty()) dependents[via].push_back(i);
  }
  std::vector<bool> dropped(staying.size(), false);
  std::vector<std::string> pending(removed.begin(), removed.end());
  // Suppose "a" dials through "proxy" and "b" through "a". Removing "proxy" drops "a", which is
  // queued and in turn drops "b". A tag is queued only when newly added to removed, so outbounds
  // that dial through each other in a circle still end the loop.
  while (!pending.empty()) {
    auto it = dependents.find(pending.back());
    pending.pop_back();
    if (it == dependents.end()) continue;
    for (size_t i : it->second) {
      if (dropped[i]) continue;
      dropped[i] = true;
      std::string tag = textOf(staying[i].AsObject()->FindExact("tag"));
      if (removed.insert(tag).second) pending.push_back(tag);
    }
  }
  json::Array kept;
  for (size_t i = 0; i < staying.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(staying[i]));
  }
  staying = std::move(kept);

  // The direct tag is looked for among what stays: a direct outbound that dialled through the server is gone, and
  // rules sent to it would close every connection.
  std::string directTag;
  bool block = false;
  std::vector<std::string> stayingTags;
  for (const json::Value& v : staying) {
    const json::Object& ob = *v.AsObject();
    std::string tag = textOf(ob.FindExact("tag"));
    std::string protocol = coreProtocol(textOf(ob.FindExact("protocol")));
    stayingTags.push_back(tag);
    // The first freedom outbound with one of the two names is chosen; others do not qualify,
    // whatever their protocol.
    if (directTag.empty() && protocol == kDirectProtocol && (tag == "direct" || tag == "kvelo-direct")) directTag = tag;
    block = block || (protocol == "blackhole" && (tag == "block" || tag == "kvelo-block"));
  }
  // Both are required: the rules below are redirected to the direct tag, and the remaining block
  // rules need their target.
  if (directTag.empty() || !block || staying.empty())
    return base::Fail(invalid("xcfg: в конфиге нет direct или block"));
  if (observatoryWouldSpin(top, stayingTags)) {
    return base::Fail(invalid("xcfg: наблюдатель без enableConcurrency остался бы без выходов — простой не строится"));
  }

  json::Value* routingValue = top.FindExact("routing");
  json::Object* routing = routingValue ? routingValue->AsObject() : nullptr;
  json::Value* rulesValue = routing ? routing->FindExact("rules") : nullptr;
  json::Array* rules = rulesValue ? rulesValue->AsArray() : nullptr;
  if (!rules || rules->size() < templateRules) return base::Fail(invalid("xcfg: правила конфига не те, что ждали"));
  // The template's rules are the tail of the list, so shortening it leaves the generated ones.
  // With nine rules and templateRules at four, the first five stay.
  rules->resize(rules->size() - templateRules);

  for (json::Value& rv : *rules) {
    json::Object* rule = rv.AsObject();
    if (!rule) continue;
    std::string inbound = singleInbound(*rule);
    std::string target = textOf(rule->FindExact("outboundTag"));
    // The first rule that matches decides, so the two branches that go direct are kept apart.
    if (inbound == "health-in" || inbound == "kvelo-game-in") {  // NOLINT(bugprone-branch-clone)
      retarget(*rule, directTag);
    } else if (ownIPv6 && isV6Block(*rule)) {
      setFold(*rule, "outboundTag", directTag);
    } else if (!systemDNS.empty() && inbound == "tun-in" && textOf(rule->FindExact("port")) == "53" &&
               target == "dns-out") {
      setFold(*rule, "outboundTag", "kvelo-dns-sys");
    } else if ((!target.empty() && removed.contains(target)) || rule->FindExact("balancerTag")) {
      retarget(*rule, directTag);
    }
  }
  // Provides the outbound that the lookup rule above was pointed to, under the same condition. The
  // address is used as given, with no port added here.
  if (!systemDNS.empty()) {
    staying.push_back(json::Object{
        {"tag", "kvelo-dns-sys"}, {"protocol", kDirectProtocol}, {"settings", json::Object{{"redirect", systemDNS}}}});
  }
  // Unmatched traffic would otherwise go to the first outbound in the list, which need not be the
  // direct one after the removals. It has to be last, as it matches everything.
  rules->push_back(fieldRule({{"network", "tcp,udp"}, {"outboundTag", directTag}}));
  routing->EraseFold("balancers");
  // Replaces the old array, whose staying elements were moved out earlier. routing points into
  // top, so it is finished with before top itself changes.
  setFold(top, "outbounds", std::move(staying));
  return json::Write(*parsed, json::kCoreConfig);
}

base::Result<std::string> ProbeRoutingTo(std::string_view tag, const LiveState& current) {
  if (tag.empty()) return base::Fail(ErrLive("нет выхода для проверки"));
  LivePlan plan;
  // The rest of the plan stays at its defaults, so the probe is aimed at this one outbound.
  plan.Main = std::string(tag);
  return ProbeRouting(current, plan);
}

// Sets the tag as fallback on the balancers whose selectors cover it and counts them. With no
// match the count is zero and the body is still returned, so the caller has to look at the count
// to know whether anything changed.
base::Result<FallbackChange> SetFallback(std::string_view routingBody, std::string_view tag) {
  auto parsed = json::Parse(routingBody);
  if (!parsed || !parsed->IsObject()) return base::Fail(invalid("xcfg: правила не разобраны"));
  FallbackChange out;
  json::Value* routing = parsed->AsObject()->FindExact("routing");
  json::Value* balancers = routing && routing->IsObject() ? field(*routing->AsObject(), "balancers") : nullptr;
  if (balancers && balancers->IsArray()) {
    for (json::Value& b : *balancers->AsArray()) {
      json::Object* bo = b.AsObject();
      const json::Value* selector = bo ? field(*bo, "selector") : nullptr;
      if (!selector || !selector->IsArray()) continue;
      for (const json::Value& s : *selector->AsArray()) {
        std::string prefix = textOf(&s);
        // An empty prefix would match any tag, so it is skipped.
        if (prefix.empty() || !tag.starts_with(prefix)) continue;
        setFold(*bo, "fallbackTag", tag);
        ++out.balancers;
        // Stops at the first match so that a balancer is counted once: for "proxy-2" the selectors
        // "proxy" and "proxy-" both fit.
        break;
      }
    }
  }
  out.body = json::Write(*parsed);
  return out;
}

// Goes from the health inbound's rule to its balancer and on to that balancer's selectors. An
// empty result covers unreadable text, a missing balancer and a rule that names an outbound
// directly.
std::vector<std::string> HealthBalancerSelectors(std::string_view routingBody) {
  auto parsed = json::Parse(routingBody);
  if (!parsed || !parsed->IsObject()) return {};
  const json::Value* routing = parsed->AsObject()->FindExact("routing");
  if (!routing || !routing->IsObject()) return {};
  std::string balancer;
  if (const json::Value* rules = routing->AsObject()->FindExact("rules"); rules && rules->IsArray()) {
    for (const json::Value& r : *rules->AsArray()) {
      // If several rules qualify the last one wins, and one without a balancerTag resets the name
      // to empty.
      if (onlyInbound(r, "health-in")) balancer = textOf(r.AsObject()->FindExact("balancerTag"));
    }
  }
  if (balancer.empty()) return {};
  const json::Value* balancers = field(*routing->AsObject(), "balancers");
  if (!balancers || !balancers->IsArray()) return {};
  for (const json::Value& b : *balancers->AsArray()) {
    const json::Object* bo = b.AsObject();
    if (!bo || textOf(field(*bo, "tag")) != balancer) continue;
    std::vector<std::string> out;
    const json::Value* selector = field(*bo, "selector");
    if (selector && selector->IsArray()) {
      for (const json::Value& s : *selector->AsArray()) out.push_back(textOf(&s));
    }
    return out;
  }
  return {};
}

// Returns the tag of the first outbound that has this name among its server addresses, ignoring
// letter case. Empty means no match or an unreadable template, but also a matching outbound
// without a tag.
std::string OutboundTagForDomain(std::string_view host, std::string_view serverName) {
  auto decoded = decodeObject(host);
  if (!decoded) return {};
  auto top = pickTop(*decoded);
  if (!top) return {};
  const json::Value* outs = top->FindExact("outbounds");
  if (!outs || !outs->IsArray()) return {};
  for (const json::Value& v : *outs->AsArray()) {
    for (const std::string& name : serverAddrs(v)) {
      if (text::EqualFold(name, serverName)) return textOf(v.AsObject()->FindExact("tag"));
    }
  }
  return {};
}

}  // namespace xcfg
