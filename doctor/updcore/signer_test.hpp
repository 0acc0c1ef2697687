// A signing key made for one test, and the manifest texts the tests sign with it.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/crypto/ed25519.hpp"
#include "doctor/updcore/manifest.hpp"

namespace doctor::updcore::testkeys {

struct Signer {
  crypto::Ed25519Seed seed = *crypto::Ed25519Generate();
  PublicKey key = *crypto::Ed25519Public(seed);

  // The raw 64-byte signature of the exact bytes.
  std::string sign(std::string_view raw) const {
    auto s = crypto::Ed25519Sign(seed, crypto::AsBytes(raw));
    return std::string(reinterpret_cast<const char*>(s->data()), s->size());
  }
};

// A client manifest of that number, good until notAfter, with the entries' JSON.
inline std::string ManifestText(int64_t seq, std::string_view notAfter = "2090-01-01T00:00:00Z",
                                std::string_view entries = "") {
  return fmt::format(R"({{"kind":"client","seq":{},"notAfter":"{}","entries":[{}]}})", seq, notAfter, entries);
}

}  // namespace doctor::updcore::testkeys
