// The native stand-in trusts what Debian trusts: the hashed certificate folder, read lazily by OpenSSL.
#include "net/tls/verify_sys.hpp"

namespace tls {

base::Status JudgeBySystem(const std::vector<ossl::X509Ptr>& chain, base::WallTime at) {
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_load_path(s, "/etc/ssl/certs");
    ERR_clear_error();
    return s;
  }();
  return JudgeByStore(store, chain, at);
}

}  // namespace tls
