// Ed25519 and X25519 through OpenSSL's raw-key EVP interfaces.
#include <openssl/evp.h>

#include <memory>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/init.hpp"
#include "base/crypto/x25519.hpp"

namespace crypto {
namespace {

// The three deleters let unique_ptr own OpenSSL objects, so each early return below releases what
// was already created.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Gives null when OpenSSL does not accept the bytes as a key of this type, for instance because of
// a wrong length. Callers test the pointer before use.
Pkey privateKey(int type, ByteView raw) {
  Init();
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
}

Pkey publicKey(int type, ByteView raw) {
  Init();
  return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
}

// Shared by both key types: loads the private key, from which OpenSSL computes the public one, and
// reads that back. what only names the algorithm in the error text.
base::Result<std::array<uint8_t, 32>> rawPublic(int type, const Secret<32>& key, const char* what) {
  Pkey pkey = privateKey(type, key.view());
  std::array<uint8_t, 32> out{};
  // On input n is the room in out, on return the number of bytes written, hence the comparison
  // with the full size afterwards.
  size_t n = out.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &n) != 1 || n != out.size()) {
    return base::Fail(std::string(what) + ": открытый ключ не вычислен");
  }
  return out;
}

}  // namespace

bool Ed25519Verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature) {
  Pkey pkey = publicKey(EVP_PKEY_ED25519, key);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; naming a digest here
  // makes the initialisation fail.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 needs the whole message in one call, so there is no Update step. The result is
  // compared with 1 because OpenSSL may also report errors with negative values, which would
  // convert to true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

base::Result<Ed25519Seed> Ed25519Generate() {
  // Any 32 bytes are a valid seed, since Ed25519 hashes the seed before use. That is why nothing
  // is clamped here, unlike in X25519Generate.
  Ed25519Seed seed;
  if (auto st = RandomBytes(seed.span()); !st) return base::Wrap("Ed25519", st.error());
  return seed;
}

base::Result<Ed25519PublicKey> Ed25519Public(const Ed25519Seed& seed) {
  return rawPublic(EVP_PKEY_ED25519, seed, "Ed25519");
}

// Ed25519 signing uses no randomness: the same seed and message give the same signature each time.
base::Result<Ed25519Signature> Ed25519Sign(const Ed25519Seed& seed, ByteView message) {
  Pkey pkey = privateKey(EVP_PKEY_ED25519, seed.view());
  MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  size_t n = sig.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != sig.size()) {
    return base::Fail("Ed25519: подпись не создана");
  }
  return sig;
}

base::Result<X25519PrivateKey> X25519Generate() {
  X25519PrivateKey key;
  if (auto st = RandomBytes(key.span()); !st) return base::Wrap("X25519", st.error());
  // Clamping as RFC 7748 does it on use, so the stored key is the one every implementation agrees on.
  key.data()[0] &= 248;
  // Clears the top bit and sets the one below it: a last byte of 0xFF becomes 0x7F, and 0x00
  // becomes 0x40. The mask on byte 0 clears the low three bits (0xFF becomes 0xF8), which makes
  // the scalar a multiple of 8.
  key.data()[31] = static_cast<uint8_t>((key.data()[31] & 127) | 64);
  return key;
}

base::Result<X25519PublicKey> X25519Public(const X25519PrivateKey& key) {
  return rawPublic(EVP_PKEY_X25519, key, "X25519");
}

// Returns the raw agreement result with no hash applied. The order inside is fixed by OpenSSL:
// derive_init, then the peer key, then derive.
base::Result<Secret<32>> X25519(const X25519PrivateKey& key, const X25519PublicKey& peer) {
  Pkey own = privateKey(EVP_PKEY_X25519, key.view());
  Pkey theirs = publicKey(EVP_PKEY_X25519, peer);
  if (!own || !theirs) return base::Fail("X25519: неверный ключ", base::errc::kInvalid);
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Secret<32> shared;
  size_t n = shared.size();
  // OpenSSL refuses a result of all zeros (a peer key of small order) in EVP_PKEY_derive.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != shared.size()) {
    return base::Fail("X25519: общий секрет не получен", base::errc::kInvalid);
  }
  return shared;
}

}  // namespace crypto
