// The device's text configuration protocol: "key=value" lines to set, and the state read back the same way.
#include <charconv>
#include <cstring>

#include "base/text/encoding.hpp"
#include "service/internal/awg/device/device.hpp"

namespace awg::device {
namespace {

base::Error refused(const std::string& what) {
  return base::Error("настройка устройства: " + what, base::errc::kInvalid);
}

// The whole string must be one number that fits T: "12x", an empty value, or 70000 for a uint16_t
// give nullopt. Twenty characters are enough for the largest 64-bit value.
template <typename T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  if (s.empty() || s.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes exactly 64 hex digits. The decoded bytes are wiped once copied, so the key does not linger
// in freed heap memory.
std::optional<Secret<32>> parseKey(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  auto bytes = text::ParseHex(s);
  if (!bytes) return std::nullopt;
  Secret<32> key(*bytes);
  crypto::Wipe(bytes->data(), bytes->size());
  return key;
}

// Reads every byte without an early exit, so the running time does not tell where a secret's first
// nonzero byte is.
bool isZero(ByteView b) {
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

// "5" or "5-1000".
std::optional<TypeRange> parseRange(std::string_view s) {
  auto dash = s.find('-');
  auto lo = parseNumber<uint32_t>(s.substr(0, dash));
  // A single number is a range of one value: "5" gives 5 to 5. "5-" fails on its empty upper end,
  // and "9-5" because its ends are reversed.
  auto hi = dash == std::string_view::npos ? lo : parseNumber<uint32_t>(s.substr(dash + 1));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return TypeRange{*lo, *hi};
}

std::string rangeText(const TypeRange& r) {
  return r.min == r.max ? std::to_string(r.min) : std::to_string(r.min) + "-" + std::to_string(r.max);
}

// "a.b.c.d/n", host bits allowed and cleared.
std::optional<net::Prefix> parsePrefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = net::IpAddress::Parse(s.substr(0, slash));
  auto bits = parseNumber<int>(s.substr(slash + 1));
  // The number is parsed as a signed int, so "-1" gets this far and needs the lower bound.
  if (!ip || !bits || *bits < 0 || *bits > (ip->IsV4() ? 32 : 128)) return std::nullopt;
  return net::Prefix(*ip, *bits);
}

bool parseTrue(std::string_view v) { return v == "true"; }

base::Status setDeviceKey(Config& c, std::string_view key, std::string_view value) {
  Obfuscation& o = c.obfuscation;
  if (key == "private_key") {
    auto k = parseKey(value);
    if (!k) return base::Fail(refused("private_key"));
    // An all-zero key is how the text removes the private key.
    if (isZero(k->view())) {
      c.privateKey.reset();
    } else {
      c.privateKey = *k;
    }
    return base::Ok();
  }
  if (key == "listen_port") {
    // The outer socket is the bind's, which chooses its own port.
    if (!parseNumber<uint16_t>(value)) return base::Fail(refused("listen_port"));
    return base::Ok();
  }
  if (key == "fwmark") {
    if (value != "0") return base::Fail(base::Error("настройка устройства: fwmark", base::errc::kUnsupported));
    return base::Ok();
  }
  if (key == "jc" || key == "jmin" || key == "jmax") {
    auto v = parseNumber<uint32_t>(value);
    if (!v) return base::Fail(refused(std::string(key)));
    (key == "jc" ? o.junkCount : key == "jmin" ? o.junkMin : o.junkMax) = *v;
    return base::Ok();
  }
  if (key.size() == 2 && (key[0] == 's' || key[0] == 'h') && key[1] >= '1' && key[1] <= '4') {
    // The digit gives the Kind index: "s1" and "h1" belong to the initiation, "h3" to index 2, the
    // cookie reply.
    const int i = key[1] - '1';
    if (key[0] == 's') {
      auto v = parseNumber<uint32_t>(value);
      if (!v || *v > 65535) return base::Fail(refused(std::string(key)));
      o.prefix[i] = *v;
    } else {
      auto r = parseRange(value);
      if (!r) return base::Fail(refused(std::string(key)));
      o.types[i] = *r;
    }
    return base::Ok();
  }
  if (key == "header_protection_key") {
    auto k = parseKey(value);
    if (!k) return base::Fail(refused("header_protection_key"));
    if (isZero(k->view())) {
      o.headerKey.reset();
    } else {
      o.headerKey = *k;
    }
    return base::Ok();
  }
  return base::Fail(refused("неизвестный ключ " + std::string(key)));
}

base::Status setPeerKey(PeerConfig& p, std::string_view key, std::string_view value) {
  if (key == "preshared_key") {
    auto k = parseKey(value);
    if (!k) return base::Fail(refused("preshared_key"));
    // Unlike private_key, a zero value is stored as it is; Get leaves it out when printing.
    p.preshared = *k;
  } else if (key == "endpoint") {
    auto e = net::Endpoint::Parse(value);
    if (!e || e->port == 0) return base::Fail(refused("endpoint"));
    p.endpoint = *e;
  } else if (key == "persistent_keepalive_interval") {
    auto v = parseNumber<uint16_t>(value);
    if (!v) return base::Fail(refused("persistent_keepalive_interval"));
    p.keepalive = *v;
  } else if (key == "replace_allowed_ips") {
    // Clears what the list holds at this point, so it has to precede the section's allowed_ip
    // lines, which append.
    if (parseTrue(value)) p.allowed.clear();
  } else if (key == "allowed_ip") {
    auto prefix = parsePrefix(value);
    if (!prefix) return base::Fail(refused("allowed_ip"));
    p.allowed.push_back(*prefix);
  } else if (key == "protocol_version") {
    if (value != "1")
      return base::Fail(base::Error("настройка устройства: protocol_version", base::errc::kUnsupported));
  } else {
    return base::Fail(refused("неизвестный ключ " + std::string(key)));
  }
  return base::Ok();
}

// Settings that only make sense together.
base::Status checkObfuscation(const Obfuscation& o) {
  for (int i = 0; i < kKinds; ++i) {
    // mask does nothing when the prefix is shorter than its twelve-byte nonce, so a header key
    // with a short prefix would leave that kind unmasked.
    if (o.headerKey && o.prefix[i] < kMinPrefixWithHeaderKey) {
      return base::Fail(refused("s" + std::to_string(i + 1) + " короче 12 при защите заголовков"));
    }
    if (o.types[i].min == 0) return base::Fail(refused("h" + std::to_string(i + 1) + " не задан"));
    for (int j = 0; j < i; ++j) {
      // Closed ranges are disjoint only if one ends below the start of the other: 1-10 and 10-20
      // share 10 and are refused. An overlap would let one type value stand for two message kinds.
      if (!(o.types[i].max < o.types[j].min || o.types[j].max < o.types[i].min)) {
        return base::Fail(refused("h" + std::to_string(i + 1) + " пересекается с h" + std::to_string(j + 1)));
      }
    }
  }
  if (o.junkMin > o.junkMax) return base::Fail(refused("jmin больше jmax"));
  return base::Ok();
}

// Two absent keys count as equal. Presence is compared first, since the views exist only when both
// are set.
bool sameSecret(const std::optional<crypto::X25519PrivateKey>& a, const std::optional<crypto::X25519PrivateKey>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || crypto::ConstantTimeEqual(a->view(), b->view());
}

}  // namespace

base::Status Device::Set(std::string_view text) {
  Config next = config_;
  // Points into next.peer, so it must be nulled wherever that peer is reset. While it is null and
  // nothing is skipped, lines are device settings.
  PeerConfig* peer = nullptr;
  bool newPeer = false;   // the peer of the current section did not exist before it
  bool skipping = false;  // an update_only section for a peer we do not have
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail(refused("строка без «=»"));
    auto key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = parseKey(value);
      if (!k) return base::Fail(refused("public_key"));
      PublicKey pub;
      std::memcpy(pub.data(), k->data(), 32);
      skipping = false;
      // Naming the known peer again edits it in place, and settings not mentioned keep their
      // values. Moving to another server requires dropping the old peer first, with replace_peers
      // or remove.
      if (next.peer && crypto::ConstantTimeEqual(next.peer->publicKey, pub)) {
        newPeer = false;
      } else if (next.peer) {
        return base::Fail(base::Error("настройка устройства: второй сервер", base::errc::kUnsupported));
      } else {
        next.peer.emplace();
        next.peer->publicKey = pub;
        newPeer = true;
      }
      peer = &*next.peer;
      continue;
    }
    if (skipping) continue;
    if (!peer) {
      if (key == "replace_peers") {
        if (parseTrue(value)) next.peer.reset();
        continue;
      }
      if (auto s = setDeviceKey(next, key, value); !s) return s;
      continue;
    }
    if (key == "update_only") {
      // Undoes the peer that this section's public_key line has just created. A peer that existed
      // before is kept and updated.
      if (parseTrue(value) && newPeer) {
        next.peer.reset();
        peer = nullptr;
        skipping = true;
      }
      continue;
    }
    if (key == "remove") {
      if (parseTrue(value)) {
        next.peer.reset();
        peer = nullptr;
        // The rest of the removed peer's section is ignored until the next public_key line;
        // otherwise its keys would be taken for device settings.
        skipping = true;
      }
      continue;
    }
    if (auto s = setPeerKey(*peer, key, value); !s) return s;
  }
  // Checked once on the final state, so a text may pass through invalid combinations, such as a
  // header key set before its prefixes.
  if (auto s = checkObfuscation(next.obfuscation); !s) return s;
  return apply(std::move(next));
}

base::Status Device::apply(Config next) {
  // The order matters: once the has_value comparison has found both sides alike, a peer in next
  // means config_.peer can be dereferenced too.
  const bool keysChanged =
      !sameSecret(config_.privateKey, next.privateKey) || config_.peer.has_value() != next.peer.has_value() ||
      (next.peer && (!crypto::ConstantTimeEqual(config_.peer->publicKey, next.peer->publicKey) ||
                     !crypto::ConstantTimeEqual(config_.peer->preshared.view(), next.peer->preshared.view())));
  // The new keys are built in a local before any member changes, so a server key that
  // MakeStaticKeys refuses leaves the running configuration intact.
  std::optional<StaticKeys> keys = keys_;
  if (keysChanged) {
    keys.reset();
    if (next.privateKey && next.peer) {
      auto k = MakeStaticKeys(*next.privateKey, next.peer->publicKey, next.peer->preshared.view());
      if (!k) return base::Fail(refused("ключ сервера не годится"));
      keys = std::move(*k);
    }
  }
  // Read before config_ is overwritten. After a key change the old interval counts as 0, so an
  // unchanged 25 still triggers the first keep-alive for the new peer.
  const uint32_t oldKeepalive = config_.peer && !keysChanged ? config_.peer->keepalive : 0;
  config_ = std::move(next);
  // A change of endpoint, junk or allowed addresses alone skips this and keeps the current peer
  // state and keys.
  if (keysChanged) {
    resetPeerState();
    keys_ = std::move(keys);
  }
  // Turning the keep-alive on sends one at once, and with it a handshake when there is no session.
  if (up_ && config_.peer && oldKeepalive == 0 && config_.peer->keepalive > 0) SendKeepalive();
  return base::Ok();
}

int Device::ErrorCode(const base::Error& error) {
  // The numbers the text protocol has always used: invalid argument, and operation not supported.
  if (error.Is(base::errc::kUnsupported)) return 95;
  // Every other error is reported as an invalid argument, including those raised with no matching
  // code.
  return 22;
}

// Returns the whole state or an error, never a shortened text. The output holds the private key in
// hex, so the caller must treat it as a secret.
base::Result<std::string> Device::Get(size_t limit) const {
  std::string out;
  // Reserving the full limit keeps the string from reallocating, which would leave copies of the
  // keys in freed memory beyond the reach of the wipe below.
  out.reserve(limit);
  bool fits = true;
  // Each line goes in whole or, past the limit, not at all.
  auto room = [&](size_t n) { return fits = fits && out.size() + n <= limit; };
  auto line = [&](std::string_view key, const std::string& value) {
    if (room(key.size() + value.size() + 2)) out.append(key).append("=").append(value).append("\n");
  };
  // Writes the hex straight into the output, so no temporary string holds the secret. A 32-byte
  // private_key line needs 11 + 64 + 2 = 77 characters.
  auto keyLine = [&](std::string_view key, ByteView value) {
    if (!room(key.size() + 2 * value.size() + 2)) return;
    out.append(key).append("=");
    text::AppendHex(out, value);
    out.append("\n");
  };
  const Obfuscation& o = config_.obfuscation;
  if (config_.privateKey) keyLine("private_key", config_.privateKey->view());
  line("jc", std::to_string(o.junkCount));
  line("jmin", std::to_string(o.junkMin));
  line("jmax", std::to_string(o.junkMax));
  for (int i = 0; i < kKinds; ++i) line("s" + std::to_string(i + 1), std::to_string(o.prefix[i]));
  for (int i = 0; i < kKinds; ++i) line("h" + std::to_string(i + 1), rangeText(o.types[i]));
  if (o.headerKey) keyLine("header_protection_key", o.headerKey->view());
  if (config_.peer) {
    const PeerConfig& p = *config_.peer;
    keyLine("public_key", p.publicKey);
    if (!isZero(p.preshared.view())) keyLine("preshared_key", p.preshared.view());
    if (p.endpoint) line("endpoint", p.endpoint->ToString());
    int64_t sec = 0, nsec = 0;
    if (stats_.lastHandshake) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(stats_.lastHandshake->time_since_epoch()).count();
      // Splits one count into two lines: 1500000000 ns gives 1 and 500000000. Without a handshake
      // both stay 0.
      sec = ns / 1000000000, nsec = ns % 1000000000;
    }
    line("last_handshake_time_sec", std::to_string(sec));
    line("last_handshake_time_nsec", std::to_string(nsec));
    line("tx_bytes", std::to_string(stats_.txBytes));
    line("rx_bytes", std::to_string(stats_.rxBytes));
    line("persistent_keepalive_interval", std::to_string(p.keepalive));
    for (const auto& prefix : p.allowed) line("allowed_ip", prefix.ToString());
  }
  if (!fits) {
    // The partial text may already contain keys, so it is wiped before the string is released.
    crypto::Wipe(out.data(), out.size());
    return base::Fail("настройка устройства: состояние длиннее буфера", base::errc::kTooLarge);
  }
  return out;
}

}  // namespace awg::device
