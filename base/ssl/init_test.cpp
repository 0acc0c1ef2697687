#include "base/ssl/init.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <array>
#include <string>

namespace ssl {
namespace {

// The static Windows build has its providers built in: after Init, hashing and the system's random source work,
// and no provider was loaded beyond the default one (the legacy one would come from a module or a configuration).
TEST(SslInit, StartsWithTheBuiltInProvidersOnly) {
  ASSERT_TRUE(Init());
  ASSERT_TRUE(Init());

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  const std::string abc = "abc";
  ASSERT_EQ(EVP_Digest(abc.data(), abc.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned i = 0; i < size; ++i)
    hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::array<unsigned char, 32> random{};
  EXPECT_EQ(RAND_bytes(random.data(), random.size()), 1);
  EXPECT_NE(random, decltype(random){});

  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
}

}  // namespace
}  // namespace ssl
