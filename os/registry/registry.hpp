// The Windows registry: keys under the machine's, the current user's or a given user's hive, always in the 64-bit
// view, with string, DWORD, QWORD and binary values.
//
// Natively each hive is a file in $ORV_REGISTRY_DIR (else a folder in the temporary folder), answering with the
// same codes: a missing key or value is "file not found" (2), a value of another type "unsupported type" (1630).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace registry {

using base::Result;
using base::Status;

enum class Root { kLocalMachine, kCurrentUser, kUsers };

// Windows' code for a value of another type than asked for.
inline constexpr uint32_t kUnsupportedType = 1630;

class Key {
 public:
  // Opens an existing key for reading, or for reading and writing.
  static Result<Key> Open(Root root, std::string_view path, bool write = false);
  // Opens an existing key with the right to set and delete its values and nothing else (KEY_SET_VALUE).
  static Result<Key> OpenToSetValues(Root root, std::string_view path);
  // Opens an existing key of the 32-bit view for reading: what 32-bit programs see under SOFTWARE.
  static Result<Key> Open32(Root root, std::string_view path);
  // Opens the key for reading and writing, creating it and its missing parents.
  static Result<Key> Create(Root root, std::string_view path);

  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  ~Key();

  // A REG_SZ or REG_EXPAND_SZ value, unexpanded.
  Result<std::string> GetString(std::string_view name) const;
  Result<uint32_t> GetDword(std::string_view name) const;
  Result<uint64_t> GetQword(std::string_view name) const;
  Result<std::string> GetBinary(std::string_view name) const;
  // A value of any type exactly as stored (strings in UTF-16LE with their terminator): what a backup keeps so that
  // writing it back restores the value byte for byte.
  struct RawValue {
    uint32_t type = 0;
    std::string data;
    bool operator==(const RawValue&) const = default;
  };
  Result<RawValue> GetRaw(std::string_view name) const;

  Status SetString(std::string_view name, std::string_view value);
  Status SetDword(std::string_view name, uint32_t value);
  Status SetQword(std::string_view name, uint64_t value);
  Status SetBinary(std::string_view name, std::string_view bytes);
  Status SetRaw(std::string_view name, uint32_t type, std::string_view bytes);
  Status DeleteValue(std::string_view name);

  Result<std::vector<std::string>> ValueNames() const;
  Result<std::vector<std::string>> SubkeyNames() const;

  struct Impl;

 private:
  explicit Key(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Deletes a key with everything below it.
Status DeleteTree(Root root, std::string_view path);

// Tells the running programs that settings of an area changed ("Environment": the environment keys), so that what
// they start from now on sees the change without the user signing out. Natively nothing listens.
Status AnnounceChange(std::string_view area);

// One read of a value into the buffer: the system's code (0, or 234 when the buffer was too small), the value's type
// and the size the system reported.
struct RawRead {
  uint32_t code = 0;
  uint32_t type = 0;
  size_t size = 0;
};
// Reads a value whose size may change between calls: a first buffer of 512 bytes, then each time the reported size
// and 2 bytes more, at most 4 reads in all, after which "значение %q слишком длинное". Another code is the error.
Result<Key::RawValue> ReadRaw(std::string_view name, const std::function<RawRead(std::string& buffer)>& read);

}  // namespace registry
