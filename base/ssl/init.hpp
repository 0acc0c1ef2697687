// Starting OpenSSL so that it reads nothing from disk: the service runs as SYSTEM.
//
// The Windows build of OpenSSL is made without shared modules, engines, DSO loading or the automatic loading of
// openssl.cnf (no-module no-engine no-dso no-autoload-config), and its OPENSSLDIR is a folder under System32 that
// only administrators could create. The native target uses the host's OpenSSL, which would read openssl.cnf and
// OPENSSL_CONF by default. So every program calls Init() first, before any other OpenSSL function (any of them would
// otherwise initialise the library with the defaults), and then never calls:
//   - OPENSSL_init_crypto/OPENSSL_init_ssl with OPENSSL_INIT_LOAD_CONFIG, CONF_modules_load*, OPENSSL_config;
//   - OSSL_PROVIDER_load or ENGINE_* (no provider beyond the built-in default and base ones);
//   - SSL_CTX_set_default_verify_paths, X509_STORE_set_default_paths or any *_load_locations with the default
//     folders: trust anchors come from the system (Windows) or from the caller, never from OPENSSLDIR.
#pragma once

#include "base/error.hpp"

namespace ssl {

// Initialises libcrypto and libssl without a configuration file (OPENSSL_INIT_NO_LOAD_CONFIG) and without the
// exit-time cleanup (OPENSSL_INIT_NO_ATEXIT: threads that outlive main may still be using the library). Safe to
// call again and from several threads; only the first call has an effect.
base::Status Init();

}  // namespace ssl
