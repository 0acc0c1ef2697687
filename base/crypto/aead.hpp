// Authenticated encryption: ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 with its 24-byte nonce.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/crypto/bytes.hpp"
#include "base/error.hpp"

namespace crypto {

// Failed authentication: the ciphertext, its tag, the data bound to it or the key is wrong.
inline constexpr base::ErrorKind kAuthFailed{"authentication failed"};

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadTagSize = 16;

// ChaCha20-Poly1305 under one key. The object keeps its cipher context between calls, so sealing a packet
// allocates nothing; it is therefore not safe to use from two threads at once.
class ChaCha20Poly1305 {
 public:
  static constexpr size_t kNonceSize = 12;

  static base::Result<ChaCha20Poly1305> Create(ByteView key);
  ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;
  ~ChaCha20Poly1305();

  // Writes the ciphertext and its 16-byte tag to out, which must hold exactly plaintext.size() + 16 bytes and may
  // begin where plaintext begins (in place).
  base::Status Seal(ByteView nonce, ByteView plaintext, ByteView aad, std::span<uint8_t> out);
  // Checks the tag at the end of sealed and writes the plaintext (sealed.size() - 16 bytes) to out, which may begin
  // where sealed begins. On failure (kAuthFailed) out holds nothing usable.
  base::Status Open(ByteView nonce, ByteView sealed, ByteView aad, std::span<uint8_t> out);

  base::Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView aad = {});
  base::Result<Bytes> Open(ByteView nonce, ByteView sealed, ByteView aad = {});

 private:
  struct State;
  explicit ChaCha20Poly1305(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// XORs data in place with the plain ChaCha20 keystream (RFC 8439) of a 32-byte key and a 12-byte nonce, from
// block 0. No authentication: for masking headers, never for confidentiality on its own.
base::Status ChaCha20Xor(ByteView key, ByteView nonce, std::span<uint8_t> data);

// HChaCha20: the subkey of a key and the first 16 bytes of an extended nonce.
Secret<32> HChaCha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce);

// XChaCha20-Poly1305: ChaCha20-Poly1305 under the HChaCha20 subkey of the nonce's first 16 bytes, with the nonce's
// last 8 bytes after four zero bytes as its nonce. A 24-byte nonce may be chosen at random.
class XChaCha20Poly1305 {
 public:
  static constexpr size_t kNonceSize = 24;

  static base::Result<XChaCha20Poly1305> Create(ByteView key);

  base::Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView aad = {}) const;
  base::Result<Bytes> Open(ByteView nonce, ByteView sealed, ByteView aad = {}) const;

 private:
  explicit XChaCha20Poly1305(ByteView key) : key_(key) {}
  base::Result<ChaCha20Poly1305> inner(ByteView nonce, std::array<uint8_t, 12>& short_nonce) const;
  Secret<32> key_;
};

}  // namespace crypto
