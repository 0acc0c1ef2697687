// The in-memory streams.
#include "lab/fakes/memstream.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/context.hpp"

namespace fakes {
namespace {

// One direction of a pair.
struct Channel {
  // Guards the fields below; each change to them is followed by a notify on cv, which wakes a
  // waiting Read.
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  bool writeClosed = false;  // the writer half-closed: reads end after the data
  bool closed = false;       // either end closed: everything ends
};

// One end of a pair. Its in_ is the peer's out_ and the other way round, so what one end writes
// the other reads. The channels are shared, so they outlive whichever end goes first.
class End final : public base::Stream {
 public:
  End(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, std::string local, std::string remote)
      : in_(std::move(in)), out_(std::move(out)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~End() override { Close(); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    // Cancelling does not touch the channel, so the callback has to wake the wait. It takes mu so
    // that the wake cannot fall between the check of the condition and the sleep. It is registered
    // before this thread locks mu and, as locals die in reverse order, released after the unlock.
    auto wake = ctx.OnCancel([in = in_] {
      std::lock_guard lock(in->mu);
      in->cv.notify_all();
    });
    std::unique_lock lock(in_->mu);
    in_->cv.wait(lock, [&] { return !in_->data.empty() || in_->writeClosed || in_->closed || ctx.Ended(); });
    // Checked before the data: a Close from either end discards unread bytes, while CloseWrite
    // leaves them to be read first.
    if (in_->closed) return base::Fail("поток закрыт", base::errc::kClosed);
    if (!in_->data.empty()) {
      // Hands over what is there without waiting to fill the buffer: with 10 bytes queued and room
      // for 4, it returns 4 and keeps 6. Waiting data also wins over an ended context.
      size_t n = std::min(buffer.size(), in_->data.size());
      std::copy_n(in_->data.begin(), n, buffer.begin());
      in_->data.erase(0, n);
      return n;
    }
    if (ctx.Ended()) return base::Fail(ctx.Err().error());
    // Reached only with the channel empty and half-closed by the writer.
    return base::Fail("конец потока", base::errc::kEof);
  }

  base::Status Write(const base::Context& ctx, std::string_view data) override {
    if (ctx.Ended()) return base::Fail(ctx.Err().error());
    std::lock_guard lock(out_->mu);
    if (out_->closed || out_->writeClosed) return base::Fail("поток закрыт", base::errc::kClosed);
    // The queue has no limit, so a write never waits for the reader; a test can write everything
    // first and read afterwards on the same thread.
    out_->data.append(data);
    out_->cv.notify_all();
    return base::Ok();
  }

  base::Status CloseWrite() override {
    std::lock_guard lock(out_->mu);
    out_->writeClosed = true;
    out_->cv.notify_all();
    return base::Ok();
  }

  void Close() override {
    // Closes both directions, so the peer's reads and writes fail as well. The locks are taken one
    // after the other, never together, so both ends may close at once. A second call, as from the
    // destructor, changes nothing.
    for (auto* ch : {in_.get(), out_.get()}) {
      std::lock_guard lock(ch->mu);
      ch->closed = true;
      ch->cv.notify_all();
    }
  }

  std::string LocalName() const override { return local_; }
  std::string RemoteName() const override { return remote_; }

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
  std::string local_;
  std::string remote_;
};

}  // namespace

std::pair<base::StreamPtr, base::StreamPtr> StreamPair(const std::string& nameA, const std::string& nameB) {
  // ab carries what the first end writes, ba what the second writes.
  auto ab = std::make_shared<Channel>();
  auto ba = std::make_shared<Channel>();
  return {std::make_unique<End>(ba, ab, nameA, nameB), std::make_unique<End>(ab, ba, nameB, nameA)};
}

MemoryListener::MemoryListener() : pending_(1024) {}

base::StreamPtr MemoryListener::Dial() {
  auto [client, server] = StreamPair("client", "server");
  // When the queue refuses the server end, the caller gets null and the client end is closed as it
  // goes out of scope.
  if (!pending_.TryPush(std::move(server))) return nullptr;
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(client);
}

base::Result<base::StreamPtr> MemoryListener::Accept(const base::Context& ctx) {
  return base::Select(
      base::On(pending_,
               [](std::optional<base::StreamPtr> p) -> base::Result<base::StreamPtr> {
                 // An empty optional means the queue was closed. It gives the same error as
                 // closed_, so the caller sees kClosed whichever of the two is picked.
                 if (!p) return base::Fail("слушатель закрыт", base::errc::kClosed);
                 return std::move(*p);
               }),
      base::On(closed_,
               []() -> base::Result<base::StreamPtr> { return base::Fail("слушатель закрыт", base::errc::kClosed); }),
      base::On(ctx.Done(), [&]() -> base::Result<base::StreamPtr> { return base::Fail(ctx.Err().error()); }));
}

void MemoryListener::Close() {
  closed_.Fire();
  pending_.Close();
  // Streams dialled but not accepted are destroyed here, which closes them, so their clients get
  // an error instead of waiting for an answer.
  while (pending_.TryPop()) {
  }
}

}  // namespace fakes
