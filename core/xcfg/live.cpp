// Live-change plans: static sections compared, outbounds carried over or added under fresh tags, and the routing
// rewritten to the tags the core really holds.
#include "core/xcfg/live.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/regex/regex.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "core/xcfg/liverules.hpp"
#include "core/xcfg/read.hpp"

namespace xcfg {
namespace {

bool isLiveSection(std::string_view name) {
  std::string lower = text::ToLower(name);
  return std::find(kLiveSections.begin(), kLiveSections.end(), lower) != kLiveSections.end();
}

base::Result<json::Object> liveDecode(std::string_view config) {
  auto parsed = json::Parse(config);
  if (!parsed || !parsed->IsObject()) return base::Fail("xcfg: конфиг ядра — не объект JSON", base::errc::kInvalid);
  for (const json::Entry& e : *parsed->AsObject()) {
    if (isLiveSection(e.name) && e.name != text::ToLower(e.name)) {
      return base::Fail(ErrLive(fmt::format("поле {} не теми буквами", e.name)));
    }
  }
  return std::move(*parsed->AsObject());
}

std::map<std::string, std::string> liveStatic(const json::Object& top) {
  std::map<std::string, std::string> out;
  for (const json::Entry& e : top) {
    if (!isLiveSection(e.name)) out[e.name] = canonical(e.value);
  }
  return out;
}

struct NewOut {
  std::string tag;
  const json::Object* body;
  std::string canon;
};

base::Result<std::vector<NewOut>> liveOutbounds(const json::Object& top) {
  const json::Value* outs = top.FindExact("outbounds");
  if (!outs || !outs->IsArray() || outs->AsArray()->empty()) {
    return base::Fail("xcfg: в конфиге ядра нет выходов", base::errc::kInvalid);
  }
  std::vector<NewOut> out;
  std::set<std::string> seen;
  for (const json::Value& v : *outs->AsArray()) {
    const json::Object* ob = v.AsObject();
    if (!ob) return base::Fail("xcfg: выход — не объект", base::errc::kInvalid);
    std::string tag = textOf(ob->FindExact("tag"));
    if (tag.empty()) return base::Fail(ErrLive("выход без тега"));
    if (!seen.insert(tag).second) return base::Fail(ErrLive("два выхода с одним тегом"));
    if (tag.find('~') != std::string::npos) return base::Fail(ErrLive(fmt::format("тег выхода с «{}»", "~")));
    out.push_back({tag, ob, canonical(v)});
  }
  return out;
}

const json::Object* routingOf(const json::Object& top) {
  const json::Value* r = top.FindExact("routing");
  return r ? r->AsObject() : nullptr;
}

// The outbounds this one is chained through: its dialer proxy, and the outbound named by its proxy settings.
std::vector<std::string> chainedThrough(const json::Object& ob) {
  std::vector<std::string> out;
  if (std::string d = dialerProxy(ob); !d.empty()) out.push_back(d);
  if (const json::Value* ps = field(ob, "proxySettings"); ps && ps->IsObject()) {
    if (std::string t = textOf(field(*ps->AsObject(), "tag")); !t.empty()) out.push_back(t);
  }
  return out;
}

// Every member spelled like name whose text is a key of renames takes the renamed text.
void renameMembers(json::Object& o, std::string_view name, const std::map<std::string, std::string>& renames) {
  for (json::Entry& e : o) {
    if (!text::EqualFold(e.name, name) || !e.value.IsString()) continue;
    if (auto it = renames.find(*e.value.AsString()); it != renames.end()) e.value = it->second;
  }
}

// The dialer proxy and the proxy settings' tag of an added outbound follow the outbound they name.
void renameDialer(json::Object& ob, const std::map<std::string, std::string>& renames) {
  if (json::Value* ss = field(ob, "streamSettings"); ss && ss->IsObject()) {
    if (json::Value* so = field(*ss->AsObject(), "sockopt"); so && so->IsObject()) {
      renameMembers(*so->AsObject(), "dialerProxy", renames);
    }
  }
  if (json::Value* ps = field(ob, "proxySettings"); ps && ps->IsObject())
    renameMembers(*ps->AsObject(), "tag", renames);
}

json::Object renameRouting(const json::Object& routing, const std::map<std::string, std::string>& renames) {
  json::Object out = routing;
  if (json::Value* rules = field(out, "rules"); rules && rules->IsArray()) {
    for (json::Value& r : *rules->AsArray()) {
      if (json::Object* ro = r.AsObject()) renameMembers(*ro, "outboundTag", renames);
    }
  }
  if (json::Value* balancers = field(out, "balancers"); balancers && balancers->IsArray()) {
    for (json::Value& b : *balancers->AsArray()) {
      if (json::Object* bo = b.AsObject()) renameMembers(*bo, "fallbackTag", renames);
    }
  }
  return out;
}

struct Cost {
  std::string match;
  bool regexp = false;
  std::optional<regex::Pattern> pattern;  // compiled once; absent when the expression does not compile
};

std::string costMatch(std::string_view name, const Cost& c) {
  if (!c.regexp) return name.find(c.match) != std::string_view::npos ? c.match : std::string();
  if (!c.pattern) return {};
  auto m = c.pattern->Find(name);
  return m ? std::string(m->text) : std::string();
}

void addTexts(const json::Value* list, std::vector<std::string>& out) {
  if (!list || !list->IsArray()) return;
  for (const json::Value& v : *list->AsArray()) {
    if (v.IsString()) out.push_back(*v.AsString());
  }
}

// Suffixed tags must not change what balancer and observatory selectors or balancer weights pick.
base::Status checkRenames(const json::Object& top, const json::Object& routing, const std::vector<NewOut>& outs,
                          const std::vector<std::string>& actual) {
  std::vector<std::string> selectors;
  std::vector<Cost> costs;
  const json::Value* balancers = field(routing, "balancers");
  if (balancers && balancers->IsArray()) {
    for (const json::Value& b : *balancers->AsArray()) {
      if (const json::Object* bo = b.AsObject()) addTexts(field(*bo, "selector"), selectors);
    }
  }
  for (std::string_view section : {"observatory", "burstObservatory"}) {
    const json::Value* obs = field(top, section);
    if (obs && obs->IsObject()) addTexts(field(*obs->AsObject(), "subjectSelector"), selectors);
  }
  if (balancers && balancers->IsArray()) {
    for (const json::Value& b : *balancers->AsArray()) {
      const json::Object* bo = b.AsObject();
      const json::Value* strategy = bo ? field(*bo, "strategy") : nullptr;
      const json::Value* settings =
          strategy && strategy->IsObject() ? field(*strategy->AsObject(), "settings") : nullptr;
      const json::Value* list = settings && settings->IsObject() ? field(*settings->AsObject(), "costs") : nullptr;
      if (!list || !list->IsArray()) continue;
      for (const json::Value& c : *list->AsArray()) {
        const json::Object* co = c.AsObject();
        if (!co) continue;
        const json::Value* re = field(*co, "regexp");
        Cost cost{textOf(field(*co, "match")), re && re->AsBool() && *re->AsBool(), std::nullopt};
        if (cost.regexp) {
          if (auto compiled = regex::Pattern::Compile(cost.match)) cost.pattern = std::move(*compiled);
        }
        costs.push_back(std::move(cost));
      }
    }
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    const std::string& tag = outs[i].tag;
    if (actual[i] == tag) continue;
    for (const std::string& s : selectors) {
      if (tag.starts_with(s) != actual[i].starts_with(s)) {
        return base::Fail(ErrLive("селектор балансира выбрал бы другие выходы"));
      }
    }
    for (const Cost& c : costs) {
      if (costMatch(tag, c) != costMatch(actual[i], c)) return base::Fail(ErrLive("вес балансира считался бы иначе"));
    }
  }
  return base::Ok();
}

std::string wrapped(std::string_view member, json::Value v) {
  return json::Write(json::Value(json::Object{{std::string(member), std::move(v)}}));
}

}  // namespace

std::string canonical(const json::Value& v) { return json::Write(v, {.sort_members = true}); }

base::Error ErrLive(std::string reason) { return base::Error(std::move(reason), kLive).Wrap("xcfg: на ходу нельзя"); }

std::optional<std::string> LiveReason(const base::Error& e) {
  if (!e.Is(kLive)) return std::nullopt;
  return e.Text();
}

namespace {

// Whether two rules carry the same rule tag, or two balancers the same tag: the core takes either at its start but
// refuses it in a live routing change, and a refused change has already dropped every rule, leaving all traffic on
// the default outbound. Empty tags are no tags.
bool repeatedTag(const json::Object& routing, std::string_view list, std::string_view member) {
  const json::Value* items = field(routing, list);
  if (!items || !items->IsArray()) return false;
  std::set<std::string> seen;
  for (const json::Value& item : *items->AsArray()) {
    const json::Object* io = item.AsObject();
    if (!io) continue;
    if (std::string tag = textOf(field(*io, member)); !tag.empty() && !seen.insert(tag).second) return true;
  }
  return false;
}

}  // namespace

bool onlyInbound(const json::Value& rule, std::string_view inboundTag) {
  const json::Object* ro = rule.AsObject();
  if (!ro) return false;
  const json::Value* in = field(*ro, "inboundTag");
  if (!in || !in->IsArray() || in->AsArray()->size() != 1 || textOf(&in->AsArray()->at(0)) != inboundTag ||
      !in->AsArray()->at(0).IsString()) {
    return false;
  }
  static constexpr std::string_view kAllowed[] = {"type", "ruletag", "inboundtag", "balancertag", "outboundtag"};
  return std::all_of(ro->begin(), ro->end(), [](const json::Entry& e) {
    std::string lower = text::ToLower(e.name);
    return std::find(std::begin(kAllowed), std::end(kAllowed), lower) != std::end(kAllowed);
  });
}

std::optional<Exit> healthTarget(const json::Object& routing) {
  const json::Value* rules = field(routing, "rules");
  if (!rules || !rules->IsArray()) return std::nullopt;
  for (const json::Value& r : *rules->AsArray()) {
    if (!onlyInbound(r, "health-in")) continue;
    if (std::string t = textOf(field(*r.AsObject(), "outboundTag")); !t.empty()) return Exit{"outboundTag", t};
    if (std::string t = textOf(field(*r.AsObject(), "balancerTag")); !t.empty()) return Exit{"balancerTag", t};
  }
  return std::nullopt;
}

bool catchAll(const json::Object& routing) {
  const json::Value* rules = field(routing, "rules");
  if (!rules || !rules->IsArray() || rules->AsArray()->empty()) return false;
  const json::Object* last = rules->AsArray()->back().AsObject();
  if (!last) return false;
  static constexpr std::string_view kAllowed[] = {"type", "network", "ruletag", "balancertag", "outboundtag"};
  for (const json::Entry& e : *last) {
    std::string lower = text::ToLower(e.name);
    if (std::find(std::begin(kAllowed), std::end(kAllowed), lower) == std::end(kAllowed)) return false;
  }
  std::string network;
  const json::Value* n = field(*last, "network");
  if (n && n->IsString()) {
    network = *n->AsString();
  } else if (n && n->IsArray()) {
    std::vector<std::string> parts;
    for (const json::Value& v : *n->AsArray()) parts.push_back(textOf(&v));
    network = text::Join(parts, ",");
  } else {
    return false;
  }
  bool tcp = false, udp = false;
  std::string lower = text::ToLower(network);
  for (std::string_view part : text::Split(lower, ",")) {
    part = text::TrimSpace(part);
    tcp = tcp || part == "tcp";
    udp = udp || part == "udp";
  }
  if (!tcp || !udp) return false;
  return !textOf(field(*last, "outboundTag")).empty() || !textOf(field(*last, "balancerTag")).empty();
}

std::string LiveState::RestoreRouting() const { return "{\"routing\":" + routing + "}"; }

std::string TagsRequest(const std::vector<std::string>& tags) {
  json::Array list;
  for (const std::string& t : tags) list.push_back(json::Object{{"tag", t}});
  return wrapped("outbounds", std::move(list));
}

base::Result<LiveState> NewLiveState(std::string_view config) {
  auto top = liveDecode(config);
  if (!top) return base::Fail(top.error());
  auto outs = liveOutbounds(*top);
  if (!outs) return base::Fail(outs.error());
  LiveState s;
  s.statics = liveStatic(*top);
  const json::Object* routing = routingOf(*top);
  if (routing) s.strategy = textOf(field(*routing, "domainStrategy"));
  for (const NewOut& o : *outs) s.outs.push_back({o.tag, o.tag, o.canon});
  s.def = outs->front().tag;
  const json::Value* r = top->FindExact("routing");
  s.routing = r ? canonical(*r) : "null";
  return s;
}

base::Result<LivePlan> PlanLive(std::string_view config, const LiveState& cur) {
  if (cur.outs.empty()) return base::Fail(ErrLive("нет состояния ядра"));
  auto top = liveDecode(config);
  if (!top) return base::Fail(top.error());
  std::map<std::string, std::string> statics = liveStatic(*top);

  std::set<std::string> names;
  for (const auto& [k, v] : cur.statics) names.insert(k);
  for (const auto& [k, v] : statics) names.insert(k);
  for (const std::string& name : names) {
    auto a = cur.statics.find(name);
    auto b = statics.find(name);
    std::string_view at = a == cur.statics.end() ? "" : std::string_view(a->second);
    std::string_view bt = b == statics.end() ? "" : std::string_view(b->second);
    if (at != bt) return base::Fail(ErrLive(fmt::format("другой раздел {}", name)));
  }

  const json::Object* found = routingOf(*top);
  json::Object routing = found ? *found : json::Object();
  if (textOf(field(routing, "domainStrategy")) != cur.strategy) {
    return base::Fail(ErrLive("другой routing.domainStrategy"));
  }
  if (repeatedTag(routing, "rules", "ruleTag")) return base::Fail(ErrLive("два правила с одним ruleTag"));
  if (repeatedTag(routing, "balancers", "tag")) return base::Fail(ErrLive("два балансира с одним тегом"));
  // The rules running now are what a probe routing is made of and what a rollback puts back: with a repeated tag
  // the core refuses both live, and is left with no rules until it restarts.
  auto running = json::Parse(cur.routing);
  if (const json::Object* ro = running ? running->AsObject() : nullptr) {
    if (repeatedTag(*ro, "rules", "ruleTag"))
      return base::Fail(ErrLive("в работающем ядре два правила с одним ruleTag"));
    if (repeatedTag(*ro, "balancers", "tag"))
      return base::Fail(ErrLive("в работающем ядре два балансира с одним тегом"));
  }

  auto outsRead = liveOutbounds(*top);
  if (!outsRead) return base::Fail(outsRead.error());
  const std::vector<NewOut>& outs = *outsRead;

  // Carried over: the core already holds this very outbound under this logical tag.
  std::vector<const LiveOut*> carried(outs.size(), nullptr);
  std::map<std::string, const LiveOut*> held;
  for (const LiveOut& lo : cur.outs) held.emplace(lo.logical, &lo);
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < outs.size(); ++i) {
    index[outs[i].tag] = i;
    auto it = held.find(outs[i].tag);
    if (it != held.end() && it->second->body == outs[i].canon) carried[i] = it->second;
  }
  // An outbound chained through one that is replaced must be replaced too, to follow it. Walked from each
  // replaced outbound to its dependents, so that a long chain costs no more than a short one.
  std::map<size_t, std::vector<size_t>> dependents;
  for (size_t i = 0; i < outs.size(); ++i) {
    for (const std::string& via : chainedThrough(*outs[i].body)) {
      if (auto it = index.find(via); it != index.end()) dependents[it->second].push_back(i);
    }
  }
  std::vector<size_t> pending;
  for (size_t i = 0; i < outs.size(); ++i) {
    if (!carried[i]) pending.push_back(i);
  }
  while (!pending.empty()) {
    size_t replaced = pending.back();
    pending.pop_back();
    for (size_t i : dependents[replaced]) {
      if (!carried[i]) continue;
      carried[i] = nullptr;
      pending.push_back(i);
    }
  }

  std::set<std::string> used;
  for (const LiveOut& lo : cur.outs) used.insert(lo.actual);
  int64_t gen = cur.gen;
  bool raised = false;
  std::vector<std::string> actual(outs.size());
  for (size_t i = 0; i < outs.size(); ++i) {
    if (carried[i]) actual[i] = carried[i]->actual;
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    if (carried[i]) continue;
    const std::string& tag = outs[i].tag;
    if (!used.contains(tag)) {
      actual[i] = tag;
    } else {
      if (!raised) ++gen, raised = true;
      std::string candidate = fmt::format("{}~{}", tag, gen);
      for (int n = 2; used.contains(candidate); ++n) candidate = fmt::format("{}~{}-{}", tag, gen, n);
      actual[i] = candidate;
    }
    used.insert(actual[i]);
  }

  if (auto s = checkRenames(*top, routing, outs, actual); !s) return base::Fail(s.error());

  std::map<std::string, std::string> renames;
  for (size_t i = 0; i < outs.size(); ++i) renames[outs[i].tag] = actual[i];

  LivePlan plan;
  json::Array added;
  for (size_t i = 0; i < outs.size(); ++i) {
    if (carried[i]) continue;
    json::Object copy = *outs[i].body;
    copy.Set("tag", actual[i]);
    renameDialer(copy, renames);
    added.push_back(std::move(copy));
    plan.Added.push_back(actual[i]);
  }
  std::set<std::string> keptActual;
  for (size_t i = 0; i < outs.size(); ++i) {
    if (carried[i]) keptActual.insert(carried[i]->actual);
  }
  for (const LiveOut& lo : cur.outs) {
    if (!keptActual.contains(lo.actual)) plan.Removed.push_back(lo.actual);
  }

  json::Object newRouting = renameRouting(routing, renames);

  std::string def = cur.def;
  if (def.empty() && !plan.Added.empty()) def = plan.Added.front();
  if (std::find(plan.Removed.begin(), plan.Removed.end(), def) != plan.Removed.end()) def.clear();
  if (def != actual.front() && !catchAll(newRouting)) {
    return base::Fail(ErrLive("выход по умолчанию поменялся, а последнего правила «всё → выход» нет"));
  }

  plan.Routing = wrapped("routing", newRouting);
  if (!added.empty()) plan.AddOutbounds = wrapped("outbounds", std::move(added));
  if (!plan.Removed.empty()) plan.RemoveOutbounds = TagsRequest(plan.Removed);
  if (auto h = healthTarget(newRouting); h && h->member == "outboundTag") plan.Main = h->tag;

  LiveState& next = plan.Next;
  next.statics = std::move(statics);
  next.strategy = cur.strategy;
  for (const LiveOut& lo : cur.outs) {
    if (keptActual.contains(lo.actual)) next.outs.push_back(lo);
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    if (!carried[i]) next.outs.push_back({outs[i].tag, actual[i], outs[i].canon});
  }
  next.routing = canonical(json::Value(std::move(newRouting)));
  next.gen = gen;
  next.def = def;
  return plan;
}

base::Result<std::string> ProbeRouting(const LiveState& current, const LivePlan& plan) {
  if (plan.Main.empty()) return base::Fail(ErrLive("сторож нового конфига идёт не в выход сервера"));
  auto parsed = json::Parse(current.routing);
  if (!parsed || !parsed->IsObject()) return base::Fail("xcfg: routing ядра не разобран", base::errc::kInvalid);
  json::Object& routing = *parsed->AsObject();
  json::Value* rules = routing.FindExact("rules");
  if (rules && rules->IsArray()) {
    for (json::Value& r : *rules->AsArray()) {
      if (!onlyInbound(r, "kvelo-probe-in")) continue;
      // The rule may spell its target in any case; the core must see only the new one.
      r.AsObject()->EraseFold("balancerTag");
      setFold(*r.AsObject(), "outboundTag", plan.Main);
      return wrapped("routing", std::move(*parsed));
    }
  }
  return base::Fail(ErrLive("в ядре нет входа проверки"));
}

}  // namespace xcfg
