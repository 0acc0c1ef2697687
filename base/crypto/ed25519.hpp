// Ed25519 signatures: verification of signed manifests, and signing for tests and the lab's tools.
#pragma once

#include <array>
#include <cstdint>

#include "base/crypto/bytes.hpp"
#include "base/error.hpp"

namespace crypto {

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;
// The 32-byte seed from which the signing key is derived (RFC 8032's "private key").
using Ed25519Seed = Secret<32>;

// True only for a valid signature of exactly this message under this key.
bool Ed25519Verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature);

base::Result<Ed25519Seed> Ed25519Generate();
base::Result<Ed25519PublicKey> Ed25519Public(const Ed25519Seed& seed);
base::Result<Ed25519Signature> Ed25519Sign(const Ed25519Seed& seed, ByteView message);

}  // namespace crypto
