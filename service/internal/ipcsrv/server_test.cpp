#include "service/internal/ipcsrv/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/json/parse.hpp"
#include "core/ipc/conn.hpp"
#include "lab/fakes/memstream.hpp"

namespace ipcsrv {
namespace {

using namespace std::chrono_literals;
using base::Context;

// A core that answers by method name and can be made to block or fail.
class FakeCore final : public Handler {
 public:
  std::vector<std::string> Events(const Context&, const peer::Info*, std::vector<std::string> names) override {
    if (eventsThrow) throw 42;  // not even a std::exception
    std::erase(names, "log");
    return names;
  }
  Reply Handle(const Context& ctx, const peer::Info*, std::string_view method, const json::Raw& params) override {
    if (method == "boom") throw std::runtime_error("сломалось");
    if (method == "huge") return Reply{json::Raw::From("\"" + std::string(ipc::kMaxFrame, 'x') + "\"").value(), {}};
    if (method == "block" || method == "connect") {
      ++blocked;
      Select(On(release, [] {}), On(ctx.Done(), [] {}));
      --blocked;
    }
    if (method == "echo") return Reply{params, {}};
    if (method == "measure") {
      // What every connection holds while this request runs, and the tree the service would make of its parameters.
      size_t held = server->Held();
      for (size_t seen = peakHeld; held > seen && !peakHeld.compare_exchange_weak(seen, held);) {
      }
      EXPECT_TRUE(json::Parse(params.text()));
      ctx.Sleep(20ms);
    }
    return Reply{};
  }
  void Snapshot(const std::vector<std::string>& names, const std::function<void(const ipc::Event&)>& send) override {
    if (std::find(names.begin(), names.end(), "status") != names.end())
      send(ipc::Event{"status", json::Raw::From(R"({"state":"disconnected"})").value()});
  }

  base::Signal release;
  std::atomic<int> blocked = 0;
  std::atomic<bool> eventsThrow = false;
  Server* server = nullptr;
  std::atomic<size_t> peakHeld = 0;
};

// A request line whose parameters are `count` small numbers.
std::string numbersRequest(int id, std::string_view method, size_t count) {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"(","params":[)";
  for (size_t i = 0; i < count; ++i) line += i == 0 ? "7" : ",7";
  return line + "]}";
}

// A client end with line helpers.
struct Client {
  explicit Client(base::StreamPtr s) : stream(std::move(s)), conn(*stream) {}
  void Send(std::string_view line) { ASSERT_TRUE(conn.WriteFrame(ctx, line)); }
  std::string Next(std::chrono::seconds wait = 10s) {
    auto f = conn.ReadFrame(ctx.WithTimeout(wait));
    return f ? *f : "<" + f.error().Message() + ">";
  }
  bool Closed() {
    auto f = conn.ReadFrame(ctx.WithTimeout(10s));
    return !f && (f.error().Is(base::errc::kClosed) || f.error().Is(base::errc::kEof));
  }
  Context ctx = Context::Background();
  base::StreamPtr stream;
  ipc::Conn conn;
};

// The server's end of a caller's connection: named after its caller, and, while the caller does not read, with
// writes that wait as they do on a full pipe.
class CallerEnd final : public base::Stream {
 public:
  CallerEnd(base::StreamPtr inner, std::string caller, bool reading)
      : inner_(std::move(inner)), caller_(std::move(caller)), reading_(reading) {}
  base::Result<size_t> Read(const Context& ctx, std::span<char> buffer) override { return inner_->Read(ctx, buffer); }
  base::Status Write(const Context& ctx, std::string_view data) override {
    if (reading_) return inner_->Write(ctx, data);
    base::Select(base::On(ctx.Done(), [] {}), base::On(closed_, [] {}));
    if (closed_.Fired()) return base::Fail("поток закрыт", base::errc::kClosed);
    return base::Fail(ctx.Err().error());
  }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override {
    closed_.Fire();
    inner_->Close();
  }
  std::string LocalName() const override { return inner_->LocalName(); }
  std::string RemoteName() const override { return caller_; }

 private:
  base::StreamPtr inner_;
  std::string caller_;
  bool reading_;
  base::Signal closed_;
};

// Hands out the server ends in the order they were dialled, each with the caller the dial named.
class MemListener final : public Listener {
 public:
  base::Result<base::StreamPtr> Accept(const Context& ctx) override {
    auto s = mem.Accept(ctx);
    if (!s) return s;
    std::lock_guard lock(mu);
    auto [caller, reading] = callers.front();
    callers.pop_front();
    return base::StreamPtr(std::make_unique<CallerEnd>(std::move(*s), caller, reading));
  }
  void Close() override { mem.Close(); }
  base::StreamPtr Dial(std::string caller, bool reading) {
    {
      std::lock_guard lock(mu);
      callers.emplace_back(std::move(caller), reading);
    }
    return mem.Dial();
  }
  fakes::MemoryListener mem;
  std::mutex mu;
  std::deque<std::pair<std::string, bool>> callers;
};

// Each connection is known by the caller its dial named.
peer::Info callerOf(base::Stream& s) { return peer::Info{.Known = true, .User = s.RemoteName()}; }

// A request to a pooled method whose line is priced exactly `price`.
std::string pricedRequest(int id, size_t price) {
  auto line = [id](size_t pad) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"other","params":")" + std::string(pad, 'x') + R"("})";
  };
  // Each byte of the padding adds two to the price.
  const size_t base = Price(line(0));
  EXPECT_EQ((price - base) % 2, 0u);
  std::string out = line((price - base) / 2);
  EXPECT_EQ(Price(out), price);
  return out;
}

class ServerTest : public testing::Test {
 protected:
  void start(Options options = {}) {
    server_ = std::make_unique<Server>(core_, bus_, std::move(options));
    core_.server = server_.get();
    listener_ = std::make_shared<MemListener>();
    serving_ = std::thread([this] { served_ = server_->Serve(listener_); });
  }
  void TearDown() override {
    core_.release.Fire();
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }
  std::unique_ptr<Client> dial(std::string caller = "", bool reading = true) {
    return std::make_unique<Client>(listener_->Dial(std::move(caller), reading));
  }

  FakeCore core_;
  Bus bus_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<MemListener> listener_;
  std::thread serving_;
  std::optional<base::Error> served_;
};

// A throw on a connection's reader ends that connection only, and gives its place under the caller's cap back.
TEST_F(ServerTest, AConnectionWhoseReaderThrowsEndsAndGivesBackItsPlace) {
  core_.eventsThrow = true;
  start();
  for (size_t i = 0; i < kConnectionsPerPeer + 2; ++i) {
    auto c = dial();
    c->Send(R"({"id":1,"method":"subscribe","params":{"events":["status"]}})");
    EXPECT_TRUE(c->Closed()) << i;
  }
  core_.eventsThrow = false;
  auto c = dial();
  c->Send(R"({"id":2,"method":"status"})");
  EXPECT_EQ(c->Next(), R"({"id":2,"result":{}})");
}

TEST_F(ServerTest, AnswersRequestsAndRefusesWhatItCannotRead) {
  start();
  auto c_ = dial();
  Client& c = *c_;
  c.Send(R"({"id":1,"method":"echo","params":{"a":1}})");
  EXPECT_EQ(c.Next(), R"({"id":1,"result":{"a":1}})");
  c.Send("");  // empty lines are skipped
  c.Send("{not json");
  EXPECT_EQ(c.Next(), R"({"id":0,"error":{"code":"bad_params","message":"Не удалось разобрать запрос."}})");
  c.Send(R"({"id":"2","method":"status"})");
  EXPECT_EQ(c.Next(), R"({"id":0,"error":{"code":"bad_params","message":"Не удалось разобрать запрос."}})");
  c.Send("null");
  EXPECT_EQ(c.Next(), R"({"id":0,"error":{"code":"bad_params","message":"Не указан метод."}})");
  c.Send(R"({"id":3,"method":"status"})");
  EXPECT_EQ(c.Next(), R"({"id":3,"result":{}})");
  c.Send(R"({"id":4,"method":"boom"})");
  EXPECT_EQ(c.Next(),
            R"({"id":4,"error":{"code":"internal","message":"Внутренняя ошибка службы. Попробуйте ещё раз."}})");
  c.Send(R"({"id":5,"method":"huge"})");  // too large to send: the client still gets an answer
  EXPECT_EQ(c.Next(), R"({"id":5,"error":{"code":"internal","message":"Внутренняя ошибка службы."}})");
}

TEST_F(ServerTest, SubscribingReplacesTheSetAndSendsTheSnapshotAfterTheAnswer) {
  start();
  auto c_ = dial();
  Client& c = *c_;
  c.Send(R"({"id":1,"method":"subscribe","params":{"events":["status","log"]}})");
  EXPECT_EQ(c.Next(), R"({"id":1,"result":{}})");
  EXPECT_EQ(c.Next(), R"({"event":"status","data":{"state":"disconnected"}})");
  bus_.Publish("log", json::Raw::From(R"({"line":"x"})").value());  // dropped by Events for this caller
  bus_.Publish("status", json::Raw::From(R"({"state":"connected"})").value());
  EXPECT_EQ(c.Next(), R"({"event":"status","data":{"state":"connected"}})");

  c.Send(R"({"id":2,"method":"subscribe","params":{"events":["status","nope"]}})");
  EXPECT_EQ(c.Next(), R"({"id":2,"error":{"code":"bad_params","message":"Неизвестное событие: nope."}})");
  EXPECT_TRUE(bus_.HasSubscribers("status"));  // the previous set stays
  c.Send(R"({"id":3,"method":"subscribe","params":null})");
  EXPECT_EQ(c.Next(), R"({"id":3,"result":{}})");
  EXPECT_FALSE(bus_.HasSubscribers("status"));
  c.Send(R"({"id":4,"method":"subscribe","params":[1]})");
  EXPECT_EQ(c.Next(), R"({"id":4,"error":{"code":"bad_params","message":"Неверный список событий."}})");
}

TEST_F(ServerTest, LimitsConnectionsPerPeerAndAnswersBusyWhenTheSerialQueueIsFull) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kConnectionsPerPeer; ++i) {
    clients.push_back(dial());
    clients.back()->Send(R"({"id":1,"method":"status"})");
    EXPECT_EQ(clients.back()->Next(), R"({"id":1,"result":{}})");
  }
  auto ninth_ = dial();
  Client& ninth = *ninth_;  // all unidentified callers share one key
  EXPECT_TRUE(ninth.Closed());

  Client& c = *clients[0];
  c.Send(R"({"id":10,"method":"connect"})");  // runs and blocks the serial worker
  while (core_.blocked == 0) std::this_thread::yield();
  for (size_t i = 0; i < kSerialQueue; ++i) c.Send(R"({"id":11,"method":"disconnect"})");
  c.Send(R"({"id":12,"method":"connect"})");
  EXPECT_EQ(c.Next(), R"({"id":12,"error":{"code":"internal","message":"Служба занята: слишком много запросов )"
                      R"(сразу. Попробуйте ещё раз через несколько секунд."}})");
  core_.release.Fire();
  EXPECT_EQ(c.Next(), R"({"id":10,"result":{}})");  // the queued ones follow in arrival order
}

// Large requests held by a connection take its byte budget: the reader waits for earlier ones to finish, however many
// slots are free, and every request is answered in the end.
TEST_F(ServerTest, ARequestsPriceWaitsForTheConnectionsBudget) {
  start();
  auto c_ = dial();
  Client& c = *c_;
  constexpr int kSent = 12;
  // A line of one long string is priced about twice its length: four fit in the budget, a fifth does not.
  const std::string padding(kRequestCost / 8 - 1024, 'x');
  std::thread writer([&] {
    for (int i = 0; i < kSent; ++i) {
      c.Send(R"({"id":)" + std::to_string(i + 1) + R"(,"method":"block","params":")" + padding + R"("})");
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (core_.blocked < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Time for the rest, were they let in: the reader takes a line of this size in a few milliseconds.
  int most = 0;
  for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
    most = std::max(most, core_.blocked.load());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(most, 4);
  core_.release.Fire();
  writer.join();
  int answered = 0;
  for (int i = 0; i < kSent; ++i) answered += c.Next().find(R"("result":{})") != std::string::npos;
  EXPECT_EQ(answered, kSent);
}

// A line is priced by the tree it would become: of the same length, one long string is served and a run of small
// numbers is refused unparsed, and the connection goes on.
TEST_F(ServerTest, ALineTooCostlyToParseIsRefusedAndTheConnectionGoesOn) {
  start();
  auto c_ = dial();
  Client& c = *c_;
  const size_t length = ipc::kMaxFrame - 64;
  const std::string numbers = numbersRequest(1, "other", (length - 40) / 2);
  const std::string text = R"({"id":2,"method":"other","params":")" + std::string(length - 40, 'x') + R"("})";
  const std::string few = numbersRequest(3, "other", kMaxRequestCost / 4 / (Price("7,7") - Price("7")));
  ASSERT_GT(Price(numbers), kMaxRequestCost);
  ASSERT_LT(Price(text), kMaxRequestCost);
  c.Send(numbers);
  EXPECT_EQ(c.Next(), R"({"id":0,"error":{"code":"bad_params","message":"Слишком большой запрос."}})");
  c.Send(text);
  EXPECT_EQ(c.Next(), R"({"id":2,"result":{}})");
  c.Send(few);
  EXPECT_EQ(c.Next(), R"({"id":3,"result":{}})");
  // Strings, escapes and brackets in them are not values.
  EXPECT_EQ(Price(R"(["a,[{","\",{"])"), Price(R"(["aaaa","aaaa"])"));
  c.Send(R"({"id":4,"method":"status"})");
  EXPECT_EQ(c.Next(), R"({"id":4,"result":{}})");
}

// Eight connections of one caller flood the service with pooled requests of small numbers, each just under the
// largest price: what is held at once never passes the shared budget, though the flood asks for ten times more, and
// every connection is answered afterwards.
TEST_F(ServerTest, AFloodOfSmallNumbersStaysWithinTheSharedBudget) {
  start(Options{.peerOf = callerOf});
  constexpr int kPerConnection = 8;
  const size_t count = kMaxRequestCost * 9 / 10 / (Price("7,7") - Price("7"));
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kConnectionsPerPeer; ++i) clients.push_back(dial("S-1-5-21-flood"));
  const size_t price = Price(numbersRequest(kPerConnection, "measure", count));
  ASSERT_GT(price * kConnectionsPerPeer * kPerConnection, 10 * kRequestCostTotal);
  std::vector<std::thread> threads;
  std::atomic<int> answered = 0;
  for (auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      std::thread writer([&] {
        for (int i = 1; i <= kPerConnection; ++i) c->Send(numbersRequest(i, "measure", count));
      });
      // One caller's connections share half of what all requests may cost, so they take turns: a slow machine may
      // take a while over the last ones.
      for (int i = 1; i <= kPerConnection; ++i) answered += c->Next(120s).find(R"("result":{})") != std::string::npos;
      writer.join();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, kPerConnection * static_cast<int>(kConnectionsPerPeer));
  EXPECT_LE(core_.peakHeld.load(), kRequestCostTotal);
  EXPECT_GE(core_.peakHeld.load(), 2 * price);  // the connections did run side by side
  // A request's price goes back just after its answer is written.
  for (int i = 0; i < 100000 && server_->Held() > 0; ++i) std::this_thread::sleep_for(100us);
  EXPECT_EQ(server_->Held(), 0u);
  for (auto& c : clients) {
    c->Send(R"({"id":9,"method":"hello"})");
    EXPECT_EQ(c->Next(), R"({"id":9,"result":{}})");
  }
}

// A caller that stops reading, with answers waiting to go out on every one of its connections and each
// connection's budget spent, holds no more than its own share of what all requests may cost: another caller's quick
// requests are answered at once, and only the stalled caller waits.
TEST_F(ServerTest, ACallerThatStopsReadingLeavesTheOthersTheirShare) {
  start(Options{.writeLimit = std::chrono::hours(1), .peerOf = callerOf});
  std::vector<std::unique_ptr<Client>> stalled;
  for (size_t i = 0; i < kConnectionsPerPeer; ++i) {
    stalled.push_back(dial("S-1-5-21-stall", false));
    for (int id = 1; id <= 2; ++id) stalled.back()->Send(pricedRequest(id, kRequestCost / 2));
  }
  ASSERT_GT(kConnectionsPerPeer * kRequestCost, kRequestCostTotal) << "together they could take it all";
  for (int i = 0; i < 300000 && server_->Held() < kRequestCostPeer; ++i) std::this_thread::sleep_for(100us);
  ASSERT_GE(server_->Held(), kRequestCostPeer);
  // The same program also opens connections the system cannot name by a user: together they are one caller more,
  // with a smaller share, and the rest is still left.
  for (size_t i = 0; i < kConnectionsPerPeer; ++i) {
    stalled.push_back(dial("", false));
    for (int id = 1; id <= 2; ++id) stalled.back()->Send(pricedRequest(id, kRequestCost / 2));
  }
  for (int i = 0; i < 300000 && server_->Held() < kRequestCostPeer + kRequestCostUnnamed; ++i) {
    std::this_thread::sleep_for(100us);
  }
  ASSERT_GE(server_->Held(), kRequestCostPeer + kRequestCostUnnamed);

  auto other = dial("S-1-5-21-other");
  int id = 1;
  for (const char* method : {"status", "hello", "settings.get", "status"}) {
    other->Send(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"("})");
    EXPECT_EQ(other->Next(), R"({"id":)" + std::to_string(id) + R"(,"result":{}})") << method;
    ++id;
  }
  // The last answer's price goes back just after it was written, which may be just after it was read here.
  for (int i = 0; i < 100000 && server_->Held() > kRequestCostPeer + kRequestCostUnnamed; ++i) {
    std::this_thread::sleep_for(100us);
  }
  EXPECT_LE(server_->Held(), kRequestCostPeer + kRequestCostUnnamed);
}

// An answer that cannot go out within the write limit ends its connection, and what the connection's requests held
// goes back; the caller's other connections go on.
TEST_F(ServerTest, AnAnswerThatCannotGoOutEndsItsConnection) {
  start(Options{.writeLimit = 200ms, .peerOf = callerOf});
  auto stuck = dial("S-1-5-21-stall", false);
  stuck->Send(R"({"id":1,"method":"status"})");
  stuck->Send(pricedRequest(2, kRequestCost / 2));
  stuck->Send(R"({"id":3,"method":"subscribe","params":{"events":["status"]}})");
  EXPECT_TRUE(stuck->Closed());
  for (int i = 0; i < 100000 && server_->Held() > 0; ++i) std::this_thread::sleep_for(100us);
  EXPECT_EQ(server_->Held(), 0u);
  auto reading = dial("S-1-5-21-stall");
  reading->Send(R"({"id":4,"method":"hello"})");
  EXPECT_EQ(reading->Next(), R"({"id":4,"result":{}})");
}

TEST_F(ServerTest, ASilentClientIsDroppedAfterTheFirstLineTimeout) {
  start(Options{.handshakeTimeout = 50ms});
  auto silent_ = dial();
  Client& silent = *silent_;
  EXPECT_TRUE(silent.Closed());
  auto talker_ = dial();
  Client& talker = *talker_;
  talker.Send("");
  std::this_thread::sleep_for(100ms);  // past the first-line limit: no longer timed
  talker.Send(R"({"id":1,"method":"status"})");
  EXPECT_EQ(talker.Next(), R"({"id":1,"result":{}})");
}

TEST_F(ServerTest, CloseWaitsForRunningRequestsAndStopsServe) {
  start();
  auto c_ = dial();
  Client& c = *c_;
  c.Send(R"({"id":1,"method":"block"})");
  while (core_.blocked == 0) std::this_thread::yield();
  server_->Close();  // the request's context ends, so the blocked handler returns
  EXPECT_EQ(core_.blocked, 0);
  serving_.join();
  ASSERT_TRUE(served_);
  EXPECT_TRUE(served_->Is(kStopped));
  EXPECT_TRUE(server_->Peers().empty());
}

}  // namespace
}  // namespace ipcsrv
