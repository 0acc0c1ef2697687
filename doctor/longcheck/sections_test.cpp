// The long test in a host that runs it in its own process: the tunnel sections through the host's core, a metered
// network's capped transfers, and the findings the test's own measurements refute or reword.
#include "doctor/longcheck/sections.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "doctor/analyze/analysis.hpp"
#include "lab/control/control.hpp"
#include "net/dns/client.hpp"

namespace doctor::longcheck {
namespace {

using namespace std::chrono_literals;

// A stream from the core to the file server that takes whatever request is written; what it answers is its own.
class fileStream : public base::Stream {
 public:
  base::Status Write(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Status CloseWrite() override { return base::Ok(); }
  void Close() override {}
  std::string LocalName() const override { return "core"; }
  std::string RemoteName() const override { return "files.test:80"; }
};

// One HTTP/1.1 answer of n bytes, or the given bytes, then the end.
class answerStream final : public fileStream {
 public:
  explicit answerStream(size_t n) : data_("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n") {
    data_.append(n, 'x');
  }
  explicit answerStream(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(const base::Context&, std::span<char> buffer) override {
    if (at_ >= data_.size()) return base::Fail("конец", base::errc::kEof);
    size_t n = std::min(buffer.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

class answerDialer final : public collect::CoreDialer {
 public:
  base::Result<base::StreamPtr> Dial(const base::Context&, std::string_view network, std::string_view) override {
    if (network != "tcp") return base::Fail("не tcp");
    return std::make_unique<answerStream>(300000);
  }
  void Close() override { closed = true; }
  bool closed = false;
};

collect::ProfileConfig profile(const std::string& id, const std::string& host, const std::string& extra = "") {
  std::string outbound =
      R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":")" + host + R"(","port":1080}]}})";
  return {.ID = id,
          .Name = "Профиль " + id,
          .Config = *json::Raw::From(R"({"outbounds":[)" + outbound + "]" + extra + "}")};
}

// A transfer that the connection cut short is a failed one, with the bytes that came, never a whole one with a speed.
TEST(LongSections, ATransferCutShortIsAnErrorNotAWholeOne) {
  struct Case {
    const char* name;
    std::string answer;
    const char* out;
    const char* detail;
  };
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";
  for (const Case& c : std::initializer_list<Case>{
           {"whole", head + std::string(300000, 'x'), "ok", "300000 байт за "},
           {"cut", head + std::string(1000, 'x'), "error", "после 1000 байт"},
           {"chunked and cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'x'),
            "error", "после 1000 байт"},
       }) {
    SCOPED_TRACE(c.name);
    auto dial = [answer = c.answer](const base::Context&, std::string_view, std::string_view) {
      return base::Result<base::StreamPtr>(std::make_unique<answerStream>(answer));
    };
    auto t = longTransfer(base::Context::Background().WithTimeout(10s), dial, "http://files.test/x", 5s);
    EXPECT_EQ(t.out, c.out);
    EXPECT_NE(t.detail.find(c.detail), std::string::npos) << t.detail;
  }
}

TEST(LongSections, AHostsOwnCoreCarriesTheTunnelSections) {
  struct opened {
    std::string config, tag;
  };
  std::mutex mu;
  std::vector<opened> calls;
  std::vector<std::shared_ptr<answerDialer>> dialers;
  update::Options o;
  o.Profiles = {profile("good", "a.test"), profile("silent", "b.test"), profile("busy", "c.test"),
                profile("auto", "a.test", R"(,"routing":{"balancers":[{"tag":"auto","selector":["proxy"]}]})")};
  // A balancer needs two servers.
  o.Profiles[3].Config = *json::Raw::From(
      R"({"outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"a.test","port":1080}]}},)"
      R"({"tag":"proxy-1","protocol":"socks","settings":{"servers":[{"address":"d.test","port":1080}]}}],)"
      R"("routing":{"balancers":[{"tag":"auto","selector":["proxy"]}]}})");
  o.LongCore = [&](const base::Context&, std::string_view config,
                   std::string_view tag) -> base::Result<collect::CoreDialerPtr> {
    std::lock_guard lock(mu);
    calls.push_back({std::string(config), std::string(tag)});
    if (config.find("b.test") != std::string_view::npos && config.find("a.test") == std::string_view::npos)
      return collect::CoreDialerPtr{};
    if (config.find("c.test") != std::string_view::npos) return base::Fail("ядро занято");
    auto d = std::make_shared<answerDialer>();
    dialers.push_back(d);
    return d;
  };
  longTuning tuning = defaultTuning();
  tuning.WaitURL = "http://files.test/big";
  tuning.StallAfter = 5s;
  collect::Snapshot snapshot;
  probe::NetEnv env =
      probe::newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
  auto ctx = base::Context::Background().WithTimeout(30s);

  auto measure = [&](std::string_view net) {
    o.LongNet = std::string(net);
    Sections sections(env, o, tuning, snapshot, [] { return int64_t{0}; });
    sections.run(ctx, kTunnelWait);
    sections.run(ctx, kAuto);
    ipc::LongEnv e;
    sections.fillEnv(e);
    return std::pair{sections.takeRows(), e.bytes};
  };

  auto [rows, bytes] = measure("wifi");
  std::map<std::string, ipc::LongRow> by;
  for (const ipc::LongRow& r : rows) by[r.sec + " " + r.target] = r;
  ASSERT_EQ(by.size(), 5u);  // the balancer's second server is one of the servers too
  EXPECT_EQ(by["TUNNEL_WAIT a.test"].out, "ok");
  EXPECT_TRUE(by["TUNNEL_WAIT a.test"].detail.starts_with("300000 байт")) << by["TUNNEL_WAIT a.test"].detail;
  EXPECT_EQ(by["TUNNEL_WAIT b.test"].out, "skipped");
  EXPECT_EQ(by["TUNNEL_WAIT b.test"].detail, "ядро не ответило");
  EXPECT_EQ(by["TUNNEL_WAIT c.test"].detail, "ядро занято");
  EXPECT_EQ(by["TUNNEL_WAIT d.test"].out, "ok");
  EXPECT_EQ(by["AUTO Профиль auto"].out, "ok");
  EXPECT_EQ(bytes, 900000);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(calls.size(), 5u);
    for (const opened& c : calls) {
      auto parsed = json::Parse(c.config);
      ASSERT_TRUE(parsed);
      const json::Value* in = parsed->Find("inbounds");
      ASSERT_TRUE(in && in->AsArray());
      EXPECT_TRUE(in->AsArray()->empty()) << c.config;  // the host's core has its own way in
      if (c.config.find("balancerTag") != std::string::npos) {
        EXPECT_EQ(c.tag, "long-auto");
      } else {
        EXPECT_EQ(c.tag, "deep-in-0");
      }
    }
    for (const auto& d : dialers) EXPECT_TRUE(d->closed);
  }

  // A metered network: each transfer ends once the cap is reached, and counts as carried.
  tuning.CellularBytes = 64 * 1024;
  auto [metered, meteredBytes] = measure("cellular");
  for (const ipc::LongRow& r : metered) {
    if (r.detail.find("ядро") == std::string::npos) {
      EXPECT_EQ(r.out, "ok") << r.target << ": " << r.detail;
    }
  }
  EXPECT_GE(meteredBytes, 3 * 64 * 1024);
  EXPECT_LT(meteredBytes, 3 * 100 * 1024);
}

// AUTO runs the balancing profiles that the plan names, each under its own name, never with a server that the test
// must not reach: a profile in Kyrgyzstan listed first leaves the plan's records and the options apart, and the
// usual all-servers balancer also holds a Kyrgyz address and one of the deny list.
TEST(LongSections, AutoRunsTheBalancersItNamesWithoutTheServersLeftOut) {
  const std::string hysteria =
      R"({"tag":"proxy-2","protocol":"hysteria2","settings":{"servers":[{"address":"own.test","port":443}]}})";
  auto socksTo = [](const std::string& tag, const std::string& host) {
    return R"({"tag":")" + tag + R"(","protocol":"socks","settings":{"servers":[{"address":")" + host +
           R"(","port":1080}]}})";
  };
  const std::string balancer =
      R"(,"routing":{"balancers":[{"tag":"auto","selector":["proxy"],"fallbackTag":"proxy-1"}]})";
  update::Options o;
  collect::ProfileConfig kg{.ID = "kg",
                            .Name = "Бишкек",
                            .Config = *json::Raw::From(R"({"outbounds":[)" + socksTo("proxy", "k.test") + "]}"),
                            .Country = "KG"};
  collect::ProfileConfig all{
      .ID = "auto",
      .Name = "Авто",
      .Config = *json::Raw::From(R"({"outbounds":[)" + socksTo("proxy", "a.test") + "," + socksTo("proxy-1", "K.test") +
                                 "," + hysteria + "]" + balancer + "}")};
  collect::ProfileConfig leftOut{.ID = "kg-auto",
                                 .Name = "Только обходимые",
                                 .Config = *json::Raw::From(R"({"outbounds":[)" + socksTo("proxy", "k.test") + "," +
                                                            hysteria + "]" + balancer + "}")};
  o.Profiles = {kg, all, leftOut};
  std::mutex mu;
  std::vector<std::string> configs;
  o.LongCore = [&](const base::Context&, std::string_view config,
                   std::string_view) -> base::Result<collect::CoreDialerPtr> {
    std::lock_guard lock(mu);
    configs.emplace_back(config);
    return std::make_shared<answerDialer>();
  };
  longTuning tuning = defaultTuning();
  tuning.WaitURL = "http://files.test/big";
  tuning.DenyHosts = {"own.test"};
  collect::Snapshot snapshot;
  Sections sections(probe::newNetEnv(nullptr), o, tuning, snapshot, [] { return int64_t{0}; });
  sections.run(base::Context::Background().WithTimeout(30s), kAuto);

  std::map<std::string, ipc::LongRow> rows;
  for (const ipc::LongRow& r : sections.takeRows()) rows[r.target] = r;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows.contains("Бишкек"));
  EXPECT_EQ(rows["Авто"].out, "ok") << rows["Авто"].detail;
  EXPECT_EQ(rows["Только обходимые"].out, "skipped");
  EXPECT_EQ(rows["Только обходимые"].detail, "остались только серверы, которые проверка обходит");
  ASSERT_EQ(configs.size(), 1u);
  auto ran = json::Parse(configs[0]);
  ASSERT_TRUE(ran);
  std::vector<std::string> hosts;
  for (const json::Value& out : *ran->Find("outbounds")->AsArray()) {
    for (const std::string& h : probe::outboundHosts(out)) hosts.push_back(h);
  }
  EXPECT_EQ(hosts, std::vector<std::string>{"a.test"}) << configs[0];
  EXPECT_EQ(ran->Find("routing")->Find("balancers")->AsArray()->front().Find("fallbackTag"), nullptr);
}

// A stream that answers at once and then sends its body slowly, as a throttled link does, until the reader's context
// ends; or, with no body at all, stays silent.
class slowStream final : public fileStream {
 public:
  explicit slowStream(bool body) : body_(body) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    std::string chunk =
        head_ ? std::string(body_ ? 1024 : 0, 'x') : "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
    head_ = true;
    if (auto slept = ctx.Sleep(chunk.empty() ? std::chrono::hours(1) : 20ms); !slept) return base::Fail(slept.error());
    size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.data(), n, buffer.data());
    return n;
  }

 private:
  bool body_;
  bool head_ = false;
};

// CDN and TUNNEL_AB run their transfers side by side under the section's budget: one still receiving when the
// budget ends counts what it carried, with its speed, and says that the time ran out; so the mobile-internet
// profile of a throttled network is still advised. Only a transfer that carried nothing is a failure.
TEST(LongSections, ATransferSlowerThanItsBudgetCountsWhatItCarried) {
  for (bool body : {true, false}) {
    update::Options o;
    o.Profiles = {profile("cdn", "m.test")};
    o.Profiles[0].CDN = true;
    o.LongCore = [body](const base::Context&, std::string_view,
                        std::string_view) -> base::Result<collect::CoreDialerPtr> {
      struct slowDialer final : collect::CoreDialer {
        explicit slowDialer(bool b) : body(b) {}
        base::Result<base::StreamPtr> Dial(const base::Context&, std::string_view, std::string_view) override {
          return std::make_unique<slowStream>(body);
        }
        void Close() override {}
        bool body;
      };
      return std::make_shared<slowDialer>(body);
    };
    longTuning tuning = defaultTuning();
    tuning.WaitURL = "http://files.test/big";
    tuning.StallAfter = 30s;
    collect::Snapshot snapshot;
    Sections sections(probe::newNetEnv(nullptr), o, tuning, snapshot, [] { return int64_t{0}; });
    sections.run(base::Context::Background().WithTimeout(500ms), kCDN);
    std::vector<ipc::LongRow> rows = sections.takeRows();
    ASSERT_EQ(rows.size(), 1u);
    if (body) {
      EXPECT_EQ(rows[0].out, "ok") << rows[0].detail;
      EXPECT_TRUE(rows[0].detail.ends_with("кбит/с, время вышло")) << rows[0].detail;
    } else {
      EXPECT_EQ(rows[0].out, "error");
      EXPECT_EQ(rows[0].detail, "проверка прервана");
    }

    analyze::analysis a(snapshot, analyze::Facts{});
    a.serverFindings({.directBad = {"A"}, .cdnOK = {"M"}, .directCount = 1, .cdnCount = 1});
    amendFindings(a, rows, snapshot);
    ASSERT_TRUE(a.has("net.allcut"));
    EXPECT_EQ(a.findings.front().f.detail.find("а «Мобильный интернет» работает") != std::string::npos, body);
  }
}

// On a slow link every balancing profile still gets its measurement: the section's time is shared among them, so
// the first, whose transfer would run as long as it is let, does not take the others' turn.
TEST(LongSections, EveryBalancerGetsItsShareOfTheSection) {
  update::Options o;
  const std::string balancer = R"(,"routing":{"balancers":[{"tag":"auto","selector":["proxy"]}]})";
  for (const char* id : {"one", "two", "three"}) {
    o.Profiles.push_back(profile(id, std::string(id) + ".test", balancer));
    o.Profiles.back().Config = *json::Raw::From(
        R"({"outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":")" + std::string(id) +
        R"(.test","port":1080}]}},{"tag":"proxy-1","protocol":"socks","settings":{"servers":[{"address":"x)" +
        std::string(id) + R"(.test","port":1080}]}}])" + balancer + "}");
  }
  o.LongCore = [](const base::Context&, std::string_view, std::string_view) -> base::Result<collect::CoreDialerPtr> {
    struct slowDialer final : collect::CoreDialer {
      base::Result<base::StreamPtr> Dial(const base::Context&, std::string_view, std::string_view) override {
        return std::make_unique<slowStream>(true);
      }
      void Close() override {}
    };
    return std::make_shared<slowDialer>();
  };
  longTuning tuning = defaultTuning();
  tuning.WaitURL = "http://files.test/big";
  tuning.StallAfter = 30s;
  collect::Snapshot snapshot;
  Sections sections(probe::newNetEnv(nullptr), o, tuning, snapshot, [] { return int64_t{0}; });
  sections.run(base::Context::Background().WithTimeout(1500ms), kAuto);
  std::map<std::string, ipc::LongRow> rows;
  for (const ipc::LongRow& r : sections.takeRows()) rows[r.target] = r;
  ASSERT_EQ(rows.size(), 3u);
  for (const char* id : {"one", "two", "three"}) {
    const ipc::LongRow& r = rows["Профиль " + std::string(id)];
    EXPECT_EQ(r.out, "ok") << id << ": " << r.detail;
  }

  // A profile whose turn never comes still has its row, which says why.
  auto ended = base::Context::Background().WithCancel();
  ended.Cancel();
  Sections late(probe::newNetEnv(nullptr), o, tuning, snapshot, [] { return int64_t{0}; });
  late.run(ended, kAuto);
  std::vector<ipc::LongRow> none = late.takeRows();
  ASSERT_EQ(none.size(), 3u);
  for (const ipc::LongRow& r : none) {
    EXPECT_EQ(r.out, "skipped") << r.target;
    EXPECT_EQ(r.detail, "не дошла очередь: проверка прервана") << r.target;
  }
}

// An IP information service that answers 200 with no JSON object says so, rather than a bare "HTTP 200".
TEST(LongSections, AProviderAnswerThatIsNoJSONSaysSo) {
  if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
  update::Options o;
  longTuning tuning = defaultTuning();
  tuning.Providers = {"https://h1.orvanta.test/bytes/100"};
  collect::Snapshot snapshot;
  Sections sections(
      probe::newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); }), o, tuning,
      snapshot, [] { return int64_t{0}; });
  sections.run(base::Context::Background().WithTimeout(30s), kEnv);
  bool seen = false;
  for (const ipc::LongRow& r : sections.takeRows()) {
    if (r.var != "ip") continue;
    seen = true;
    EXPECT_EQ(r.out, "error");
    EXPECT_EQ(r.detail, "HTTP 200, ответ не JSON");
  }
  EXPECT_TRUE(seen);
}

TEST(LongSections, TheTestsMeasurementsAmendTheFindings) {
  struct Case {
    std::string name;
    std::vector<ipc::LongRow> rows;
    std::string viaVPN;
    bool allcutKept;
    bool mobileAdvised;  // the cut-network finding still points at the mobile-internet profile
    int64_t ownVpnAtMs = 0;
  };
  const Case cases[] = {
      {"nothing measured", {}, "", true, true},
      {"a direct server carried a long transfer", {{.sec = "TUNNEL_WAIT", .out = "ok"}}, "", false, true},
      {"through another VPN it proves nothing direct", {{.sec = "TUNNEL_WAIT", .out = "ok"}}, "WireGuard", true, true},
      {"the mobile profile stalled",
       {{.sec = "TUNNEL_WAIT", .out = "stalled_at"}, {.sec = "CDN", .out = "stalled_at"}},
       "",
       true,
       false},
      {"the mobile profile could not be measured", {{.sec = "CDN", .out = "skipped"}}, "", true, true},
      {"the mobile profile carried data",
       {{.sec = "CDN", .out = "skipped"}, {.sec = "CDN", .out = "ok"}},
       "",
       true,
       true},
      // Our VPN came on during the test: what ended after that went through its tunnel, what ended before did not.
      {"a transfer before our VPN came on", {{.tMs = 2000, .sec = "TUNNEL_WAIT", .out = "ok"}}, "", false, true, 3000},
      {"a transfer once our VPN was on", {{.tMs = 4000, .sec = "TUNNEL_WAIT", .out = "ok"}}, "", true, true, 3000},
      {"the mobile profile stalled once our VPN was on",
       {{.tMs = 4000, .sec = "CDN", .out = "stalled_at"}},
       "",
       true,
       true,
       3000},
  };
  for (const Case& c : cases) {
    collect::Snapshot s;
    s.Net.ViaVPN = c.viaVPN;
    analyze::analysis a(s, analyze::Facts{});
    a.serverFindings({.directBad = {"A"}, .cdnOK = {"M"}, .directCount = 1, .cdnCount = 1});
    amendFindings(a, c.rows, s, c.ownVpnAtMs);
    const bool kept = a.has("net.allcut");
    EXPECT_EQ(kept, c.allcutKept) << c.name;
    if (kept) {
      EXPECT_EQ(a.findings.front().f.detail.find("а «Мобильный интернет» работает") != std::string::npos,
                c.mobileAdvised)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace doctor::longcheck
