// ChaCha20-Poly1305 through OpenSSL, and the HChaCha20 step that OpenSSL lacks for XChaCha20-Poly1305.
#include "base/crypto/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "base/crypto/init.hpp"

namespace crypto {
namespace {

// The default kind marks bad arguments; callers pass kOther when OpenSSL fails and kAuthFailed
// when the input cannot be authentic.
base::Error aeadError(const char* what, const base::ErrorKind& kind = base::errc::kInvalid) {
  return base::Error(std::string("ChaCha20-Poly1305: ") + what, kind);
}

// Little-endian whatever the host's byte order, with no alignment needed: the bytes 01 02 03 04
// give 0x04030201. Each byte is widened before its shift, since a byte of 0x80 or more shifted
// left by 24 would not fit an int.
uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// a to d are indices into the 16-word state. Each step uses the word the step before it has just
// changed, so neither the lines nor the two halves of a line may be reordered.
void quarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

// One context for each direction, keyed once at its first use: a packet then sets only its nonce, which spares
// the cipher's look-up and key schedule for every packet.
struct ChaCha20Poly1305::State {
  // Kept because a direction's context is made only when that direction is first used, which may
  // be long after Create.
  Secret<32> key;
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ~State() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }

  // The direction's context with the key set; null when OpenSSL refuses.
  EVP_CIPHER_CTX* keyed(bool encrypt) {
    // A reference to the slot itself, so the assignment at the end fills seal or open. The two
    // directions need separate contexts because each is initialised for encrypting or for
    // decrypting.
    EVP_CIPHER_CTX*& ctx = encrypt ? seal : open;
    if (ctx) return ctx;
    EVP_CIPHER_CTX* made = EVP_CIPHER_CTX_new();
    if (!made || EVP_CipherInit_ex(made, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
      // Frees a context that was made but not keyed; the call accepts null too. The slot stays
      // null, so the next packet tries again.
      EVP_CIPHER_CTX_free(made);
      return nullptr;
    }
    ctx = made;
    return ctx;
  }
};

ChaCha20Poly1305::ChaCha20Poly1305(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from cipher has a null state_ and must be assigned a new one before Seal or Open is
// called on it.
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

base::Result<ChaCha20Poly1305> ChaCha20Poly1305::Create(ByteView key) {
  // Checked here because Secret<32> would take any length: it pads a 31-byte key with a zero and
  // cuts a 33-byte one.
  if (key.size() != kAeadKeySize) return base::Fail(aeadError("ключ не 32 байта"));
  Init();
  auto state = std::make_unique<State>();
  state->key = Secret<32>(key);
  return ChaCha20Poly1305(std::move(state));
}

base::Status ChaCha20Poly1305::Seal(ByteView nonce, ByteView plaintext, ByteView aad, std::span<uint8_t> out) {
  // OpenSSL takes lengths as int, so anything above INT_MAX is refused before the casts below
  // could change it.
  if (nonce.size() != kNonceSize || out.size() != plaintext.size() + kAeadTagSize || plaintext.size() > INT_MAX ||
      aad.size() > INT_MAX) {
    return base::Fail(aeadError("неверные размеры"));
  }
  EVP_CIPHER_CTX* ctx = state_->keyed(true);
  int n = 0;
  // Null cipher and key keep those already set, and only the nonce changes. The order is fixed:
  // the bound data first, with a null output, then the text, then the final step, and only after
  // that can the tag be read. For 114 bytes of plaintext the tag lands at offset 114 of a 130-byte
  // out.
  if (!ctx || EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) != 1) {
    return base::Fail(aeadError("шифрование не удалось", base::errc::kOther));
  }
  return base::Ok();
}

base::Status ChaCha20Poly1305::Open(ByteView nonce, ByteView sealed, ByteView aad, std::span<uint8_t> out) {
  // Must come before the subtraction: 15 - 16 would wrap to a huge size_t.
  if (sealed.size() < kAeadTagSize) return base::Fail(aeadError("короче метки", kAuthFailed));
  size_t length = sealed.size() - kAeadTagSize;
  if (nonce.size() != kNonceSize || out.size() != length || length > INT_MAX || aad.size() > INT_MAX) {
    return base::Fail(aeadError("неверные размеры"));
  }
  // The tag is copied first: out may overlay sealed, and decrypting in place must not overwrite it.
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + length, kAeadTagSize);
  EVP_CIPHER_CTX* ctx = state_->keyed(false);
  int n = 0;
  // The tag is handed over before the final call, which is what compares it. Until that call
  // succeeds, the bytes written to out are unauthenticated.
  if (!ctx || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) {
    return base::Fail(aeadError("расшифровка не удалась", base::errc::kOther));
  }
  if (EVP_DecryptFinal_ex(ctx, out.data() + n, &n) != 1) {
    // The plaintext has already been written, so it is wiped before the failure is reported. When
    // out overlays sealed, this destroys the ciphertext as well, and the same buffer cannot be
    // tried again.
    Wipe(out.data(), out.size());
    return base::Fail(base::Error("ChaCha20-Poly1305: метка не сходится", kAuthFailed));
  }
  return base::Ok();
}

base::Result<Bytes> ChaCha20Poly1305::Seal(ByteView nonce, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + kAeadTagSize);
  if (auto st = Seal(nonce, plaintext, aad, std::span<uint8_t>(out)); !st) return base::Fail(st.error());
  return out;
}

base::Result<Bytes> ChaCha20Poly1305::Open(ByteView nonce, ByteView sealed, ByteView aad) {
  // Input shorter than a tag gets an empty buffer, so the size cannot wrap; the call below then
  // refuses it with kAuthFailed.
  Bytes out(sealed.size() >= kAeadTagSize ? sealed.size() - kAeadTagSize : 0);
  if (auto st = Open(nonce, sealed, aad, std::span<uint8_t>(out)); !st) return base::Fail(st.error());
  return out;
}

// Masking and unmasking are the same call: a second pass with the same key and nonce restores
// data.
base::Status ChaCha20Xor(ByteView key, ByteView nonce, std::span<uint8_t> data) {
  if (key.size() != kAeadKeySize || nonce.size() != 12 || data.size() > INT_MAX) {
    return base::Fail(base::Error("ChaCha20: ключ, nonce или длина не годятся", base::errc::kInvalid));
  }
  Init();
  // OpenSSL's 16-byte IV is the 32-bit block counter (little-endian) followed by the nonce.
  uint8_t iv[16] = {};
  std::memcpy(iv + 4, nonce.data(), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return base::Fail(aeadError("нет памяти", base::errc::kOther));
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv) == 1 &&
            EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return base::Fail(base::Error("ChaCha20: шифр не сработал", base::errc::kOther));
  return base::Ok();
}

Secret<32> HChaCha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce) {
  // The ChaCha20 block function without the final addition of the input, of which the first and last rows are
  // the subkey.
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // The key fills words 4 to 11. The 16-byte nonce takes the whole last row, including the word
  // where ChaCha20 keeps its block counter.
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce.data() + 4 * i);
  // Each pass is four column quarter rounds followed by four diagonal ones, so ten passes make the
  // 20 rounds.
  for (int round = 0; round < 10; ++round) {
    quarterRound(x, 0, 4, 8, 12), quarterRound(x, 1, 5, 9, 13), quarterRound(x, 2, 6, 10, 14);
    quarterRound(x, 3, 7, 11, 15), quarterRound(x, 0, 5, 10, 15), quarterRound(x, 1, 6, 11, 12);
    quarterRound(x, 2, 7, 8, 13), quarterRound(x, 3, 4, 9, 14);
  }
  Secret<32> out;
  // Words 0 to 3 become bytes 0 to 15 of the subkey, words 12 to 15 become bytes 16 to 31.
  for (int i = 0; i < 4; ++i) store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32(out.data() + 16 + 4 * i, x[12 + i]);
  // x still contains the subkey's words.
  Wipe(x, sizeof x);
  return out;
}

base::Result<XChaCha20Poly1305> XChaCha20Poly1305::Create(ByteView key) {
  if (key.size() != kAeadKeySize) {
    return base::Fail(base::Error("XChaCha20-Poly1305: ключ не 32 байта", base::errc::kInvalid));
  }
  return XChaCha20Poly1305(key);
}

// The subkey depends on the nonce, so a cipher is built for each message and nothing is kept
// between calls.
base::Result<ChaCha20Poly1305> XChaCha20Poly1305::inner(ByteView nonce, std::array<uint8_t, 12>& short_nonce) const {
  if (nonce.size() != kNonceSize) {
    return base::Fail(base::Error("XChaCha20-Poly1305: nonce не 24 байта", base::errc::kInvalid));
  }
  short_nonce.fill(0);
  std::memcpy(short_nonce.data() + 4, nonce.data() + 16, 8);
  // The length check above is what makes first<16>() valid. This copy of the subkey is wiped on
  // return; the cipher holds its own.
  Secret<32> subkey = HChaCha20(std::span<const uint8_t, 32>(key_.data(), 32), nonce.first<16>());
  return ChaCha20Poly1305::Create(subkey.view());
}

base::Result<Bytes> XChaCha20Poly1305::Seal(ByteView nonce, ByteView plaintext, ByteView aad) const {
  std::array<uint8_t, 12> n;
  auto c = inner(nonce, n);
  // inner leaves n unset when it rejects the nonce, so the error must be checked before n is used.
  if (!c) return base::Fail(c.error());
  return c->Seal(n, plaintext, aad);
}

base::Result<Bytes> XChaCha20Poly1305::Open(ByteView nonce, ByteView sealed, ByteView aad) const {
  std::array<uint8_t, 12> n;
  auto c = inner(nonce, n);
  if (!c) return base::Fail(c.error());
  return c->Open(n, sealed, aad);
}

}  // namespace crypto
