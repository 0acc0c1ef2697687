// The per-server check's rows and findings, and how a profile's servers make its verdict.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/uplink_test.hpp"

namespace doctor::analyze {
namespace {

using collect::DeepProbe;
using collect::ServerProbe;

// Every probe gets the same name, so only the verdict, the stall flag and the time can make a case
// differ.
ServerProbe srv(std::string verdict, int64_t ms = 0, bool frozen = false) {
  return {.Name = "Германия", .Verdict = std::move(verdict), .Frozen = frozen, .HTTPms = ms};
}

TEST(DeepAnalysis, ProfileResultFromItsServers) {
  struct Case {
    bool balancer;
    // Indexes into `probes`, deliberately out of range in some cases.
    std::vector<int> at;
    std::vector<ServerProbe> probes;
    std::string text;
    std::optional<bool> verdict;
    bool broken;
  };
  // No server works here, and the expected wording is the zombie's: it ranks ahead of both "tcp"
  // and "error" although it is not first.
  std::vector<ServerProbe> mix = {srv("tcp"), srv("zombie"), srv("error")};
  // A total of 21 is needed to reach the noun form for numbers ending in 1 but not in 11. The two
  // working servers sit inside the list, so the count cannot come from the first or last entry
  // alone.
  std::vector<ServerProbe> twoOf21(21, srv("tcp"));
  twoOf21[3] = srv("ok"), twoOf21[7] = srv("slow");
  std::vector<int> all21;
  all21.reserve(21);
  for (int i = 0; i < 21; ++i) all21.push_back(i);
  // One working server among five covers the opposite pairing, a singular verb with a plural noun.
  std::vector<ServerProbe> oneOf5 = {srv("tcp"), srv("ok"), srv("tls"), srv("tcp"), srv("error")};
  // The first case has only invalid indexes, so nothing is judged even though a good probe exists.
  // The {0, 9} case leaves one valid server and so gets the plain wording despite the balancer
  // flag.
  const Case cases[] = {
      {false, {5, -1}, {srv("ok")}, "не проверяли", std::nullopt, false},
      {true, {0, 1, 2}, mix, "не работает ни один из 3: данные не идут", false, true},
      {true, all21, twoOf21, "работают 2 из 21 сервера", true, false},
      {true, {0, 1, 2, 3, 4}, oneOf5, "работает 1 из 5 серверов", true, false},
      {false, {0}, {srv("ok", 340)}, "работает, ответ 340 мс", true, false},
      {false, {0}, {srv("error")}, "проверить не удалось", std::nullopt, false},
      {true, {0, 9}, {srv("slow", 900)}, "медленно, ответ 900 мс", true, false},
      // A stall after the first kilobytes ranks above a tunnel that carries nothing.
      {true,
       {0, 1},
       {srv("zombie"), srv("zombie", 0, true)},
       "не работает ни один из 2: данные не идут (обрыв после первых килобайт)",
       false,
       true},
  };
  for (const Case& c : cases) {
    // The flag in the name must be gone from the result, since names are compared and shown in
    // their cleaned form.
    profileRes r = profileResult("p", "🇩🇪 Германия", true, c.balancer, c.at, c.probes);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.verdict, c.verdict) << c.text;
    EXPECT_EQ(r.broken, c.broken) << c.text;
    EXPECT_EQ(r.name, "Германия");
    EXPECT_TRUE(r.cdn);
  }
}

// A machine with one working uplink, whose per-server check gave this.
void withDeep(Snapshot& s, DeepProbe deep) {
  // The working uplink comes first, so that findings about a missing connection do not take over
  // the summary these tests read.
  uplink(s);
  s.Net.Deep = std::move(deep);
}

// Returns a pointer into a.checks, good only while that vector is unchanged, or null when no row
// has the id.
const ipc::Check* row(const analysis& a, std::string_view id) {
  for (const ipc::Check& c : a.checks)
    if (c.id == id) return &c;
  return nullptr;
}

TEST(DeepAnalysis, TheChecksFailureAndItsFindings) {
  struct Case {
    std::string err;
    std::string finding;
  };
  // One error for each branch: access denied, missing file, and a failure that matches neither and
  // so yields a row without a finding.
  const Case cases[] = {
      {"xray не запустился: нет доступа (антивирус?)", "xray.blocked"},
      {"нет файла xray для проверки серверов", "xray.missing"},
      {"xray не запустился: код выхода 23", ""},
  };
  for (const Case& c : cases) {
    Snapshot s;
    // The snapshot has a profile even though the check failed. The missing "tunnel.srv.a" row
    // below then proves that the failure stops the profile rows, not that there was nothing to
    // list.
    withDeep(s, {.Err = c.err, .Servers = {srv("")}, .Profiles = {{.ID = "a", .Servers = {0}}}});
    analysis a = analyze(s);
    const ipc::Check* r = row(a, "tunnel.servers");
    ASSERT_TRUE(r) << c.err;
    EXPECT_EQ(r->detail, c.err);
    EXPECT_FALSE(r->ok.has_value());
    EXPECT_EQ(row(a, "tunnel.srv.a"), nullptr);
    size_t xray = 0;
    // Counts by prefix, so a second xray finding beside the expected one would fail the test as
    // well.
    for (const finding& f : a.findings) xray += f.f.id.starts_with("xray.") ? 1 : 0;
    EXPECT_EQ(xray, c.finding.empty() ? 0u : 1u) << c.err;
    if (!c.finding.empty()) {
      EXPECT_TRUE(a.has(c.finding));
      // The finding's own line has to reach the summary, which it does only if nothing more severe
      // or of higher priority speaks first.
      EXPECT_EQ(a.report("r", 0).summary.find("xray") != std::string::npos, true);
    }
  }
}

TEST(DeepAnalysis, OneRowPerProfileAndTheSummary) {
  Snapshot s;
  // Three outcomes in one snapshot: a working server, a failed one whose profile has neither ID
  // nor name, and a stalled one. The unresolved count adds its own row beside the profile rows.
  withDeep(s, {.Servers = {srv("ok", 120), srv("tcp"), srv("zombie", 0, true)},
               .Profiles = {{.ID = "de", .Name = "Германия", .Servers = {0}},
                            {.Name = "", .Servers = {1}},
                            {.ID = "nl", .Name = "Нидерланды", .Servers = {2}}},
               .Unresolved = 2});
  analysis a = analyze(s);
  const ipc::Check* unresolved = row(a, "tunnel.servers");
  ASSERT_TRUE(unresolved);
  EXPECT_EQ(unresolved->detail, "не удалось узнать адрес, не проверили серверов: 2");
  const ipc::Check* de = row(a, "tunnel.srv.de");
  ASSERT_TRUE(de);
  EXPECT_EQ(de->group, "tunnel");
  EXPECT_EQ(de->title, "Германия");
  EXPECT_EQ(de->ok, true);
  EXPECT_EQ(de->detail, "работает, ответ 120 мс");
  // The ID comes from the profile's position, although the first profile used its own ID.
  const ipc::Check* second = row(a, "tunnel.srv.2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->title, "Сервер 2");
  EXPECT_EQ(second->ok, false);
  const ipc::Check* nl = row(a, "tunnel.srv.nl");
  ASSERT_TRUE(nl);
  EXPECT_EQ(nl->detail, "данные не идут (обрыв после первых килобайт)");
  EXPECT_EQ(nl->ok, false);

  // The profiles decide the servers' statuses, so the findings about cut servers name them.
  EXPECT_TRUE(a.has("net.somecut"));
  // One status per profile, in profile order, though the servers all share a name.
  auto statuses = a.serverStatuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_TRUE(statuses[0].good);
  EXPECT_TRUE(statuses[2].bad);

  // Nothing decided by the core: the direct probes' statuses, and the summary says so.
  Snapshot undecided;
  // "error" decides nothing, so the per-profile statuses are dropped and the one endpoint probed
  // directly is what remains.
  withDeep(undecided, {.Servers = {srv("error")}, .Profiles = {{.ID = "x", .Servers = {0}}}});
  undecided.Net.Endpoints = std::vector<collect::EndpointProbe>{{.Name = "Финляндия", .Verdict = "ok"}};
  analysis u = analyze(undecided);
  ASSERT_EQ(u.serverStatuses().size(), 1u);
  EXPECT_EQ(u.serverStatuses()[0].name, "Финляндия");
  EXPECT_EQ(u.report("r", 0).summary, "Серьёзных проблем не нашли, но проверить каждый сервер не удалось.");

  Snapshot working;
  // A single decided, working profile is enough for the summary to vouch for the servers, in
  // contrast to the undecided case above.
  withDeep(working, {.Servers = {srv("ok")}, .Profiles = {{.ID = "x", .Servers = {0}}}});
  EXPECT_EQ(analyze(working).report("r", 0).summary, "Серьёзных проблем не нашли: серверы работают.");
}

}  // namespace
}  // namespace doctor::analyze
