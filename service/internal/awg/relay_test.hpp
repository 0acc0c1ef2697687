// The lab's games server for the tests, which speaks plain WireGuard, and a relay in front of it that adds and removes
// the games channel's obfuscation, and can drop and reorder, so that our tunnels meet it as a backend's server.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/text/encoding.hpp"
#include "core/clientapi/awg.hpp"
#include "net/socket.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"
#include "service/internal/awg/device/noise.hpp"
#include "service/internal/awg/device/obfuscation.hpp"
#include "service/internal/awg/keys.hpp"

namespace awg {

// The lab's games server (lab/games/serve: wireguard-go on the kernel's TCP/IP, its echo at 10.66.0.1:7) for one
// client key, at a UDP port on every address of the namespace, until it is destroyed.
class GamesServe {
 public:
  static base::Result<std::unique_ptr<GamesServe>> Start(const Key& server, const AWGKey& client, uint16_t port) {
    // The script beside the sources, found from the test program in build/<preset>/bin.
    auto self = files::ModulePath();
    if (!self) return base::Fail(self.error());
    std::string script =
        (std::filesystem::path(*self).parent_path() / "../../../lab/games/serve").lexically_normal().string();
    auto started = proc::Process::Start({.program = script,
                                         .args = {server.privateHex(), text::Hex(client), std::to_string(port)},
                                         .in = proc::Stdio::kPipe,
                                         .out = proc::Stdio::kPipe});
    if (!started) return base::Fail(started.error());
    std::unique_ptr<GamesServe> s(new GamesServe(std::move(*started)));
    std::string said;
    char buf[256];
    auto ready = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    while (said.find("ready") == std::string::npos) {
      auto n = s->p_.Stdout()->Read(ready, buf);
      if (!n || *n == 0) return base::Fail("the games server did not start: " + said);
      said.append(buf, *n);
    }
    return s;
  }
  static bool Available() { return std::filesystem::exists("/usr/bin/wireguard-go"); }

  ~GamesServe() {
    p_.Stdin()->Close();  // the server ends and takes its control socket with it
    static_cast<void>(p_.Wait(base::Context::Background().WithTimeout(std::chrono::seconds(10))));
  }
  GamesServe(const GamesServe&) = delete;
  GamesServe& operator=(const GamesServe&) = delete;

 private:
  explicit GamesServe(proc::Process p) : p_(std::move(p)) {}
  proc::Process p_;
};

// Between a games tunnel and wireguard-go: takes the client's disguised messages, makes them plain (type, prefix, mask,
// and mac1 written again over the plain type, which the relay can since mac1 is keyed by a public key), and disguises
// the server's answers the same way. Datagrams it cannot read (junk, or a wrong header key) go no further.
class ObfuscatingRelay {
 public:
  // Takes the client's datagrams at `front` and passes them to wireguard-go at `back`. The mac1 keys follow from the
  // two public keys alone, so the relay needs no private key.
  ObfuscatingRelay(device::Obfuscation o, const AWGKey& clientPublic, const AWGKey& serverPublic, double loss,
                   const net::Endpoint& front, const net::Endpoint& back)
      : o_(std::move(o)), loss_(loss) {
    auto any = GenerateKey();
    serverMac1_ = device::MakeStaticKeys(any->privateKey(), serverPublic, {})->peerMac1Key;
    clientMac1_ = device::MakeStaticKeys(any->privateKey(), clientPublic, {})->peerMac1Key;
    front_ = std::move(*net::ListenUdp(front));
    back_ = std::move(*net::ConnectUdp(back));
    // The relay's own sockets must not add loss of their own to the share it drops.
    (void)front_->SetBuffers(4 << 20);
    (void)back_->SetBuffers(4 << 20);
    up_ = std::thread([this] { up(); });
    down_ = std::thread([this] { down(); });
  }
  ~ObfuscatingRelay() {
    front_->Close();
    back_->Close();
    up_.join();
    down_.join();
  }
  uint16_t port() const { return front_->LocalEndpoint().port; }
  int unreadable() const { return unreadable_; }

 private:
  using Bytes = std::vector<uint8_t>;
  static constexpr base::Duration kHold = std::chrono::milliseconds(2);

  // Drops a share of the datagrams and lets every tenth one overtake the next. A held datagram that no other follows
  // within kHold goes on alone: the end of a burst is delayed, never lost.
  template <typename Send>
  void forward(Bytes d, std::optional<Bytes>& held, std::mt19937& rng, Send send) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) < loss_) return;
    if (!held && rng() % 10 == 0) {
      held = std::move(d);
      return;
    }
    send(d);
    if (held) send(*held), held.reset();
  }

  void up() {
    std::mt19937 rng(7);
    std::optional<Bytes> held;
    Bytes buf(65536), msg;
    auto ctx = base::Context::Background();
    for (;;) {
      auto got =
          front_->ReceiveFrom(held ? ctx.WithTimeout(kHold) : ctx, {reinterpret_cast<char*>(buf.data()), buf.size()});
      if (!got) {
        if (got.error().Is(base::errc::kClosed)) return;
        if (held) (void)back_->Send(ctx, {reinterpret_cast<const char*>(held->data()), held->size()}), held.reset();
        continue;
      }
      {
        std::lock_guard lock(mu_);
        client_ = got->from;
      }
      crypto::ByteView d(buf.data(), got->size);
      std::optional<device::Kind> kind;
      for (auto k :
           {device::Kind::kInitiation, device::Kind::kResponse, device::Kind::kCookieReply, device::Kind::kTransport}) {
        if (device::Matches(o_, k, d, true)) {
          kind = k;
          break;
        }
      }
      if (!kind) {
        ++unreadable_;
        continue;
      }
      device::Unwrap(o_, *kind, d, msg);
      plain(msg, *kind);
      if (*kind == device::Kind::kInitiation) device::WriteMacs(msg, device::kInitiationMac1, serverMac1_, nullptr);
      if (*kind == device::Kind::kResponse) device::WriteMacs(msg, device::kResponseMac1, serverMac1_, nullptr);
      forward(msg, held, rng, [&](const Bytes& m) {
        (void)back_->Send(ctx, {reinterpret_cast<const char*>(m.data()), m.size()});
      });
    }
  }

  void down() {
    std::mt19937 rng(11);
    std::optional<Bytes> held;
    device::SystemEntropy entropy;
    Bytes buf(65536), out;
    auto ctx = base::Context::Background();
    for (;;) {
      auto got = back_->Receive(held ? ctx.WithTimeout(kHold) : ctx, {reinterpret_cast<char*>(buf.data()), buf.size()});
      if (!got) {
        if (got.error().Is(base::errc::kClosed)) return;
        std::optional<net::Endpoint> to = client();
        if (held && to) (void)front_->SendTo(ctx, *to, {reinterpret_cast<const char*>(held->data()), held->size()});
        held.reset();
        continue;
      }
      if (*got < 4 || buf[0] < 1 || buf[0] > 4) continue;
      auto kind = static_cast<device::Kind>(buf[0] - 1);
      Bytes msg(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      uint32_t type = device::DrawType(o_, kind, entropy);
      for (int i = 0; i < 4; ++i) msg[i] = static_cast<uint8_t>(type >> (8 * i));
      if (kind == device::Kind::kInitiation) device::WriteMacs(msg, device::kInitiationMac1, clientMac1_, nullptr);
      if (kind == device::Kind::kResponse) device::WriteMacs(msg, device::kResponseMac1, clientMac1_, nullptr);
      device::Wrap(o_, kind, msg, entropy, out);
      std::optional<net::Endpoint> to = client();
      if (!to) continue;
      forward(out, held, rng, [&](const Bytes& m) {
        (void)front_->SendTo(ctx, *to, {reinterpret_cast<const char*>(m.data()), m.size()});
      });
    }
  }

  std::optional<net::Endpoint> client() {
    std::lock_guard lock(mu_);
    return client_;
  }

  static void plain(Bytes& msg, device::Kind kind) {
    msg[0] = static_cast<uint8_t>(static_cast<int>(kind) + 1);
    msg[1] = msg[2] = msg[3] = 0;
  }

  device::Obfuscation o_;
  double loss_;
  device::PublicKey serverMac1_{}, clientMac1_{};
  std::unique_ptr<net::UdpSocket> front_, back_;
  std::mutex mu_;
  std::optional<net::Endpoint> client_;
  std::atomic<int> unreadable_{0};
  std::thread up_, down_;
};

// The obfuscation of an entry with header protection, as the relay undoes it.
inline device::Obfuscation ObfuscationOf(const clientapi::AWGServer& e) {
  device::Obfuscation o;
  o.prefix = {static_cast<uint32_t>(e.S1), static_cast<uint32_t>(e.S2), static_cast<uint32_t>(e.S3),
              static_cast<uint32_t>(e.S4)};
  o.types = {device::TypeRange{e.H1.Min, e.H1.Max}, device::TypeRange{e.H2.Min, e.H2.Max},
             device::TypeRange{e.H3.Min, e.H3.Max}, device::TypeRange{e.H4.Min, e.H4.Max}};
  o.headerKey = crypto::Secret<32>(e.HeaderProtectionKey.bytes);
  return o;
}

}  // namespace awg
