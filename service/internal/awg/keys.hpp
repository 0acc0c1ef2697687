// The device's key pair for the games channel, and its store: the protected file awg.bin in the data directory.
//
// Only the public half ever leaves the service (the backend issues the channel's configuration for it). The private
// half lives in memory and in the protected file, and no text, log line or JSON form of a Key shows it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/crypto/x25519.hpp"
#include "base/error.hpp"

namespace awg {

using base::Result;

using AWGKey = std::array<uint8_t, 32>;

// An X25519 pair. It is never changed after creation, so holders may share it.
class Key {
 public:
  // What the key reads as wherever it is shown.
  static constexpr std::string_view kText = "ключ AmneziaWG устройства";

  const AWGKey& Public() const { return pub_; }
  // The private half as 64 lower-case hexadecimal digits, for the device's configuration text only.
  std::string privateHex() const;
  // Appends the same digits to a text whose room is reserved, leaving no other copy behind.
  void appendPrivateHex(std::string& out) const;
  const crypto::X25519PrivateKey& privateKey() const { return priv_; }

  std::string String() const { return std::string(kText); }

 private:
  friend Result<Key> keyFrom(crypto::ByteView bytes);
  Key(const crypto::X25519PrivateKey& priv, AWGKey pub) : priv_(priv), pub_(pub) {}

  crypto::X25519PrivateKey priv_;
  AWGKey pub_;
};

// A new pair from the system's cryptographic generator.
Result<Key> GenerateKey();
// The pair for the given 32 private-key bytes, clamped as X25519 requires.
Result<Key> keyFrom(crypto::ByteView bytes);

class KeyStore {
 public:
  using Transform = std::function<Result<std::string>(std::string_view)>;

  struct Options {
    std::string path;     // the key file; empty: no file
    Transform protect;    // absent: secure::Protect
    Transform unprotect;  // absent: secure::Unprotect
  };

  explicit KeyStore(Options options);

  // The device key, loaded or created (and saved) on first use. A missing or damaged file silently becomes a new
  // pair written over it.
  Result<std::shared_ptr<const awg::Key>> Key();
  // Whether a key exists in memory or on disk; the file is not examined, so a damaged one counts.
  bool Has();
  // Replaces the key; the old one stays in memory and on disk unless the new one was saved.
  Result<std::shared_ptr<const awg::Key>> Rotate();
  // Drops the key from memory, then deletes the file.
  base::Status Forget();

 private:
  Result<std::shared_ptr<const awg::Key>> replaceLocked();
  Result<awg::Key> load();
  base::Status save(const awg::Key& key);

  Options options_;
  std::mutex mu_;  // guards key_ and serialises every file operation
  std::shared_ptr<const awg::Key> key_;
};

}  // namespace awg

// A key formats as its fixed text, so a log line or a message can never carry the private half.
template <>
struct fmt::formatter<awg::Key> : fmt::formatter<std::string_view> {
  auto format(const awg::Key&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(awg::Key::kText, ctx);
  }
};
