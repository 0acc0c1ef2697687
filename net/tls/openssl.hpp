// RAII owners for the OpenSSL objects this package uses, and the error text of OpenSSL's queue. Internal.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tls::ossl {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

inline void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeX509Stack>>;

// The texts on OpenSSL's error queue, which it empties.
std::string QueueText();
// A failed OpenSSL call as an Error, with the queue's text.
base::Error Failure(std::string_view what, const base::ErrorKind& kind = base::errc::kOther);

std::string ToDer(X509* cert);
X509Ptr FromDer(std::string_view der);
// All certificates in a PEM text, in order.
base::Result<std::vector<X509Ptr>> CertsFromPem(std::string_view pem);
base::Result<KeyPtr> KeyFromPem(std::string_view pem);
std::string ToPem(X509* cert);
std::string ToPem(EVP_PKEY* key);

}  // namespace tls::ossl
