/*
 * Runs Conn over an in-memory stream, so that a test decides where chunks break, how long a line
 * is and how many writers compete. Input is queued when the stream is built and ReadFrame pulls it
 * through the connection's buffer, while finished writes collect in a list that the tests compare.
 * The stream is declared before its Conn, which holds only a reference to it.
 */
#include "core/ipc/conn.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace ipc {
namespace {

using base::Context;

// A stream that hands out scripted chunks, then an end of stream, and records what is written.
class ScriptedStream final : public base::Stream {
 public:
  explicit ScriptedStream(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}

  // One call serves at most the front chunk, and what does not fit stays queued: with a 4-byte
  // buffer the 9 bytes of the first script chunk come as 4, 4 and 1.
  base::Result<size_t> Read(const Context&, std::span<char> buffer) override {
    if (chunks_.empty()) return base::Fail("конец", base::errc::kEof);
    std::string& chunk = chunks_.front();
    size_t n = std::min(chunk.size(), buffer.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    return n;
  }
  base::Status Write(const Context&, std::string_view data) override {
    // Conn holds no mutex while it writes, so the list has its own. The tests read it without the
    // lock, but only after every writer has been joined.
    std::lock_guard lock(mu_);
    writes.emplace_back(data);
    return base::Ok();
  }
  base::Status CloseWrite() override { return base::Ok(); }
  void Close() override {}
  std::string LocalName() const override { return "test"; }
  std::string RemoteName() const override { return "test"; }

  std::vector<std::string> writes;

 private:
  std::deque<std::string> chunks_;
  std::mutex mu_;
};

TEST(Conn, ReadsLinesAcrossChunksDroppingCarriageReturns) {
  ScriptedStream s({"{\"id\":1}\r", "\n{\"id\"", ":2}\n\n{\"id\":3}"});
  Conn conn(s, 4);  // a tiny buffer, so that lines arrive in pieces
  auto ctx = Context::Background();
  EXPECT_EQ(conn.ReadFrame(ctx).value(), "{\"id\":1}");
  EXPECT_EQ(conn.ReadFrame(ctx).value(), "{\"id\":2}");
  EXPECT_EQ(conn.ReadFrame(ctx).value(), "");
  EXPECT_EQ(conn.ReadFrame(ctx).value(), "{\"id\":3}");  // the last line has no line feed
  // The read before this one hit the end after collecting bytes, so it returned them and kept the
  // error, which comes out here.
  auto end = conn.ReadFrame(ctx);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(base::errc::kEof));
}

TEST(Conn, AcceptsExactlyMaxFrameAndRefusesOneByteMore) {
  std::string exact(kMaxFrame, 'a');
  for (const auto& ending : {std::string("\n"), std::string("\r\n")}) {
    // The default buffer fills 64 times for 4 MiB, and the 65th read brings the ending alone.
    ScriptedStream s({exact + ending, exact + "a\n"});
    Conn conn(s);
    auto ctx = Context::Background();
    auto first = conn.ReadFrame(ctx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), kMaxFrame);
    auto second = conn.ReadFrame(ctx);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(kMaxFrameKind));
    EXPECT_EQ(second.error().Message(), kMaxFrameText);
  }
}

TEST(Conn, WritesWholeFramesAndRefusesOversizedOnes) {
  ScriptedStream s({});
  Conn conn(s);
  auto ctx = Context::Background();
  std::string big(kMaxFrame + 1, 'x');
  auto refused = conn.WriteFrame(ctx, big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kMaxFrameKind));
  EXPECT_TRUE(s.writes.empty());

  std::vector<std::thread> writers;
  writers.reserve(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, since the loop changes it while threads start.
    writers.emplace_back([&, i] { ASSERT_TRUE(conn.WriteFrame(ctx, std::string(1000, static_cast<char>('a' + i)))); });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(s.writes.size(), 8u);
  for (const auto& w : s.writes) {
    ASSERT_EQ(w.size(), 1001u);
    EXPECT_EQ(w.back(), '\n');
    EXPECT_EQ(w.find_first_not_of(w[0]), 1000u);  // one writer's bytes only
  }
}

}  // namespace
}  // namespace ipc
