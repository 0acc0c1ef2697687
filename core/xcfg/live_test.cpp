// Tests of live-change plans.
#include "core/xcfg/live.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/xcfg/testutil.hpp"

namespace xcfg {
namespace {

using testing::canon;

// A configuration as written for the core, with the server outbound's address and the rest given.
std::string config(std::string_view server = "a.example", std::string_view extraOutbounds = "",
                   std::string_view rules = R"({"type": "field", "inboundTag": ["health-in"], "outboundTag": "proxy"},
                     {"type": "field", "inboundTag": ["kvelo-probe-in"], "outboundTag": "block"},
                     {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"})",
                   std::string_view extraTop = "") {
  // Doubled braces come out of fmt as single ones, while the arguments are inserted as they are,
  // so callers write plain JSON. Nothing separates the outbound and top-level placeholders from
  // what stands before them: extraOutbounds and extraTop must bring their own leading comma, or
  // the text stops being JSON.
  return fmt::format(R"({{"inbounds": [{{"tag": "health-in", "port": 9001}}], "log": {{"loglevel": "warning"}},
    "outbounds": [{{"tag": "proxy", "protocol": "vless", "settings": {{"address": "{}"}}}},
                  {{"tag": "direct", "protocol": "freedom"}}, {{"tag": "block", "protocol": "blackhole"}}{}],
    "routing": {{"domainStrategy": "AsIs", "rules": [{}]}}{}}})",
                     server, extraOutbounds, rules, extraTop);
}

// A text that can't be recorded marks the test as failed but doesn't stop it. The caller then
// works on an empty LiveState, for which PlanLive answers "нет состояния ядра", so a failure of
// that kind further down may only be a consequence of this one.
LiveState state(const std::string& text) {
  auto s = NewLiveState(text);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? *s : LiveState();
}

// Folds three outcomes into one string for the tables: "planned" for a plan, the bare reason when
// only a restart can apply the change, and "plain: " with the full message for any other error.
// The prefix keeps a malformed configuration from passing as a restart refusal.
std::string refusal(const std::string& text, const LiveState& s) {
  auto plan = PlanLive(text, s);
  if (plan) return "planned";
  auto reason = LiveReason(plan.error());
  return reason ? *reason : "plain: " + plan.error().Message();
}

// Keeps the order of outs, so a comparison checks the recorded order as well as the pairs.
std::vector<std::string> actualTags(const LiveState& s) {
  std::vector<std::string> out;
  for (const LiveOut& o : s.outs) out.push_back(o.logical + "=" + o.actual);
  return out;
}

// The same configuration must still yield a usable plan: Routing is filled although nothing
// changes, and equals the body that restores the current one. Next must equal the whole old state,
// with gen still 0 and the default tag kept.
TEST(Live, SameConfigurationChangesNothing) {
  LiveState s = state(config());
  EXPECT_EQ(s.def, "proxy");
  EXPECT_EQ(s.strategy, "AsIs");
  // Another layout of the same JSON is the same configuration.
  auto plan = PlanLive(canon(config()), s);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_FALSE(plan->Outbounds());
  EXPECT_TRUE(plan->AddOutbounds.empty());
  EXPECT_TRUE(plan->RemoveOutbounds.empty());
  EXPECT_EQ(canon(plan->Routing), canon(s.RestoreRouting()));
  EXPECT_EQ(plan->Main, "proxy");
  EXPECT_EQ(plan->Next, s);
}

// A new address changes the outbound's body, so the old outbound can't be kept. The core still
// holds the tag proxy when the replacement is added, so that goes in as proxy~1, and the
// generation rises from 0 to 1.
TEST(Live, ChangedServerIsAddedUnderASuffixAndLaterTakesItsTagBack) {
  LiveState s0 = state(config());
  auto p1 = PlanLive(config("b.example"), s0);
  ASSERT_TRUE(p1) << p1.error().Message();
  EXPECT_EQ(p1->Added, std::vector<std::string>{"proxy~1"});
  EXPECT_EQ(p1->Removed, std::vector<std::string>{"proxy"});
  EXPECT_EQ(p1->Main, "proxy~1");
  EXPECT_EQ(canon(p1->AddOutbounds), canon(R"({"outbounds": [{"tag": "proxy~1", "protocol": "vless",
      "settings": {"address": "b.example"}}]})"));
  EXPECT_EQ(canon(p1->RemoveOutbounds), canon(R"({"outbounds": [{"tag": "proxy"}]})"));
  // The rules are built with the logical tag, and the request must carry the actual one.
  EXPECT_NE(p1->Routing.find(R"("outboundTag":"proxy~1")"), std::string::npos);
  EXPECT_EQ(p1->Next.gen, 1);
  // Outbounds that stay come first in their configured order, and added ones follow, which is why
  // proxy moves from first to last.
  EXPECT_EQ(actualTags(p1->Next), (std::vector<std::string>{"direct=direct", "block=block", "proxy=proxy~1"}));
  // The state had proxy as its default, and this plan removes it. The new proxy~1 isn't recorded
  // in its place, so the default is empty until a later plan adds an outbound.
  EXPECT_EQ(p1->Next.def, "") << "the default was removed";
}

TEST(Live, DefaultOutbound) {
  // The network is given as a list with a space and capitals, and must still count as covering
  // both TCP and UDP. Otherwise the first plan below would be refused, because it removes the
  // default outbound.
  constexpr std::string_view rules = R"({"type": "field", "inboundTag": ["health-in"], "outboundTag": "proxy"},
      {"type": "field", "network": ["tcp", " UDP"], "outboundTag": "proxy"})";
  LiveState s0 = state(config("a.example", "", rules));
  auto p1 = PlanLive(config("b.example", "", rules), s0);
  ASSERT_TRUE(p1) << p1.error().Message();
  EXPECT_EQ(p1->Next.def, "");
  // The next plan that adds outbounds records the first added one as the default.
  auto p2 = PlanLive(config("c.example", "", rules), p1->Next);
  ASSERT_TRUE(p2) << p2.error().Message();
  // The core now holds proxy~1 and not proxy, so the replacement can use the plain tag. As no
  // suffix is given out, the generation stays at 1.
  EXPECT_EQ(p2->Added, std::vector<std::string>{"proxy"}) << "the plain tag is free again";
  EXPECT_EQ(p2->Removed, std::vector<std::string>{"proxy~1"});
  EXPECT_EQ(p2->Next.gen, 1);
  EXPECT_EQ(p2->Next.def, "proxy");

  // Each final rule falls short of taking all traffic to a target in one way only. Current and new
  // configuration share the same rules and differ in the server, so the refusal can only come from
  // replacing the default outbound without such a last rule.
  const std::pair<std::string_view, const char*> finals[] = {
      {R"({"type": "field", "network": "tcp", "outboundTag": "proxy"})", "no udp"},
      {R"({"type": "field", "network": "tcp,udp", "port": "1-65535", "outboundTag": "proxy"})", "a port"},
      {R"({"type": "field", "network": "tcp,udp", "domain": ["x"], "outboundTag": "proxy"})", "a domain"},
      {R"({"type": "field", "network": "tcp,udp"})", "no target"},
  };
  for (auto [last, name] : finals) {
    std::string r =
        std::string(R"({"type": "field", "inboundTag": ["health-in"], "outboundTag": "proxy"}, )") + std::string(last);
    EXPECT_EQ(refusal(config("b.example", "", r), state(config("a.example", "", r))),
              "выход по умолчанию поменялся, а последнего правила «всё → выход» нет")
        << name;
  }
}

TEST(Live, SuffixesShareOneGenerationAndAvoidHeldNames) {
  constexpr std::string_view rules = R"({"type": "field", "network": "tcp,udp", "outboundTag": "proxy"})";
  std::string two = R"(, {"tag": "second", "protocol": "trojan", "settings": {"address": "s1"}})";
  // Both outbounds change in the first plan. The suffix comes from the plan's generation and not
  // from a count per tag, so both get ~1 and gen rises once.
  LiveState s1 = state(config("a", two, rules));
  auto p1 =
      PlanLive(config("b", R"(, {"tag": "second", "protocol": "trojan", "settings": {"address": "s2"}})", rules), s1);
  ASSERT_TRUE(p1) << p1.error().Message();
  EXPECT_EQ(p1->Added, (std::vector<std::string>{"proxy~1", "second~1"}));
  EXPECT_EQ(p1->Next.gen, 1);
  // proxy~1 is still held when proxy changes again while second stays: the suffix takes a counter.
  auto p2 = PlanLive(config("c", R"(, {"tag": "second", "protocol": "trojan", "settings": {"address": "s2"}})", rules),
                     p1->Next);
  ASSERT_TRUE(p2) << p2.error().Message();
  // Only proxy is added. The body of second is compared under its logical tag, so holding it as
  // second~1 doesn't make it look changed. The plain tag proxy is free at this point, so no suffix
  // is needed.
  EXPECT_EQ(p2->Added, std::vector<std::string>{"proxy"});
  LiveState held = p1->Next;
  // Occupies the tag proxy under another logical name. Although x isn't in the new configuration,
  // its actual tag still counts as held, so the plain tag is out and the next generation, 2, gives
  // proxy~2.
  held.outs.push_back({"x", "proxy", "{}"});
  auto p3 =
      PlanLive(config("c", R"(, {"tag": "second", "protocol": "trojan", "settings": {"address": "s2"}})", rules), held);
  ASSERT_TRUE(p3) << p3.error().Message();
  EXPECT_EQ(p3->Added, std::vector<std::string>{"proxy~2"});
  // With proxy~2 held as well, a counter is put after the generation. It starts at 2, and
  // proxy~2-2 is also taken, so the first free tag is proxy~2-3.
  held.outs.push_back({"y", "proxy~2", "{}"});
  held.outs.push_back({"z", "proxy~2-2", "{}"});
  auto p4 =
      PlanLive(config("c", R"(, {"tag": "second", "protocol": "trojan", "settings": {"address": "s2"}})", rules), held);
  ASSERT_TRUE(p4) << p4.error().Message();
  EXPECT_EQ(p4->Added, std::vector<std::string>{"proxy~2-3"});
}

// The chained outbound has the same text in both configurations, yet it must be replaced too: it
// reaches its server through the tag proxy, and the held copy would keep pointing at the outbound
// being removed.
TEST(Live, ChainedOutboundsFollowTheirReplacement) {
  constexpr std::string_view rules = R"({"type": "field", "network": "tcp,udp", "outboundTag": "proxy"})";
  // Covers both ways of chaining shown here, the dialer option under streamSettings and the tag
  // under proxySettings. DialerProxy has an unusual capital: the reference must be found
  // regardless of it, and the member keeps its spelling in the request.
  const std::pair<std::string_view, std::string_view> chains[] = {
      {R"(, {"tag": "chain", "protocol": "freedom", "streamSettings": {"sockopt": {"DialerProxy": "proxy"}}})",
       R"({"sockopt": {"DialerProxy": "proxy~1"}})"},
      {R"(, {"tag": "chain", "protocol": "socks", "proxySettings": {"tag": "proxy"}})", R"({"tag": "proxy~1"})"},
  };
  for (auto [chain, renamed] : chains) {
    LiveState s0 = state(config("a", chain, rules));
    auto p = PlanLive(config("b", chain, rules), s0);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Added, (std::vector<std::string>{"proxy~1", "chain~1"})) << chain;
    json::Value added = testing::parse(p->AddOutbounds);
    // The chain is the second added outbound, as the assertion on Added has just established.
    const json::Value& c = added.Find("outbounds")->AsArray()->at(1);
    const json::Value* via = c.Find("streamSettings") ? c.Find("streamSettings") : c.Find("proxySettings");
    EXPECT_EQ(canon(*via), canon(std::string(renamed))) << chain;
  }
}

TEST(Live, Refusals) {
  LiveState s = state(config());
  // The hand-written objects repeat the inbounds and log sections of config(), so the static
  // comparison passes and the refusal comes from the point under test. The exception is port
  // 9001.0, which differs on purpose: numbers are compared as written, so it isn't the same as
  // 9001. A built tag may not contain "~", the character that sets off the suffixes given here.
  const std::pair<std::string, std::string> cases[] = {
      {config("a.example", "", R"({"type": "field", "network": "tcp,udp", "outboundTag": "proxy"})",
              R"(, "Routing": {})"),
       "поле Routing не теми буквами"},
      {config("a.example", "", "", R"(, "api": {"tag": "api"})"), "другой раздел api"},
      {config("a.example", "", "", R"(, "Log": {})"), "другой раздел Log"},
      {R"({"inbounds": [{"tag": "health-in", "port": 9001.0}], "log": {"loglevel": "warning"},
          "outbounds": [{"tag": "proxy"}], "routing": {"domainStrategy": "AsIs"}})",
       "другой раздел inbounds"},
      {R"({"inbounds": [{"tag": "health-in", "port": 9001}], "log": {"loglevel": "warning"},
          "outbounds": [{"tag": "proxy"}], "routing": {"domainStrategy": "IPIfNonMatch"}})",
       "другой routing.domainStrategy"},
      {R"({"inbounds": [{"tag": "health-in", "port": 9001}], "log": {"loglevel": "warning"},
          "outbounds": [{"protocol": "freedom"}], "routing": {"domainStrategy": "AsIs"}})",
       "выход без тега"},
      {R"({"inbounds": [{"tag": "health-in", "port": 9001}], "log": {"loglevel": "warning"},
          "outbounds": [{"tag": "a"}, {"tag": "a"}], "routing": {"domainStrategy": "AsIs"}})",
       "два выхода с одним тегом"},
      {R"({"inbounds": [{"tag": "health-in", "port": 9001}], "log": {"loglevel": "warning"},
          "outbounds": [], "routing": {"domainStrategy": "AsIs"}})",
       "plain: xcfg: в конфиге ядра нет выходов"},
      {R"({"inbounds": [{"tag": "health-in", "port": 9001}], "log": {"loglevel": "warning"},
          "outbounds": [3], "routing": {"domainStrategy": "AsIs"}})",
       "plain: xcfg: выход — не объект"},
      {R"({"inbounds": [{"tag": "health-in", "port": 9001}], "log": {"loglevel": "warning"},
          "outbounds": [{"tag": "a~1"}], "routing": {"domainStrategy": "AsIs"}})",
       "тег выхода с «~»"},
      {"null", "plain: xcfg: конфиг ядра — не объект JSON"},
      // A template's repeated rule tag: the core would refuse the live routing after dropping the old one.
      {config("a.example", "",
              R"({"type": "field", "ruleTag": "ru", "domain": ["ya.ru"], "outboundTag": "direct"},
                 {"type": "field", "ruleTag": "ru", "ip": ["77.88.8.8"], "outboundTag": "direct"},
                 {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"})"),
       "два правила с одним ruleTag"},
      // Two balancers under one tag, which the core likewise takes at its start and refuses live.
      {R"({"inbounds": [{"tag": "health-in", "port": 9001}], "log": {"loglevel": "warning"},
          "outbounds": [{"tag": "proxy"}], "routing": {"domainStrategy": "AsIs", "balancers": [
            {"tag": "b", "selector": ["proxy"]}, {"tag": "b", "selector": ["x"]}],
            "rules": [{"type": "field", "network": "tcp,udp", "balancerTag": "b"}]}})",
       "два балансира с одним тегом"},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(refusal(text, s), reason) << text;
  EXPECT_EQ(refusal(config(), LiveState()), "нет состояния ядра");

  // A core started from a template with a repeated tag: any live change of its rules is refused, since the core
  // would refuse the probe routing and the rollback to its rules alike.
  const std::string repeatedRules =
      config("a.example", "",
             R"({"type": "field", "ruleTag": "ru", "domain": ["ya.ru"], "outboundTag": "direct"},
                 {"type": "field", "ruleTag": "ru", "ip": ["77.88.8.8"], "outboundTag": "direct"},
                 {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"})");
  // The new configuration has no repeated rule tag; the repetition is on the recorded side. The
  // reason therefore names the running core, unlike the one for a new configuration with the same
  // repetition.
  EXPECT_EQ(refusal(config("b.example"), state(repeatedRules)), "в работающем ядре два правила с одним ruleTag");
  const std::string repeatedBalancers =
      R"({"inbounds": [{"tag": "health-in", "port": 9001}], "log": {"loglevel": "warning"},
          "outbounds": [{"tag": "proxy"}], "routing": {"domainStrategy": "AsIs", "balancers": [
            {"tag": "b", "selector": ["proxy"]}, {"tag": "b", "selector": ["x"]}],
            "rules": [{"type": "field", "network": "tcp,udp", "balancerTag": "b"}]}})";
  EXPECT_EQ(refusal(R"({"inbounds": [{"tag": "health-in", "port": 9001}], "log": {"loglevel": "warning"},
          "outbounds": [{"tag": "proxy"}], "routing": {"domainStrategy": "AsIs", "balancers": [
            {"tag": "b", "selector": ["proxy"]}], "rules": [{"type": "field", "network": "tcp,udp", "balancerTag": "b"}]}})",
                    state(repeatedBalancers)),
            "в работающем ядре два балансира с одним тегом");
  auto err = PlanLive(config(), LiveState());
  // The full message puts a prefix before the reason, which LiveReason leaves out.
  EXPECT_EQ(err.error().Message(), "xcfg: на ходу нельзя: нет состояния ядра");

  // remarks and meta may change freely.
  EXPECT_EQ(refusal(config("a.example", "", R"({"type": "field", "inboundTag": ["health-in"], "outboundTag": "proxy"})",
                           R"(, "remarks": "new", "meta": {"x": 1})"),
                    s),
            "planned");
}

TEST(Live, BalancerSelectorsAndWeightsMustPickTheSame) {
  // The last rule sends all TCP and UDP to the balancer, so replacing the only outbound, which is
  // also the default, is allowed. What remains to decide each case is the balancer itself.
  auto cfg = [](std::string_view server, std::string_view balancer) {
    return fmt::format(R"({{"outbounds": [{{"tag": "proxy", "protocol": "vless", "settings": {{"address": "{}"}}}}],
        "routing": {{"rules": [{{"type": "field", "inboundTag": ["health-in"], "balancerTag": "b"}},
          {{"type": "field", "network": "tcp,udp", "balancerTag": "b"}}], "balancers": [{}]}}}})",
                       server, balancer);
  };
  // The new server becomes proxy~1, and a balancer must treat that tag as it would treat proxy.
  // Selectors are prefixes: "proxy" fits both tags, but "proxy~" fits only the suffixed one. For
  // costs, the pattern "^proxy$" matches proxy and not proxy~1, while the plain text "prox" occurs
  // in both.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"tag": "b", "selector": ["proxy"], "fallbackTag": "proxy"})", "planned"},
      {R"({"tag": "b", "selector": ["proxy~"]})", "селектор балансира выбрал бы другие выходы"},
      {R"({"tag": "b", "selector": ["p"], "strategy": {"settings": {"costs": [{"regexp": true, "match": "^proxy$"}]}}})",
       "вес балансира считался бы иначе"},
      {R"({"tag": "b", "selector": ["p"], "strategy": {"settings": {"costs": [{"match": "prox"}]}}})", "planned"},
  };
  for (auto [balancer, want] : cases) {
    LiveState s = state(cfg("a", balancer));
    auto plan = PlanLive(cfg("b", balancer), s);
    std::string got = plan ? "planned" : *LiveReason(plan.error());
    EXPECT_EQ(got, want) << balancer;
    if (plan) {
      // With a balancer there is no single outbound to point the probe at, so Main is empty and
      // ProbeRouting refuses, even though the change itself can be planned.
      EXPECT_EQ(plan->Main, "") << "the health rule targets a balancer";
      EXPECT_EQ(ProbeRouting(s, *plan).error().Message(),
                "xcfg: на ходу нельзя: сторож нового конфига идёт не в выход сервера");
    }
  }
  LiveState s = state(cfg("a", R"({"tag": "b", "selector": ["proxy"], "fallbackTag": "proxy"})"));
  auto plan = PlanLive(cfg("b", R"({"tag": "b", "selector": ["proxy"], "fallbackTag": "proxy"})"), s);
  ASSERT_TRUE(plan);
  // A fallback names one exact tag and has to be rewritten to proxy~1. The selector stays as
  // written, since its prefix already picks the new tag.
  EXPECT_NE(plan->Routing.find(R"("fallbackTag":"proxy~1")"), std::string::npos);
  EXPECT_NE(plan->Routing.find(R"("selector":["proxy"])"), std::string::npos);
}

TEST(Live, ProbeRoutingAndRequests) {
  LiveState s = state(config());
  auto plan = PlanLive(config("b.example"), s);
  ASSERT_TRUE(plan) << plan.error().Message();
  auto probe = ProbeRouting(s, *plan);
  ASSERT_TRUE(probe) << probe.error().Message();
  // Only the probe inbound's rule changes, from block to proxy~1. The health rule and the final
  // rule still lead to the old proxy, so a failing new server affects nothing but the probe.
  EXPECT_EQ(canon(*probe), canon(R"({"routing": {"domainStrategy": "AsIs", "rules": [
      {"type": "field", "inboundTag": ["health-in"], "outboundTag": "proxy"},
      {"type": "field", "inboundTag": ["kvelo-probe-in"], "outboundTag": "proxy~1"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]}})"));

  LiveState noProbe =
      state(config("a.example", "", R"({"type": "field", "inboundTag": ["health-in"], "outboundTag": "proxy"})"));
  // Without a rule for the probe inbound there is nothing to redirect. This is a live refusal,
  // while the unreadable routing below is a plain error, as its message without the live prefix
  // shows.
  EXPECT_EQ(*LiveReason(ProbeRouting(noProbe, *plan).error()), "в ядре нет входа проверки");
  LiveState broken = s;
  broken.routing = "null";
  EXPECT_EQ(ProbeRouting(broken, *plan).error().Message(), "xcfg: routing ядра не разобран");

  // No tags give an empty array, not an empty string. These two comparisons skip canon, so they
  // also fix the exact compact text.
  EXPECT_EQ(TagsRequest({}), R"({"outbounds":[]})");
  EXPECT_EQ(TagsRequest({"a", "b~1"}), R"({"outbounds":[{"tag":"a"},{"tag":"b~1"}]})");
  EXPECT_EQ(canon(s.RestoreRouting()), canon(std::string(R"({"routing": )") + s.routing + "}"));
}

}  // namespace
}  // namespace xcfg
