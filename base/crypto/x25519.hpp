// X25519 key agreement (RFC 7748).
#pragma once

#include <array>
#include <cstdint>

#include "base/crypto/bytes.hpp"
#include "base/error.hpp"

namespace crypto {

using X25519PublicKey = std::array<uint8_t, 32>;
using X25519PrivateKey = Secret<32>;

// A new private key from the cryptographic generator.
base::Result<X25519PrivateKey> X25519Generate();
base::Result<X25519PublicKey> X25519Public(const X25519PrivateKey& key);
// The shared secret of our private key and the peer's public key. A peer key of small order, which would give the
// all-zero secret, is refused.
base::Result<Secret<32>> X25519(const X25519PrivateKey& key, const X25519PublicKey& peer);

}  // namespace crypto
