// Hashes and message authentication codes: SHA-1, SHA-256, MD5, BLAKE2s, HMAC, and cryptographic random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/crypto/bytes.hpp"
#include "base/error.hpp"

namespace crypto {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;
using Blake2sDigest = std::array<uint8_t, 32>;

Sha1Digest Sha1(ByteView data);
Sha256Digest Sha256(ByteView data);
// Only where a peer's format asks for it; MD5 protects nothing.
Md5Digest Md5(ByteView data);
Blake2sDigest Blake2s256(ByteView data);

Sha256Digest HmacSha256(ByteView key, ByteView data);
// HMAC with BLAKE2s-256 as its hash (64-byte blocks).
Blake2sDigest HmacBlake2s(ByteView key, ByteView data);
// BLAKE2s in its own keyed mode (not HMAC), with a key of 1 to 32 bytes and an output of 16 or 32 bytes.
base::Status Blake2sMac(ByteView key, ByteView data, std::span<uint8_t> out);

// SHA-256 over data that comes in pieces (a download).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(ByteView data);
  // The digest of everything so far; the stream starts anew afterwards.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fills out from the operating system's cryptographic generator (through OpenSSL's).
base::Status RandomBytes(std::span<uint8_t> out);

}  // namespace crypto
