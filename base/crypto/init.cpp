// The one place where OpenSSL is started.
#include "base/crypto/init.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace crypto {

void Init() {
  static std::once_flag once;
  // The first initialisation decides: with NO_LOAD_CONFIG it marks the configuration as done, so a later default
  // initialisation (as SSL's own) cannot load one any more.
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

}  // namespace crypto
