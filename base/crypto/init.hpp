// The one place where OpenSSL is started.
#pragma once

namespace crypto {

// Starts OpenSSL without reading a configuration file and so without loading modules or engines named there: the
// service runs as SYSTEM, and a file it reads from disk could make it load code. Every function of this package
// calls it; anything else that uses OpenSSL (TLS) calls it first. Safe to call from any thread, any number of times.
void Init();

}  // namespace crypto
