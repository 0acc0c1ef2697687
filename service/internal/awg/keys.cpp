// The device key pair and its protected file.
#include "service/internal/awg/keys.hpp"

#include "base/crypto/hash.hpp"
#include "base/json/record.hpp"
#include "base/text/encoding.hpp"
#include "core/secure/secure.hpp"
#include "os/files/files.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace awg {
namespace {

constexpr int kFileVersion = 1;
constexpr size_t kFileLimit = 64 * 1024;

// The plain text of the key file: {"v":1,"key":"<44 Base64 characters>"}.
struct KeyFile {
  int64_t v = 0;
  std::string key;

  static constexpr auto kJson = json::Record(json::Member("v", &KeyFile::v), json::Member("key", &KeyFile::key));
};

// Overwrites a text's bytes before it goes away.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { crypto::Wipe(s.data(), s.size()); }
};

base::Error damaged() { return base::Error("awg: файл ключа испорчен"); }

}  // namespace

std::string Key::privateHex() const { return text::Hex(priv_.view()); }

void Key::appendPrivateHex(std::string& out) const { text::AppendHex(out, priv_.view()); }

Result<Key> GenerateKey() {
  crypto::Secret<32> bytes;
  if (auto s = crypto::RandomBytes(bytes.span()); !s) return base::Wrap("awg: случайные байты", s.error());
  return keyFrom(bytes.view());
}

Result<Key> keyFrom(crypto::ByteView bytes) {
  if (bytes.size() != 32) return base::Fail("awg: ключ не годится");
  crypto::X25519PrivateKey priv(bytes);
  priv.data()[0] &= 248;
  priv.data()[31] = (priv.data()[31] & 127) | 64;
  auto pub = crypto::X25519Public(priv);
  if (!pub || *pub == AWGKey{}) return base::Fail("awg: ключ не годится");
  return Key(priv, *pub);
}

KeyStore::KeyStore(Options options) : options_(std::move(options)) {
  if (!options_.protect) options_.protect = secure::Protect;
  if (!options_.unprotect) options_.unprotect = secure::Unprotect;
}

Result<std::shared_ptr<const awg::Key>> KeyStore::Key() {
  std::lock_guard lock(mu_);
  if (key_) return key_;
  // Whatever kept the file from loading, a new pair takes its place: the backend issues a configuration for any key.
  if (auto loaded = load()) {
    key_ = std::make_shared<const awg::Key>(std::move(*loaded));
    return key_;
  }
  return replaceLocked();
}

bool KeyStore::Has() {
  std::lock_guard lock(mu_);
  if (key_) return true;
  if (options_.path.empty()) return false;
  return files::Stat(options_.path).has_value();
}

Result<std::shared_ptr<const awg::Key>> KeyStore::Rotate() {
  std::lock_guard lock(mu_);
  return replaceLocked();
}

base::Status KeyStore::Forget() {
  std::lock_guard lock(mu_);
  key_.reset();
  if (options_.path.empty()) return base::Ok();
  auto removed = files::RemoveFile(options_.path);
  if (!removed && !removed.error().Is(base::errc::kNotFound)) return base::Wrap("awg: удаление ключа", removed.error());
  return base::Ok();
}

Result<std::shared_ptr<const awg::Key>> KeyStore::replaceLocked() {
  auto fresh = GenerateKey();
  if (!fresh) return base::Fail(fresh.error());
  if (auto s = save(*fresh); !s) return base::Fail(s.error());
  key_ = std::make_shared<const awg::Key>(std::move(*fresh));
  return key_;
}

Result<awg::Key> KeyStore::load() {
  if (options_.path.empty()) return base::Fail("awg: не задан файл ключа");
  auto blob = files::ReadFile(options_.path, kFileLimit);
  if (!blob) return base::Fail(blob.error());
  auto plain = options_.unprotect(*blob);
  if (!plain) return base::Wrap("awg: файл ключа", plain.error());
  WipeOnExit wipePlain{*plain};
  auto file = json::Decode<KeyFile>(*plain);
  if (!file || file->v != kFileVersion) return base::Fail(damaged());
  WipeOnExit wipeKey{file->key};
  auto bytes = text::ParseBase64(file->key);
  if (!bytes) return base::Fail(damaged());
  crypto::SecretBytes secret(*bytes);
  crypto::Wipe(bytes->data(), bytes->size());
  if (secret.size() != 32) return base::Fail(damaged());
  return keyFrom(secret.view());
}

base::Status KeyStore::save(const awg::Key& key) {
  if (options_.path.empty()) return base::Fail("awg: не задан файл ключа");
  KeyFile file{.v = kFileVersion, .key = text::Base64(key.privateKey().view())};
  WipeOnExit wipeKey{file.key};
  std::string plain = json::Encode(file, json::kCompact);
  WipeOnExit wipePlain{plain};
  auto blob = options_.protect(plain);
  if (!blob) return base::Wrap("awg: шифрование ключа", blob.error());
  WipeOnExit wipeBlob{*blob};
  return datadir::WriteFileAtomic(options_.path, *blob, 0600);
}

}  // namespace awg
