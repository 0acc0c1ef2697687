// The service connection against a scripted service over in-memory streams: the handshake, the reader's framing,
// requests and their failures, protocol mismatch, the update exit and the order in which statuses take effect.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "desktop/src/ipc/connect.hpp"
#include "desktop/src/ipc/reader.hpp"
#include "desktop/src/ipc/request.hpp"
#include "desktop/src/ipc/status.hpp"
#include "lab/fakes/memstream.hpp"

namespace svclink {
namespace {

using namespace std::chrono_literals;

// What the connection did to the rest of the program, in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;  // "svc-conn {...}" and the like
  std::vector<std::optional<tray::StatusLite>> trays;
  std::vector<sysproxy::Wish> wishes;
  int proxyOffs = 0, exits = 0;
  base::Signal exited;

  Effects effects() {
    Effects fx;
    fx.emit = [this](const std::string& e, const json::Value& p) {
      std::lock_guard lock(mu);
      events.push_back(e + " " + json::Encode(p));
    };
    fx.updateTray = [this](const std::optional<tray::StatusLite>& s) {
      std::lock_guard lock(mu);
      trays.push_back(s);
    };
    fx.wishProxy = [this](const sysproxy::Wish& w) {
      std::lock_guard lock(mu);
      wishes.push_back(w);
    };
    fx.proxyOff = [this](bool) {
      std::lock_guard lock(mu);
      ++proxyOffs;
    };
    fx.exitForUpdate = [this] {
      {
        std::lock_guard lock(mu);
        ++exits;
      }
      exited.Fire();
    };
    return fx;
  }
  bool saw(std::string_view line) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), line) != events.end();
  }
};

// Waits for a condition, polling; a hung test fails by the suite's own time-out.
template <typename F>
void waitFor(F f) {
  while (!f()) std::this_thread::sleep_for(1ms);
}

// A scripted service on the far end of one stream: every request line goes to `answer`, which returns the lines to
// send back.
class FakeService {
 public:
  using Answer = std::function<std::vector<std::string>(const json::Value& request)>;
  FakeService(base::StreamPtr end, Answer answer) : end_(std::move(end)), answer_(std::move(answer)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeService() {
    end_->Close();
    thread_.join();
  }
  void Send(const std::string& line) { (void)end_->Write(base::Context::Background(), line + "\n"); }
  void Close() { end_->Close(); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void run() {
    std::string buffered;
    char buf[4096];
    while (true) {
      auto n = end_->Read(base::Context::Background(), buf);
      if (!n || *n == 0) return;
      buffered.append(buf, *n);
      for (size_t at; (at = buffered.find('\n')) != std::string::npos;) {
        std::string line = buffered.substr(0, at);
        buffered.erase(0, at + 1);
        {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
        }
        for (auto& out : answer_(*json::Parse(line))) Send(out);
      }
    }
  }
  base::StreamPtr end_;
  Answer answer_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

std::string reply(const json::Value& request, const std::string& result) {
  return R"({"id":)" + request.Find("id")->AsNumber()->text() + R"(,"result":)" + result + "}";
}

// Answers the handshake as the service does, with `status` as its status.
FakeService::Answer service(const std::string& status, int proto = 1) {
  return [status, proto](const json::Value& r) -> std::vector<std::string> {
    std::string method = *r.Find("method")->AsString();
    if (method == "hello")
      return {reply(r, R"({"service":"0.4.8","os":"windows","proto":)" + std::to_string(proto) + "}")};
    if (method == "subscribe") return {reply(r, "{}"), R"({"event":"status","data":)" + status + "}"};
    if (method == "status") return {reply(r, status)};
    if (method == "settings.get") return {reply(r, R"({"mode":"tun","autostart":true,"lastProfileId":"de-1"})")};
    if (method == "update.status") return {reply(r, R"({"state":"idle"})")};
    if (method == "slow") return {};
    return {reply(r, R"({"echo":")" + method + R"("})")};
  };
}

// One connection task whose openings hand out the client ends of fresh pairs.
struct Link {
  Recorder rec;
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>(rec.effects(), "0.4.8");
  base::Context ctx = base::Context::Background().WithCancel();
  std::mutex mu;
  std::vector<std::unique_ptr<FakeService>> services;
  FakeService::Answer answer;
  std::atomic<int> openings = 0;
  std::thread task;

  explicit Link(FakeService::Answer a) : answer(std::move(a)) {
    task = std::thread([this] {
      ConnectTask(ctx, core, [this](const base::Context&) -> base::Result<base::StreamPtr> {
        ++openings;
        auto [client, server] = fakes::StreamPair("app", "svc");
        std::lock_guard lock(mu);
        services.push_back(std::make_unique<FakeService>(std::move(server), answer));
        return std::move(client);
      });
    });
  }
  ~Link() {
    ctx.Cancel();
    task.join();
  }
  FakeService& last() {
    std::lock_guard lock(mu);
    return *services.back();
  }
  // Connected, with the handshake's calls all answered.
  bool settled() {
    if (!connected() || last().Lines().size() < 5) return false;
    std::lock_guard lock(core->mu);
    return core->link.pending.empty();
  }
  bool connected() {
    return ConnState(*core).Find("connected")->AsBool() && *ConnState(*core).Find("connected")->AsBool();
  }
};

TEST(ServiceLink, HandshakeThenCallsWithIdsInOrder) {
  Link link(service(R"({"state":"disconnected","mode":"tun","loggedIn":true})"));
  waitFor([&] { return link.connected(); });
  waitFor([&] { return link.last().Lines().size() >= 5; });
  auto lines = link.last().Lines();
  EXPECT_EQ(lines[0], R"({"id":1,"method":"hello","params":{"client":"app/0.4.8"}})");
  EXPECT_EQ(
      lines[1],
      R"({"id":2,"method":"subscribe","params":{"events":["status","doctor","account","doctorUpdate","update"]}})");
  EXPECT_EQ(lines[2], R"({"id":3,"method":"status"})");
  EXPECT_EQ(lines[3], R"({"id":4,"method":"settings.get"})");
  EXPECT_EQ(lines[4], R"({"id":5,"method":"update.status"})");
  EXPECT_TRUE(link.rec.saw(R"(svc-conn {"connected":true,"hello":{"service":"0.4.8","os":"windows","proto":1}})"));
  waitFor([&] {
    return link.rec.saw(R"(svc-event {"event":"status","data":{"state":"disconnected","mode":"tun","loggedIn":true}})");
  });

  auto echo = SvcCall(*link.core, "profiles", json::Object{});
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(json::Encode(*echo.result), R"({"echo":"profiles"})");
  EXPECT_EQ(link.last().Lines().back(), R"({"id":6,"method":"profiles","params":{}})");
  std::lock_guard lock(link.core->mu);
  EXPECT_EQ(link.core->link.lastProfileId, "de-1");
}

TEST(ServiceLink, ALostPipeFailsWaitingCallsAtOnceAndReconnectsWithIdsGoingOn) {
  Link link(service(R"({"state":"connected","mode":"proxy","loggedIn":true})"));
  waitFor([&] { return link.settled(); });
  std::thread closer([&] {
    waitFor([&] {
      auto lines = link.last().Lines();
      return std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.find("\"slow\"") != std::string::npos; });
    });
    link.last().Close();
  });
  auto started = std::chrono::steady_clock::now();
  auto outcome = SvcCall(*link.core, "slow", json::Value());
  closer.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error->code, "svc_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the method's 15 s

  waitFor([&] { return link.openings.load() >= 2 && link.connected(); });
  EXPECT_TRUE(link.rec.saw(R"(svc-conn {"connected":false})"));
  std::lock_guard lock(link.rec.mu);
  EXPECT_GE(link.rec.proxyOffs, 1);
  EXPECT_NE(std::find(link.rec.trays.begin(), link.rec.trays.end(), std::nullopt), link.rec.trays.end());
  auto lines = link.last().Lines();
  EXPECT_GT(json::Parse(lines[0])->Find("id")->AsNumber()->Int64().value(), 6);
}

TEST(ServiceLink, AnotherProtocolIsAMismatchUntilAHandshakeSucceeds) {
  Link link(service("{}", 2));
  waitFor([&] { return link.rec.saw(R"(svc-conn {"connected":false,"mismatch":true})"); });
  EXPECT_EQ(json::Encode(ConnState(*link.core)), R"({"connected":false,"mismatch":true})");
  EXPECT_FALSE(SvcCall(*link.core, "status", json::Value()).ok());
  EXPECT_EQ(link.openings.load(), 1);  // the next attempt waits 5 s
}

TEST(ServiceLink, AnUpdateBeingInstalledEndsTheProgramInsteadOfReconnecting) {
  Link link(service(R"({"state":"disconnected","loggedIn":true})"));
  waitFor([&] { return link.settled(); });
  link.last().Send(R"({"event":"update","data":{"state":"installing"}})");
  waitFor([&] { return link.rec.saw(R"(svc-event {"event":"update","data":{"state":"installing"}})"); });
  link.last().Close();
  link.rec.exited.Wait();
  link.task.join();
  link.task = std::thread([] {});
  EXPECT_EQ(link.openings.load(), 1);
}

TEST(ServiceLink, StatusesTakeEffectInTheOrderTheyCame) {
  Link link(service(R"({"state":"connecting","mode":"proxy","loggedIn":true})"));
  waitFor([&] { return link.settled(); });
  // An event, then a reply to a status request that the service sent after it: the reply is the newer.
  link.last().Send(R"({"event":"status","data":{"state":"connected","mode":"proxy","loggedIn":true}})");
  auto outcome = SvcCall(*link.core, "status", json::Value());
  ASSERT_TRUE(outcome.ok());
  std::lock_guard lock(link.core->mu);
  ASSERT_TRUE(link.core->link.status);
  EXPECT_EQ(link.core->link.status->state, "connecting");
}

// The reader alone, on lines that test its framing.
struct ReaderRig {
  Recorder rec;
  AppCore core{rec.effects(), "0.4.8"};
  std::shared_ptr<Pending> file(uint64_t id, std::string method = "x") {
    auto p = std::make_shared<Pending>();
    p->method = std::move(method);
    std::lock_guard lock(core.mu);
    core.link.pending[id] = p;
    return p;
  }
  // Feeds the text and lets the reader run to the end of the stream.
  void feed(std::string text) {
    auto [a, b] = fakes::StreamPair();
    // The far end lives until the reader is done: closing it would end both directions at once.
    std::thread writer([&, &far = b] {
      (void)far->Write(base::Context::Background(), text);
      (void)far->CloseWrite();
    });
    ReaderTask(base::Context::Background(), core, *a);
    writer.join();
  }
};

std::string outcomeText(const std::shared_ptr<Pending>& p) {
  auto o = p->slot.TryPop();
  if (!o) return "(none)";
  return o->ok() ? json::Encode(*o->result) : json::Encode(*o->error);
}

TEST(ServiceReader, RepliesEventsAndOddLines) {
  ReaderRig rig;
  auto p3 = rig.file(3), p4 = rig.file(4), p5 = rig.file(5), p6 = rig.file(6), p9 = rig.file(9);
  rig.feed(
      "{\"id\":3,\"result\":{}}\r\n\n"
      "{\"id\":4}\n"
      "{\"id\":5,\"error\":null,\"result\":1}\n"
      "{\"id\":6,\"error\":\"bad\"}\n"
      "{\"event\":5,\"id\":9,\"result\":true}\n"
      "{\"event\":5}\n[1]\nnot json\n{\"id\":1.5}\n{\"id\":77,\"result\":1}\n"
      "{\"event\":\"account\"}\n"
      "{\"event\":\"update\",\"data\":{\"state\":\"installing\"},\"id\":3}\n");
  EXPECT_EQ(outcomeText(p3), "{}");
  EXPECT_EQ(outcomeText(p4), "{}");
  EXPECT_EQ(outcomeText(p5), "1");
  EXPECT_EQ(outcomeText(p6), R"({"code":"internal","message":"Служба ответила непонятно"})");
  EXPECT_EQ(outcomeText(p9), "true");
  EXPECT_TRUE(rig.rec.saw(R"(svc-event {"event":"account","data":null})"));
  std::lock_guard lock(rig.core.mu);
  EXPECT_TRUE(rig.core.link.installing);
  EXPECT_TRUE(rig.core.link.pending.empty());
}

// A reply to nothing that waits, whatever its id, is dropped without a line; a line that is no frame gets one.
TEST(ServiceReader, RepliesToNoPendingIdAreDroppedSilently) {
  ReaderRig rig;
  auto p2 = rig.file(2);
  testing::internal::CaptureStderr();
  rig.feed("{\"id\":-3,\"result\":1}\n{\"id\":-9223372036854775808}\n{\"id\":8,\"error\":null}\n{\"id\":2}\n");
  std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(outcomeText(p2), "{}");
  testing::internal::CaptureStderr();
  rig.feed("{\"id\":9223372036854775808}\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kvelo: непонятный кадр от службы (26 байт)\n");
}

// An update state takes effect in the order it came, reply or event: an answer read before an event is the older.
TEST(ServiceReader, UpdateStatesTakeEffectInTheOrderTheyCame) {
  const std::string installing = R"({"event":"update","data":{"state":"installing"}})";
  struct Case {
    std::string first, second;
    bool installing;
  } cases[] = {
      {R"({"id":1,"result":{"state":"idle"}})", installing, true},
      {R"({"event":"update","data":{"state":"idle"}})", R"({"id":1,"result":{"state":"installing"}})", true},
      {installing, R"({"id":1,"result":{"state":"ready"}})", false},
      {installing, R"({"id":1,"error":{"code":"internal","message":"x"}})", true},
  };
  for (const auto& c : cases) {
    ReaderRig rig;
    auto p = rig.file(1, "update.status");
    rig.feed(c.first + "\n" + c.second + "\n");
    EXPECT_NE(outcomeText(p), "(none)");
    std::lock_guard lock(rig.core.mu);
    EXPECT_EQ(rig.core.link.installing, c.installing) << c.first << " then " << c.second;
  }
}

TEST(ServiceReader, ALineOfTheLimitIsReadAndOneByteMoreEndsTheConnection) {
  std::string body = R"({"id":1,"result":")";
  std::string exact = body + std::string(kMaxLine - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxLine);
  ReaderRig rig;
  auto p1 = rig.file(1), p2 = rig.file(2);
  std::string over = R"({"id":2,"result":")" + std::string(kMaxLine, 'y') + "\"}";
  rig.feed(exact + "\n" + over + "\n" + R"({"id":3,"result":1})" + "\n");
  EXPECT_NE(outcomeText(p1), "(none)");
  EXPECT_EQ(outcomeText(p2), "(none)");
}

TEST(ServiceRequests, RefusedMethodsNeverReachThePipe) {
  Recorder rec;
  AppCore core(rec.effects(), "0.4.8");
  {
    std::lock_guard lock(core.mu);
    core.link.connected = true;
    core.link.writer = base::Queue<std::string>(SIZE_MAX);
  }
  for (auto m : {"renew.link", "cabinet.link", "logs", "hello"}) {
    auto o = IpcCall(core, m, json::Value());
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(json::Encode(*o.error), R"({"code":"bad_params","message":"Неизвестная команда"})");
  }
  EXPECT_EQ(core.link.writer->Size(), 0u);
  EXPECT_EQ(MethodTimeoutSecs("doctor.report"), 660);
  EXPECT_EQ(MethodTimeoutSecs("status"), 15);
  EXPECT_EQ(MethodTimeoutSecs("games.servers"), 20);
  EXPECT_EQ(MethodTimeoutSecs("Connect"), 15);
}

TEST(ServiceRequests, ALateReplyIsDroppedAndTimesOut) {
  Recorder rec;
  AppCore core(rec.effects(), "0.4.8");
  base::Queue<std::string> writer(SIZE_MAX);
  {
    std::lock_guard lock(core.mu);
    core.link.writer = writer;
  }
  auto o = SvcRequest(core, "status", json::Value(), 10ms);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error->code, "timeout");
  std::lock_guard lock(core.mu);
  EXPECT_TRUE(core.link.pending.empty());
}

TEST(StatusHandling, ProxyWishes) {
  using tray::StatusLite;
  auto wish = [](const StatusLite& s) -> std::string {
    bool odd = false;
    auto w = ProxyWishFor(s, &odd);
    if (!w) return "no change";
    return (w->address ? "set " + *w->address : "restore") + (odd ? " (odd)" : "");
  };
  StatusLite s{.state = "connected", .mode = "proxy", .loggedIn = true, .httpProxy = "127.0.0.1:10809"};
  EXPECT_EQ(wish(s), "set 127.0.0.1:10809");
  s.httpProxy = " 127.0.0.1:10809 ";
  EXPECT_EQ(wish(s), "set 127.0.0.1:10809");
  s.httpProxy = "";
  EXPECT_EQ(wish(s), "set 127.0.0.1:10809");
  s.httpProxy = "127.0.0.2:0200";
  EXPECT_EQ(wish(s), "set 127.0.0.2:200");
  for (auto odd : {"0.0.0.0:10809", "[::1]:10809", "localhost:10809", "127.0.0.1:0", "127.0.0.1", "127.0.0.256:1"}) {
    s.httpProxy = odd;
    EXPECT_EQ(wish(s), "restore (odd)") << odd;
  }
  s.httpProxy = "127.0.0.1:10809";
  s.portal = tray::PortalLite{"open"};
  EXPECT_EQ(wish(s), "restore");
  s.portal.reset();
  s.state = "reconnecting";
  EXPECT_EQ(wish(s), "no change");
  s.state = "disconnected";
  EXPECT_EQ(wish(s), "restore");
  s.state = "connected";
  s.mode = "tun";
  EXPECT_EQ(wish(s), "restore");
}

TEST(StatusHandling, ASignOutBringsTheWindowUpOnce) {
  Recorder rec;
  int shown = 0;
  Effects fx = rec.effects();
  fx.showWindow = [&] { ++shown; };
  AppCore core(fx, "0.4.8");
  ApplyStatus(core, *json::Parse(R"({"state":"disconnected","loggedIn":true})"));
  ApplyStatus(core, *json::Parse(R"({"state":"disconnected","loggedIn":false,"signedOut":{"reason":"x"}})"));
  ApplyStatus(core, *json::Parse(R"({"state":"disconnected","loggedIn":false,"signedOut":{"reason":"x"}})"));
  EXPECT_EQ(shown, 1);
  ApplyStatus(core, *json::Parse(R"({"state":5})"));
  std::lock_guard lock(core.mu);
  EXPECT_EQ(core.link.status, tray::StatusLite{});
}

}  // namespace
}  // namespace svclink
