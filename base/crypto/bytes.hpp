// Byte buffers of the crypto package, and the buffer that wipes the keys it holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The bytes of a text, for hashing or signing it.
inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Overwrites memory in a way the compiler may not drop.
void Wipe(void* p, size_t n);

// Equal length and equal bytes, in time that depends only on the length.
bool ConstantTimeEqual(ByteView a, ByteView b);

// A fixed-size secret (a private key, a shared secret, a session key) that is wiped when it goes away.
template <size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(ByteView b) {
    bytes_.fill(0);
    for (size_t i = 0; i < N && i < b.size(); ++i) bytes_[i] = b[i];
  }
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { Wipe(bytes_.data(), N); }

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  ByteView view() const { return {bytes_.data(), N}; }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }

 private:
  std::array<uint8_t, N> bytes_;
};

// A secret of any length, wiped when it goes away or shrinks away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView b) : bytes_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      clear();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    clear();
    bytes_ = std::move(o.bytes_);
    return *this;
  }
  ~SecretBytes() { clear(); }

  void clear() {
    Wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const uint8_t* data() const { return bytes_.data(); }
  ByteView view() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace crypto
