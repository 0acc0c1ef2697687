// Registry keys and values through the wide Win32 calls, in the 64-bit view.
#include <windows.h>

#include <cstring>
#include <iterator>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "os/registry/registry.hpp"

namespace registry {

namespace {

using base::Narrow;
using base::Wide;

HKEY rootKey(Root root) {
  switch (root) {
    case Root::kLocalMachine: return HKEY_LOCAL_MACHINE;
    case Root::kCurrentUser: return HKEY_CURRENT_USER;
    case Root::kUsers: return HKEY_USERS;
  }
  return HKEY_LOCAL_MACHINE;
}

base::Error fail(const char* what, LSTATUS rc, std::string_view name) {
  return base::SystemError(what, static_cast<uint32_t>(rc)).Wrap(std::string(name));
}

}  // namespace

struct Key::Impl {
  HKEY key = nullptr;
  ~Impl() {
    if (key != nullptr) RegCloseKey(key);
  }

  // The raw data of a value whose type is one of `types`.
  Result<std::vector<BYTE>> get(std::string_view name, DWORD flags) const {
    auto wide = Wide(name);
    DWORD size = 0;
    LSTATUS rc = RegGetValueW(key, nullptr, wide.c_str(), flags, nullptr, nullptr, &size);
    while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
      std::vector<BYTE> data(size);
      rc = RegGetValueW(key, nullptr, wide.c_str(), flags, nullptr, data.data(), &size);
      if (rc == ERROR_SUCCESS) {
        data.resize(size);
        return data;
      }
    }
    return base::Fail(fail("RegGetValueW", rc, name));
  }

  Status set(std::string_view name, DWORD type, const void* data, size_t size) {
    LSTATUS rc =
        RegSetValueExW(key, Wide(name).c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    if (rc != ERROR_SUCCESS) return base::Fail(fail("RegSetValueExW", rc, name));
    return base::Ok();
  }
};

Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::~Key() = default;

Result<Key> Key::Open(Root root, std::string_view path, bool write) {
  auto impl = std::make_unique<Impl>();
  REGSAM access = KEY_READ | KEY_WOW64_64KEY | (write ? KEY_WRITE : 0);
  LSTATUS rc = RegOpenKeyExW(rootKey(root), Wide(path).c_str(), 0, access, &impl->key);
  if (rc != ERROR_SUCCESS) return base::Fail(fail("RegOpenKeyExW", rc, path));
  return Key(std::move(impl));
}

Result<Key> Key::OpenToSetValues(Root root, std::string_view path) {
  auto impl = std::make_unique<Impl>();
  LSTATUS rc = RegOpenKeyExW(rootKey(root), Wide(path).c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &impl->key);
  if (rc != ERROR_SUCCESS) return base::Fail(fail("RegOpenKeyExW", rc, path));
  return Key(std::move(impl));
}

Result<Key> Key::Open32(Root root, std::string_view path) {
  auto impl = std::make_unique<Impl>();
  LSTATUS rc = RegOpenKeyExW(rootKey(root), Wide(path).c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &impl->key);
  if (rc != ERROR_SUCCESS) return base::Fail(fail("RegOpenKeyExW", rc, path));
  return Key(std::move(impl));
}

Result<Key> Key::Create(Root root, std::string_view path) {
  auto impl = std::make_unique<Impl>();
  LSTATUS rc = RegCreateKeyExW(rootKey(root), Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, nullptr, &impl->key, nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(fail("RegCreateKeyExW", rc, path));
  return Key(std::move(impl));
}

Result<std::string> Key::GetString(std::string_view name) const {
  auto data = impl_->get(name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND);
  if (!data) return base::Fail(data.error());
  std::wstring_view text(reinterpret_cast<const wchar_t*>(data->data()), data->size() / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return Narrow(text);
}

Result<uint32_t> Key::GetDword(std::string_view name) const {
  auto data = impl_->get(name, RRF_RT_REG_DWORD);
  if (!data) return base::Fail(data.error());
  uint32_t v = 0;
  std::memcpy(&v, data->data(), std::min(data->size(), sizeof(v)));
  return v;
}

Result<uint64_t> Key::GetQword(std::string_view name) const {
  auto data = impl_->get(name, RRF_RT_REG_QWORD);
  if (!data) return base::Fail(data.error());
  uint64_t v = 0;
  std::memcpy(&v, data->data(), std::min(data->size(), sizeof(v)));
  return v;
}

Result<std::string> Key::GetBinary(std::string_view name) const {
  auto data = impl_->get(name, RRF_RT_REG_BINARY);
  if (!data) return base::Fail(data.error());
  return std::string(data->begin(), data->end());
}

Result<Key::RawValue> Key::GetRaw(std::string_view name) const {
  auto wide = Wide(name);
  return ReadRaw(name, [&](std::string& buffer) {
    DWORD type = 0, size = static_cast<DWORD>(buffer.size());
    LSTATUS rc =
        RegQueryValueExW(impl_->key, wide.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    return RawRead{static_cast<uint32_t>(rc), static_cast<uint32_t>(type), size};
  });
}

Status Key::SetString(std::string_view name, std::string_view value) {
  auto wide = Wide(value);
  return impl_->set(name, REG_SZ, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
}

Status Key::SetDword(std::string_view name, uint32_t value) {
  return impl_->set(name, REG_DWORD, &value, sizeof(value));
}
Status Key::SetQword(std::string_view name, uint64_t value) {
  return impl_->set(name, REG_QWORD, &value, sizeof(value));
}
Status Key::SetBinary(std::string_view name, std::string_view bytes) {
  return impl_->set(name, REG_BINARY, bytes.data(), bytes.size());
}

Status Key::SetRaw(std::string_view name, uint32_t type, std::string_view bytes) {
  return impl_->set(name, type, bytes.data(), bytes.size());
}

Status Key::DeleteValue(std::string_view name) {
  LSTATUS rc = RegDeleteValueW(impl_->key, Wide(name).c_str());
  if (rc != ERROR_SUCCESS) return base::Fail(fail("RegDeleteValueW", rc, name));
  return base::Ok();
}

Result<std::vector<std::string>> Key::ValueNames() const {
  std::vector<std::string> out;
  wchar_t name[16384];
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(std::size(name));
    LSTATUS rc = RegEnumValueW(impl_->key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return out;
    if (rc != ERROR_SUCCESS) return base::Fail(fail("RegEnumValueW", rc, ""));
    out.push_back(Narrow(std::wstring_view(name, len)));
  }
}

Result<std::vector<std::string>> Key::SubkeyNames() const {
  std::vector<std::string> out;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(std::size(name));
    LSTATUS rc = RegEnumKeyExW(impl_->key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return out;
    if (rc != ERROR_SUCCESS) return base::Fail(fail("RegEnumKeyExW", rc, ""));
    out.push_back(Narrow(std::wstring_view(name, len)));
  }
}

Status DeleteTree(Root root, std::string_view path) {
  // RegDeleteTree works on an open key and leaves it; the key itself then goes with RegDeleteKeyEx.
  HKEY key = nullptr;
  auto wide = Wide(path);
  LSTATUS rc = RegOpenKeyExW(rootKey(root), wide.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS) return base::Fail(fail("RegOpenKeyExW", rc, path));
  rc = RegDeleteTreeW(key, nullptr);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return base::Fail(fail("RegDeleteTreeW", rc, path));
  rc = RegDeleteKeyExW(rootKey(root), wide.c_str(), KEY_WOW64_64KEY, 0);
  if (rc != ERROR_SUCCESS) return base::Fail(fail("RegDeleteKeyExW", rc, path));
  return base::Ok();
}

Status AnnounceChange(std::string_view area) {
  // A program that does not answer within 5 s is passed over, so one hung window cannot hold the repair.
  auto wide = Wide(area);
  DWORD_PTR result = 0;
  if (SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_ABORTIFHUNG,
                          5000, &result) == 0) {
    return base::Fail(base::LastSystemError("SendMessageTimeoutW"));
  }
  return base::Ok();
}

}  // namespace registry
