// Wiping and comparing bytes.
#include "base/crypto/bytes.hpp"

#include <openssl/crypto.h>

#include "base/crypto/init.hpp"

namespace crypto {

void Wipe(void* p, size_t n) {
  if (n > 0) OPENSSL_cleanse(p, n);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // Only the contents are compared in constant time; a difference in length shows at once, so
  // lengths must not be secret.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  Init();
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
