// Throw-away certificate authorities and leaves, for our own TLS peers in tests and local servers.
#pragma once

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace tls {

struct KeyPair {
  std::string certificatePem;
  std::string keyPem;
};

struct LeafSpec {
  std::vector<std::string> names;  // DNS names and IP literals, in the subject alternative name
  base::WallTime notBefore;
  base::WallTime notAfter;
};

// A fresh self-signed CA (P-256), valid from thirty days ago for ten years.
base::Result<KeyPair> MakeTestCa(const std::string& commonName);
// A server certificate signed by `ca`.
base::Result<KeyPair> IssueTestLeaf(const KeyPair& ca, const LeafSpec& spec);

}  // namespace tls
