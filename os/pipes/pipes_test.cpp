// The control channel's transport: a round trip with the identity of both ends, a name held by a live server,
// cancelled and closed waits, and what the client reads after the server has gone.
#include <gtest/gtest.h>

#include "lab/testing/testing.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include "base/syserr.hpp"
#include "os/pipes/pipes.hpp"
#include "os/security/security.hpp"

namespace pipes {
namespace {

using base::Context;
using namespace std::chrono_literals;

std::string uniqueName(const char* what) {
  return std::string(R"(\\.\pipe\orv-test-)") + what + "-" + std::to_string(security::CurrentProcessId());
}

// Wine keeps its own settings under this key; it enforces neither a pipe's access list nor its first instance.

const char* kSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";

TEST(Pipes, RoundTripWithPeerIdentity) {
  auto name = uniqueName("echo");
  auto listener = Listen({.name = name, .sddl = kSddl});
  ASSERT_TRUE(listener) << listener.error().Message();

  // A second server for the same name is refused while the first lives.
  if (!labtest::UnderWine()) {
    auto second = Listen({.name = name, .sddl = kSddl});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().SystemCode(), base::win::kAccessDenied) << second.error().Message();
  }

  auto ctx = Context::Background().WithTimeout(10s);
  std::thread server([&] {
    auto conn = (*listener)->Accept(ctx);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(*(*conn)->ClientProcessId(), security::CurrentProcessId());
    EXPECT_EQ(*(*conn)->ServerProcessId(), security::CurrentProcessId());
    auto token = (*conn)->ClientToken();
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(token->user, security::CurrentToken()->user);
    EXPECT_EQ(token->session, *security::SessionOf(security::CurrentProcessId()));
    char buf[64];
    auto n = (*conn)->Read(ctx, buf);
    ASSERT_TRUE(n) << n.error().Message();
    std::string big(256 * 1024, 'x');  // more than the pipe's buffers: written while the client reads
    ASSERT_TRUE((*conn)->Write(ctx, "ответ:" + std::string(buf, *n) + big));
    (*conn)->Close();  // the last answer must survive the close
  });

  auto client = Dial(ctx, name);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(*(*client)->ServerProcessId(), security::CurrentProcessId());
  auto session = (*client)->ServerSessionId();
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(*session, *security::SessionOf(security::CurrentProcessId()));
  auto owner = (*client)->OwnerSid();
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_TRUE(owner->starts_with("S-1-")) << *owner;

  ASSERT_TRUE((*client)->Write(ctx, "привет"));
  auto all = base::ReadAll(ctx, **client, 1 << 20);
  server.join();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->substr(0, std::string("ответ:привет").size()), "ответ:привет");
  EXPECT_EQ(all->size(), std::string("ответ:привет").size() + 256 * 1024);
}

// Clients that come at once each get an instance of their own: one is always waiting behind the accepted ones.
// Each client keeps its end open until the end: one that closed before the server took its instance has gone, and
// is rightly not accepted.
TEST(Pipes, ManyClientsAtOnce) {
  auto name = uniqueName("many");
  auto listener = Listen({.name = name, .sddl = kSddl});
  ASSERT_TRUE(listener) << listener.error().Message();
  auto ctx = Context::Background().WithTimeout(20s);
  constexpr int kClients = 6;
  std::vector<ConnPtr> accepted;
  std::thread server([&] {
    for (int i = 0; i < kClients; ++i) {
      auto conn = (*listener)->Accept(ctx);
      if (!conn) return;
      accepted.push_back(std::move(*conn));
    }
  });
  std::vector<std::thread> clients;
  std::vector<ConnPtr> dialed(kClients);
  std::atomic<int> served{0};
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto conn = Dial(ctx, name);
      if (!conn) return;
      std::string hello = "клиент " + std::to_string(i);
      if ((*conn)->Write(ctx, hello)) ++served;
      dialed[i] = std::move(*conn);
    });
  }
  for (auto& t : clients) t.join();
  server.join();
  EXPECT_EQ(served.load(), kClients);
  ASSERT_EQ(accepted.size(), size_t{kClients});
  for (auto& conn : accepted) {
    char buf[64];
    auto n = conn->Read(ctx, buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_TRUE(std::string(buf, *n).starts_with("клиент ")) << std::string(buf, *n);
  }
}

TEST(Pipes, DialWithoutServerIsNotFound) {
  auto conn = Dial(Context::Background().WithTimeout(5s), uniqueName("nobody"));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::errc::kNotFound)) << conn.error().Message();
}

// Every wait ends at once when its context is cancelled or the object is closed from another thread.
TEST(Pipes, CancelAndCloseEndWaits) {
  auto name = uniqueName("cancel");
  auto listener = Listen({.name = name});
  ASSERT_TRUE(listener) << listener.error().Message();
  auto bg = Context::Background();

  auto cancelled = bg.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancelled.Cancel();
  });
  auto accepted = (*listener)->Accept(cancelled);
  canceller.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(base::errc::kCanceled)) << accepted.error().Message();

  // The listener still works after a cancelled accept.
  auto ctx = bg.WithTimeout(10s);
  base::Result<ConnPtr> server = base::Fail("not yet");
  std::thread acceptor([&] { server = (*listener)->Accept(ctx); });
  auto client = Dial(ctx, name);
  acceptor.join();
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE(server) << server.error().Message();

  auto readCtx = bg.WithCancel();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    readCtx.Cancel();
  });
  char buf[16];
  auto n = (*server)->Read(readCtx, buf);
  stopper.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::errc::kCanceled)) << n.error().Message();

  // A timed-out read says so; the connection then carries on.
  n = (*server)->Read(bg.WithTimeout(30ms), buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::errc::kDeadline)) << n.error().Message();
  ASSERT_TRUE((*client)->Write(ctx, "ok"));
  n = (*server)->Read(ctx, buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "ok");

  // Close from another thread wakes the reader with kClosed, and the peer sees the end.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*server)->Close();
  });
  n = (*server)->Read(ctx, buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::errc::kClosed)) << n.error().Message();
  n = (*client)->Read(ctx, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::errc::kEof)) << n.error().Message();

  std::thread listenerCloser([&] {
    std::this_thread::sleep_for(50ms);
    (*listener)->Close();
  });
  accepted = (*listener)->Accept(ctx);
  listenerCloser.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(base::errc::kClosed)) << accepted.error().Message();
}

}  // namespace
}  // namespace pipes
