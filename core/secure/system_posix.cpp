// The native stand-in of data protection: XChaCha20-Poly1305 under a machine key that only its owner may read, with
// the entropy as associated data, answering with Windows' codes.
#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/syserr.hpp"
#include "core/secure/system.hpp"
#include "os/files/files.hpp"

namespace secure::system {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 24;

base::Result<std::string> machineKey() {
  auto dir = files::ProgramDataDir();
  if (!dir) return base::Fail(dir.error());
  std::string path = files::Join(*dir, ".orvanta-protect.key");
  if (auto key = files::ReadFile(path, kKeySize + 1); key && key->size() == kKeySize) return *key;
  static_cast<void>(files::CreateDirs(*dir));
  std::string fresh(kKeySize, '\0');
  crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(fresh.data()), fresh.size()));
  auto created = files::CreateNew(path, 0600);
  if (created) {
    if (auto w = created->Write(fresh); !w) return base::Fail(w.error());
    static_cast<void>(created->Close());
    return fresh;
  }
  // Another process made it first.
  auto key = files::ReadFile(path, kKeySize + 1);
  if (!key || key->size() != kKeySize) return base::Fail(base::SystemError("ключ защиты", base::win::kInvalidData));
  return *key;
}

}  // namespace

base::Result<std::string> Seal(std::string_view plain, std::string_view entropy) {
  auto key = machineKey();
  if (!key) return base::Fail(key.error());
  std::string nonce(kNonceSize, '\0');
  crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(nonce.data()), nonce.size()));
  auto aead = crypto::XChaCha20Poly1305::Create(crypto::AsBytes(*key));
  if (!aead) return base::Fail(aead.error());
  auto sealed = aead->Seal(crypto::AsBytes(nonce), crypto::AsBytes(plain), crypto::AsBytes(entropy));
  if (!sealed) return base::Fail(sealed.error());
  return nonce + std::string(sealed->begin(), sealed->end());
}

base::Result<std::string> Open(std::string_view sealed, std::string_view entropy) {
  if (sealed.size() < kNonceSize) return base::Fail(base::SystemError("CryptUnprotectData", base::win::kInvalidData));
  auto key = machineKey();
  if (!key) return base::Fail(key.error());
  auto aead = crypto::XChaCha20Poly1305::Create(crypto::AsBytes(*key));
  if (!aead) return base::Fail(aead.error());
  auto opened = aead->Open(crypto::AsBytes(sealed.substr(0, kNonceSize)), crypto::AsBytes(sealed.substr(kNonceSize)),
                           crypto::AsBytes(entropy));
  if (!opened) return base::Fail(base::SystemError("CryptUnprotectData", base::win::kInvalidData));
  return std::string(opened->begin(), opened->end());
}

bool IsForeignBlob(const base::Error& e) { return e.SystemCode() == base::win::kInvalidData; }

}  // namespace secure::system
