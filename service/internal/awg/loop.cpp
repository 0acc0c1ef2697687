// The games event loop: one wait over the outer sockets, the timers of the stack and the devices, and posted work.
#include "service/internal/awg/loop.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "service/internal/logs/mask.hpp"

namespace awg {
namespace {

// Packets in flight between the devices and the stack at once: enough for a window of TCP segments in each
// direction of a few tunnels; beyond it a packet is dropped, as a full queue of a network card drops it.
constexpr size_t kSlots = 512;
// Datagrams read from one socket before the others get their turn.
constexpr int kReadBatch = 64;
// The largest datagram the outer socket takes: junk packets may be long.
constexpr size_t kDatagramMax = 65536;
// The bytes of a flow handled in one go: a game's datagram with its header, or a stretch of a stream.
constexpr size_t kFlowBlock = 65536;
// The pause after a failed wait, so that a broken poller cannot spin the thread.
constexpr auto kWaitRetry = std::chrono::milliseconds(10);
// A look of a spinning wait that takes longer than this was not one look: the thread was kept off its core.
constexpr auto kSpinStall = std::chrono::microseconds(50);

// Between the looks of a spinning wait. The loop's answer to a game wakes the game's thread, which Linux tends to
// place on the core of the thread that woke it: a loop that kept that core while it spun would hold the game's read
// back by as long as its window, so there the thread offers its core to any other that is ready on it (with nothing
// ready, the offer returns at once and the spin goes on). Windows raises the priority of a thread woken from its wait,
// and the game's thread then takes the core from a spinning thread of normal priority by itself; offering the rest of
// the time slice there would only risk a datagram waiting out another thread's whole quantum, so the processor is
// merely told that this thread spins, which saves power and leaves the core's other thread its share.
inline void betweenLooks() {
#if !defined(_WIN32)
  std::this_thread::yield();
#elif defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

base::Result<std::unique_ptr<Loop>> Loop::Start(base::Clock& clock) {
  auto poller = net::Poller::Create();
  if (!poller) return base::Wrap("awg: цикл", poller.error());
  std::unique_ptr<Loop> loop(new Loop(clock, std::move(*poller)));
  loop->thread_ = std::thread([self = loop.get()] { self->run(); });
  return loop;
}

Loop::Loop(base::Clock& clock, std::unique_ptr<net::Poller> poller)
    : clock_(clock),
      poller_(std::move(poller)),
      stack_(std::make_unique<stack::Stack>(clock)),
      slots_(kSlots),
      datagram_(kDatagramMax),
      flow_(kFlowBlock) {}

Loop::~Loop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  poller_->Wake();
  if (thread_.joinable()) thread_.join();
}

void Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  poller_->Wake();
}

void Loop::run() {
  for (;;) {
    runPosted();
    {
      std::lock_guard lock(mu_);
      if (stop_ && posted_.empty()) break;
    }
    runTimers();
    flush();

    compactSources();
    items_.clear();
    polled_.clear();
    polledSources_.clear();
    for (Wire* wire : wires_) {
      if (auto handle = wire->bind_.pollHandle()) {
        items_.push_back({*handle});
        polled_.push_back(wire);
      }
    }
    for (size_t i = 0; i < sources_.size(); ++i) {
      const Watched& w = sources_[i];
      if (!w.read && !w.write) continue;
      items_.push_back({w.handle, w.read, w.write});
      polledSources_.push_back(i);
    }
    wait();
    readReady();
    serveSources();
  }
}

// The one wait of a turn. After a turn that moved packets it first spins for the window: it looks again and again
// without sleeping (between looks, see betweenLooks), and sleeps only once the window has passed. The window learns
// from what ended the wait. Its clock is the real one, since spinning spends real processor time.
void Loop::wait() {
  ready_.resize(items_.size());
  const uint64_t moved = moved_.load(std::memory_order_relaxed);
  const bool moving = moved != movedAtWait_;
  movedAtWait_ = moved;
  auto timeout = untilNext();
  const auto spin = std::min(moving ? spin_.length() : base::Duration::zero(), timeout.value_or(spin_.length()));
  const auto start = std::chrono::steady_clock::now();
  base::Result<bool> waited = false;
  bool stalled = false;
  if (spin > base::Duration::zero()) {
    for (auto last = start;;) {
      waited = poller_->Wait(items_, ready_, base::Duration::zero());
      const auto now = std::chrono::steady_clock::now();
      // A look that took this long means the thread was kept off its core: others want it, and a spinning thread
      // would wait behind them where a woken one is placed on a free core.
      stalled = now - last > kSpinStall;
      if (!waited || *waited || stalled || now - start >= spin) break;
      last = now;
      betweenLooks();
    }
    if (timeout) *timeout -= std::chrono::steady_clock::now() - start;
  }
  if (waited && !*waited) waited = poller_->Wait(items_, ready_, timeout);
  if (moving && waited) spin_.Learn(std::chrono::steady_clock::now() - start, *waited, stalled);
  if (!waited) {
    // Logged once for a run of failures; the sockets are then served as if all were ready.
    if (!waitFailed_) base::LogWarn("awg: цикл: ожидание", {{"ошибка", waited.error()}});
    std::fill(ready_.begin(), ready_.end(), net::kReadable | net::kWritable);
    std::this_thread::sleep_for(kWaitRetry);
  }
  waitFailed_ = !waited;
}

void spinWindow::Learn(base::Duration waited, bool event, bool stalled) {
  if (stalled) {
    length_ = {};
  } else if (waited > kBound) {
    length_ /= 2;
    if (length_ < kFirst) length_ = {};
  } else if (event && waited > length_) {
    length_ = std::clamp(2 * length_, kFirst, kBound);
  }
}

void Loop::Watch(Source& source, net::PollHandle handle, bool read, bool write) {
  if (source.slot_ == SIZE_MAX) {
    source.slot_ = sources_.size();
    sources_.push_back({&source, handle, read, write});
    return;
  }
  sources_[source.slot_] = {&source, handle, read, write};
}

void Loop::Forget(Source& source) {
  if (source.slot_ == SIZE_MAX) return;
  sources_[source.slot_].source = nullptr;
  source.slot_ = SIZE_MAX;
  ++forgotten_;
}

// Drops the forgotten slots, between waits only: while a wait's results are served, slots keep their places.
void Loop::compactSources() {
  if (forgotten_ == 0) return;
  size_t kept = 0;
  for (auto& w : sources_) {
    if (!w.source) continue;
    w.source->slot_ = kept;
    sources_[kept++] = w;
  }
  sources_.resize(kept);
  forgotten_ = 0;
}

void Loop::serveSources() {
  const size_t first = polled_.size();
  for (size_t i = 0; i < polledSources_.size(); ++i) {
    const uint8_t got = ready_[first + i];
    if (got == 0) continue;
    // A source that an earlier one's work forgot (or replaced) is not served for this wait.
    const Watched w = sources_[polledSources_[i]];
    if (!w.source) continue;
    const bool readable = (got & net::kReadable) != 0 && w.read;
    // An error or a hang-up is told as readable; to a source that waits only to write, as writable, since its
    // writing then fails at once and a read would take bytes it has no room for.
    const bool writable = ((got & net::kWritable) != 0 && w.write) || ((got & net::kReadable) != 0 && !w.read);
    w.source->OnReady(readable, writable);
    flush();
  }
}

void Loop::runPosted() {
  {
    std::lock_guard lock(mu_);
    running_.swap(posted_);
  }
  for (auto& fn : running_) {
    fn();
    flush();
  }
  running_.clear();
}

void Loop::readReady() {
  for (size_t i = 0; i < polled_.size(); ++i) {
    if (!ready_[i]) continue;
    Wire* wire = polled_[i];
    for (int n = 0; n < kReadBatch; ++n) {
      // A wire destroyed by work that a packet caused is no longer in wires_.
      if (std::find(wires_.begin(), wires_.end(), wire) == wires_.end()) break;
      endpoint4 from;
      auto got = wire->bind_.Receive(datagram_, from);
      if (!got || !*got) break;
      wire->device_->Receive({datagram_.data(), **got}, from.ap);
      flush();
    }
  }
}

void Loop::runTimers() {
  // lwIP runs only its timers that are due; its deadline is relative to the moment asked, so it is not compared.
  stack_->Tick();
  auto now = clock_.Now();
  for (size_t i = 0; i < wires_.size(); ++i) {
    auto due = wires_[i]->device_->NextDeadline();
    if (due && *due <= now) wires_[i]->device_->Tick();
  }
}

std::optional<base::Duration> Loop::untilNext() const {
  auto next = stack_->NextDeadline();
  for (Wire* wire : wires_) {
    if (auto due = wire->device_->NextDeadline()) next = std::min(next, *due);
  }
  return next - clock_.Now();
}

void Loop::enqueue(Wire& wire, bool toStack, crypto::ByteView packet) {
  if (count_ == slots_.size()) {
    overflowed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Slot& slot = slots_[(head_ + count_) % slots_.size()];
  slot.wire = &wire;
  slot.toStack = toStack;
  slot.bytes.assign(packet.begin(), packet.end());
  ++count_;
}

// Hands every queued packet on, including those that handing on queues in turn.
void Loop::flush() {
  while (count_ > 0) {
    Slot& slot = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --count_;
    Wire* wire = slot.wire;
    if (wire == nullptr) continue;
    // The packet is moved out of its slot, which the next enqueue may reuse while it is handled; the buffers are
    // swapped back so that both keep their capacity.
    std::swap(scratch_, slot.bytes);
    moved_.fetch_add(1, std::memory_order_relaxed);
    if (slot.toStack) {
      wire->iface_->Input(scratch_);
    } else {
      wire->device_->SendPacket(scratch_);
    }
    std::swap(scratch_, slot.bytes);
  }
}

void Loop::attach(Wire& wire) { wires_.push_back(&wire); }

void Loop::detach(Wire& wire) {
  wires_.erase(std::remove(wires_.begin(), wires_.end(), &wire), wires_.end());
  for (auto& slot : slots_) {
    if (slot.wire == &wire) slot.wire = nullptr;
  }
}

// ---- The device's log lines

namespace {

constexpr auto kDeviceLogEvery = std::chrono::seconds(10);
constexpr size_t kDeviceLineMax = 300;

}  // namespace

std::string cleanLine(std::string_view line) {
  std::string out;
  for (size_t at = 0; at < line.size();) {
    size_t peer = line.find("peer(", at);
    size_t end = peer == std::string_view::npos ? peer : line.find(')', peer);
    if (end == std::string_view::npos) {
      out.append(line.substr(at));
      break;
    }
    out.append(line.substr(at, peer - at)).append("peer");
    at = end + 1;
  }
  out = logs::Mask(out);
  std::string_view cut = text::CutRunes(out, kDeviceLineMax);
  if (cut.size() == out.size()) return out;
  return std::string(cut) + "…";
}

void deviceLog::Line(std::string_view text) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  if (wrote_ && now - *wrote_ < kDeviceLogEvery) {
    ++skipped_;
    return;
  }
  wrote_ = now;
  if (skipped_ > 0) {
    base::LogWarn("awg: ядро", {{"ошибка", cleanLine(text)}, {"ещё без записи", skipped_}});
  } else {
    base::LogWarn("awg: ядро", {{"ошибка", cleanLine(text)}});
  }
  skipped_ = 0;
}

// ---- Wire

base::Result<std::unique_ptr<Wire>> Wire::Open(Loop& loop, Options options) {
  std::unique_ptr<Wire> wire(new Wire(loop, std::move(options)));
  auto port = wire->bind_.Open(0);
  if (!port) return base::Fail(fmt::format("awg: запуск: {}", logs::Mask(port.error().Message())));
  wire->port_ = *port;
  auto iface = loop.stack().AddInterface(wire->options_.address, wire->options_.mtu, *wire);
  if (!iface) return base::Fail(fmt::format("awg: стек TCP/IP: {}", logs::Mask(iface.error().Message())));
  wire->iface_ = std::move(*iface);
  loop.attach(*wire);
  return wire;
}

Wire::Wire(Loop& loop, Options options)
    : loop_(loop),
      options_(std::move(options)),
      bind_(options_.listen),
      device_(std::make_unique<device::Device>(loop.clock(), loop.entropy(), *this,
                                               device::Device::Options{static_cast<size_t>(options_.mtu)})),
      log_(loop.clock()) {}

Wire::~Wire() {
  // The interface goes first: closing its sockets may queue packets (resets), which detaching then forgets.
  iface_.reset();
  loop_.detach(*this);
  device_.reset();
  (void)bind_.Close();
}

base::Status Wire::Rebind() {
  (void)bind_.Close();
  auto port = bind_.Open(port_);
  if (!port) return base::Fail(port.error());
  port_ = *port;
  return base::Ok();
}

void Wire::SendPacket(crypto::ByteView packet) { loop_.enqueue(*this, false, packet); }

void Wire::DeliverPacket(crypto::ByteView packet) { loop_.enqueue(*this, true, packet); }

bool Wire::SendDatagram(const net::Endpoint& to, crypto::ByteView datagram) {
  endpoint4 dst{to};
  const crypto::ByteView one[] = {datagram};
  auto sent = bind_.Send(one, &dst);
  if (!sent) log_.Line("датаграмма не отправлена: " + sent.error().Message());
  return static_cast<bool>(sent);
}

void Wire::OnEvent(device::Event event) {
  if (options_.onEvent) options_.onEvent(event);
}

}  // namespace awg
