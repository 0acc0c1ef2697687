// Hashes and message authentication codes through OpenSSL's EVP interfaces.
#include "base/crypto/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>

#include "base/crypto/init.hpp"

namespace crypto {
namespace {

// N must equal the output length of md, because EVP_Digest writes the hash's full length without
// being told the size of out: 20 bytes for SHA-1, 16 for MD5. md is passed as a function and
// called here, after Init.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* (*md)(), ByteView data) {
  Init();
  std::array<uint8_t, N> out{};
  unsigned int n = 0;
  // EVP_Digest fails only when the allocator does; the digest is then all zero, which matches nothing.
  EVP_Digest(data.data(), data.size(), out.data(), &n, md(), nullptr);
  return out;
}

template <size_t N>
std::array<uint8_t, N> hmac(const char* digest_name, ByteView key, ByteView data) {
  Init();
  std::array<uint8_t, N> out{};
  size_t n = 0;
  // An empty view may carry a null pointer, and a null key means "no key given" to OpenSSL's MAC
  // functions. A non-null pointer with length zero makes it an HMAC under the empty key instead.
  static const uint8_t kNoKey = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, digest_name, nullptr, key.empty() ? &kNoKey : key.data(), key.size(), data.data(),
            data.size(), out.data(), out.size(), &n);
  return out;
}

}  // namespace

Sha1Digest Sha1(ByteView data) { return digest<20>(EVP_sha1, data); }
Sha256Digest Sha256(ByteView data) { return digest<32>(EVP_sha256, data); }
Md5Digest Md5(ByteView data) { return digest<16>(EVP_md5, data); }
Blake2sDigest Blake2s256(ByteView data) { return digest<32>(EVP_blake2s256, data); }

Sha256Digest HmacSha256(ByteView key, ByteView data) { return hmac<32>("SHA256", key, data); }
Blake2sDigest HmacBlake2s(ByteView key, ByteView data) { return hmac<32>("BLAKE2S-256", key, data); }

base::Status Blake2sMac(ByteView key, ByteView data, std::span<uint8_t> out) {
  if (key.empty() || key.size() > 32) return base::Fail("BLAKE2s: ключ 1–32 байта", base::errc::kInvalid);
  if (out.size() != 16 && out.size() != 32) return base::Fail("BLAKE2s: выход 16 или 32 байта", base::errc::kInvalid);
  Init();
  size_t size = out.size();
  // The parameter holds the address of size, so size must live until the MAC call returns. BLAKE2s
  // mixes the output length into its state, so a 16-byte result is not the first half of the
  // 32-byte one.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  size_t n = 0;
  if (!EVP_Q_mac(nullptr, "BLAKE2SMAC", nullptr, nullptr, params, key.data(), key.size(), data.data(), data.size(),
                 out.data(), out.size(), &n) ||
      n != out.size()) {
    return base::Fail("BLAKE2s: ошибка OpenSSL");
  }
  return base::Ok();
}

// Defined here so that the header needs no OpenSSL types. EVP_MD_CTX_free accepts null, so a State
// whose ctx was not set yet can be destroyed.
struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  Init();
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

// Defaulted here, not in the header, because unique_ptr needs the complete State to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(ByteView data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

Sha256Digest Sha256Stream::Finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &n);
  // A finalised context takes no more data until it is initialised again. A second Finish with no
  // Update between gives the SHA-256 of empty input.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return out;
}

base::Status RandomBytes(std::span<uint8_t> out) {
  Init();
  // RAND_bytes takes its count as an int, so large buffers are filled in parts: 3 GiB takes
  // 2147483647 bytes, then 1073741825. An empty span succeeds without asking the generator. After
  // a failure out may be partly filled, so its contents must not be used.
  while (!out.empty()) {
    int n = static_cast<int>(std::min<size_t>(out.size(), INT_MAX));
    if (RAND_bytes(out.data(), n) != 1) return base::Fail("случайные байты: генератор OpenSSL отказал");
    out = out.subspan(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace crypto
