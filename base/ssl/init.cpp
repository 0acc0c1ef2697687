// Starting OpenSSL without reading a configuration, module or engine from disk.
#include "base/ssl/init.hpp"

#include "base/crypto/init.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace ssl {

base::Status Init() {
  crypto::Init();  // libcrypto first, from its one place
  constexpr uint64_t kOptions = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT |
                                OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_LOAD_SSL_STRINGS;
  if (OPENSSL_init_ssl(kOptions, nullptr) != 1) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return base::Fail(std::string("запуск OpenSSL: ") + text);
  }
  return base::Ok();
}

}  // namespace ssl
