#include "service/internal/ipcsrv/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
  std::string Next() {
    auto f = conn.ReadFrame(ctx.WithTimeout(10s));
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

class MemListener final : public Listener {
 public:
  base::Result<base::StreamPtr> Accept(const Context& ctx) override { return mem.Accept(ctx); }
  void Close() override { mem.Close(); }
  fakes::MemoryListener mem;
};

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
  std::unique_ptr<Client> dial() { return std::make_unique<Client>(listener_->mem.Dial()); }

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
  start();
  constexpr int kPerConnection = 8;
  const size_t count = kMaxRequestCost * 9 / 10 / (Price("7,7") - Price("7"));
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kConnectionsPerPeer; ++i) clients.push_back(dial());
  const size_t price = Price(numbersRequest(kPerConnection, "measure", count));
  ASSERT_GT(price * kConnectionsPerPeer * kPerConnection, 10 * kRequestCostTotal);
  std::vector<std::thread> threads;
  std::atomic<int> answered = 0;
  for (auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      std::thread writer([&] {
        for (int i = 1; i <= kPerConnection; ++i) c->Send(numbersRequest(i, "measure", count));
      });
      for (int i = 1; i <= kPerConnection; ++i) answered += c->Next().find(R"("result":{})") != std::string::npos;
      writer.join();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, kPerConnection * static_cast<int>(kConnectionsPerPeer));
  EXPECT_LE(core_.peakHeld.load(), kRequestCostTotal);
  EXPECT_GE(core_.peakHeld.load(), 2 * price);  // the connections did run side by side
  EXPECT_EQ(server_->Held(), 0u);
  for (auto& c : clients) {
    c->Send(R"({"id":9,"method":"hello"})");
    EXPECT_EQ(c->Next(), R"({"id":9,"result":{}})");
  }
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
