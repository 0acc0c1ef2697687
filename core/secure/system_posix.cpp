// The native stand-in of data protection: XChaCha20-Poly1305 under a machine key that only its owner may read, with
// the entropy as associated data, answering with Windows' codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/syserr.hpp"
#include "core/secure/system.hpp"
#include "os/files/files.hpp"
#include "os/handle/handle.hpp"

namespace secure::system {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 24;

// The key file as it is, not through a link: only a plain file of this process's own user that nobody else may read
// or write is a key of ours. Anything else there is refused, not replaced: whoever planted it waits for our data.
base::Result<std::string> readKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::LastSystemError("ключ защиты"));
  handle::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::LastSystemError("ключ защиты"));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail(base::SystemError("ключ защиты: файл чужой или открыт другим", base::win::kAccessDenied));
  }
  std::string key(kKeySize + 1, '\0');
  ssize_t n = ::read(fd, key.data(), key.size());
  if (n != static_cast<ssize_t>(kKeySize)) return base::Fail(base::SystemError("ключ защиты", base::win::kInvalidData));
  key.resize(kKeySize);
  return key;
}

base::Result<std::string> machineKey() {
  auto dir = files::ProgramDataDir();
  if (!dir) return base::Fail(dir.error());
  std::string path = files::Join(*dir, ".orvanta-protect.key");
  if (auto key = readKey(path); key || key.error().SystemCode() != base::win::kFileNotFound) return key;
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
  return readKey(path);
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
