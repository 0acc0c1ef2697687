// The native registry: one text file for each hive, read whole and replaced whole (write, then rename) under a
// process-wide lock. Names compare without regard to case, as Windows compares them.
//
// The file holds one line per key, "[path]", each followed by its values, "name=type:hex bytes" with the name's
// '=' and '\' escaped; data is stored as Windows stores it (strings in UTF-16LE with their terminator).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "os/files/files.hpp"
#include "os/registry/registry.hpp"
#include "os/security/security.hpp"

namespace registry {

namespace {

using base::win::kFileNotFound;

constexpr uint32_t kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4, kRegQword = 11;
constexpr size_t kHiveLimit = 64 << 20;

// Windows folds case by its own table; the stand-in folds Latin and Cyrillic letters, which is what names here hold.
std::string fold(std::string_view s) {
  auto wide = base::ToUtf16(s);
  for (auto& c : wide) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c >= u'\u0410' && c <= u'\u042F') c = static_cast<char16_t>(c + 0x20);
    if (c >= u'\u0400' && c <= u'\u040F') c = static_cast<char16_t>(c + 0x50);
  }
  return base::FromUtf16(wide);
}

struct Value {
  std::string name;  // as written
  uint32_t type = 0;
  std::string data;
};

struct KeyData {
  std::string path;                     // the full path as written
  std::string name;                     // its last component
  std::map<std::string, Value> values;  // by folded name
};

// A hive: keys by folded full path ("software\orvanta").
using Hive = std::map<std::string, KeyData>;

std::mutex& hiveLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::string hivePath(Root root) {
  const char* dir = std::getenv("ORV_REGISTRY_DIR");
  std::string base =
      dir != nullptr && *dir != 0 ? dir : files::Join(files::TempDir(), "orv-registry-" + std::to_string(geteuid()));
  const char* name = root == Root::kLocalMachine ? "HKLM" : root == Root::kCurrentUser ? "HKCU" : "HKU";
  return files::Join(base, std::string(name) + ".reg");
}

std::string normal(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(digit(text[i]) << 4 | digit(text[i + 1]));
  return out;
}

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '=' || c == '\n') out += '\\';
    out += c == '\n' ? 'n' : c;
  }
  return out;
}

Result<Hive> load(Root root) {
  Hive hive;
  auto text = files::ReadFile(hivePath(root), kHiveLimit);
  if (!text) {
    if (text.error().Is(base::errc::kNotFound)) return hive;
    return base::Fail(text.error());
  }
  KeyData* current = nullptr;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    at = end + 1;
    if (line.starts_with("[") && line.ends_with("]")) {
      std::string path(line.substr(1, line.size() - 2));
      current = &hive[fold(path)];
      current->path = path;
      current->name = path.substr(path.rfind('\\') == std::string::npos ? 0 : path.rfind('\\') + 1);
      continue;
    }
    if (current == nullptr || line.empty()) continue;
    Value v;
    size_t i = 0;
    for (; i < line.size() && line[i] != '='; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        v.name += line[i] == 'n' ? '\n' : line[i];
      } else {
        v.name += line[i];
      }
    }
    auto rest = line.substr(std::min(i + 1, line.size()));
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    v.type = static_cast<uint32_t>(std::strtoul(std::string(rest.substr(0, colon)).c_str(), nullptr, 10));
    v.data = unhex(rest.substr(colon + 1));
    current->values[fold(v.name)] = std::move(v);
  }
  return hive;
}

Status save(Root root, const Hive& hive) {
  std::string text;
  for (const auto& [folded, key] : hive) {
    (void)folded;
    text += "[" + key.path + "]\n";
    for (const auto& [n, v] : key.values) {
      (void)n;
      text += escape(v.name) + "=" + std::to_string(v.type) + ":" + hex(v.data) + "\n";
    }
  }
  auto path = hivePath(root);
  if (auto st = files::CreateDirs(files::DirName(path)); !st) return st;
  auto tmp = files::CreateTemp(files::DirName(path), ".hive-");
  if (!tmp) return base::Fail(tmp.error());
  auto st = tmp->file.Write(text);
  if (st) st = tmp->file.Close();
  if (st) st = files::Rename(tmp->path, path);
  if (!st) (void)files::RemoveFile(tmp->path);
  return st;
}

base::Error notFound(const char* what, std::string_view name) {
  return base::SystemError(what, kFileNotFound).Wrap(std::string(name));
}

// Where a key lies. HKEY_CURRENT_USER is the user's own key under HKEY_USERS, as on Windows: one key by either
// name, so that what a program writes for its user is what a reader of HKEY_USERS (the doctor) finds there.
struct Place {
  Root root;
  std::string path;
};
Place place(Root root, std::string_view path) {
  std::string p = normal(path);
  if (root != Root::kCurrentUser) return {root, std::move(p)};
  std::string sid = security::NativeUserSid(geteuid());
  return {Root::kUsers, p.empty() ? sid : sid + "\\" + p};
}

}  // namespace

struct Key::Impl {
  Root root;
  std::string path;  // as given, normalised
  std::string folded;
  bool write = false;

  // Runs fn over this key's data in a freshly loaded hive; the hive is saved after when `modify` is set.
  template <typename F>
  auto with(bool modify, const char* what, F fn) const -> decltype(fn(std::declval<KeyData&>())) {
    std::lock_guard lock(hiveLock());
    auto hive = load(root);
    if (!hive) return base::Fail(hive.error());
    auto it = hive->find(folded);
    if (it == hive->end()) return base::Fail(notFound(what, path));
    auto result = fn(it->second);
    if (modify && result) {
      if (auto st = save(root, *hive); !st) return base::Fail(st.error());
    }
    return result;
  }

  Result<Value> get(std::string_view name, std::initializer_list<uint32_t> types) const {
    return with(false, "RegGetValueW", [&](KeyData& k) -> Result<Value> {
      auto it = k.values.find(fold(name));
      if (it == k.values.end()) return base::Fail(notFound("RegGetValueW", name));
      for (auto t : types) {
        if (it->second.type == t) return it->second;
      }
      return base::Fail(base::SystemError("RegGetValueW", kUnsupportedType).Wrap(std::string(name)));
    });
  }

  Status set(std::string_view name, uint32_t type, std::string data) {
    if (!write)
      return base::Fail(base::SystemError("RegSetValueExW", base::win::kAccessDenied).Wrap(std::string(name)));
    return with(true, "RegSetValueExW", [&](KeyData& k) -> Status {
      k.values[fold(name)] = Value{std::string(name), type, std::move(data)};
      return base::Ok();
    });
  }
};

Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::~Key() = default;

Result<Key> Key::Open(Root root, std::string_view path, bool write) {
  // The user's own key always exists, as HKEY_CURRENT_USER does.
  if (root == Root::kCurrentUser && normal(path).empty()) return Create(root, path);
  auto [at, where] = place(root, path);
  auto impl = std::make_unique<Impl>(Impl{at, where, fold(where), write});
  std::lock_guard lock(hiveLock());
  auto hive = load(at);
  if (!hive) return base::Fail(hive.error());
  // A hive's root always exists, as HKEY_USERS itself does.
  if (!impl->folded.empty() && !hive->contains(impl->folded)) return base::Fail(notFound("RegOpenKeyExW", path));
  return Key(std::move(impl));
}

// The file hives keep no access rights: the key is opened for writing.
Result<Key> Key::OpenToSetValues(Root root, std::string_view path) { return Open(root, path, true); }

// The 32-bit view keeps its own SOFTWARE under WOW6432Node, as Windows redirects it.
Result<Key> Key::Open32(Root root, std::string_view path) {
  std::string p(path);
  if (p.size() >= 9 && fold(p.substr(0, 9)) == fold("SOFTWARE\\")) p.insert(9, "WOW6432Node\\");
  return Open(root, p);
}

Result<Key> Key::Create(Root root, std::string_view path) {
  auto [at, where] = place(root, path);
  auto impl = std::make_unique<Impl>(Impl{at, where, fold(where), true});
  std::lock_guard lock(hiveLock());
  auto hive = load(at);
  if (!hive) return base::Fail(hive.error());
  // The key and every missing parent.
  bool added = false;
  for (size_t at = 0; at != std::string::npos;) {
    size_t next = impl->path.find('\\', at);
    auto prefix = impl->path.substr(0, next);
    auto& k = (*hive)[fold(prefix)];
    if (k.path.empty()) {
      k.path = prefix;
      k.name = prefix.substr(at);
      added = true;
    }
    at = next == std::string::npos ? next : next + 1;
  }
  if (added) {
    if (auto st = save(at, *hive); !st) return base::Fail(st.error());
  }
  return Key(std::move(impl));
}

Result<std::string> Key::GetString(std::string_view name) const {
  auto v = impl_->get(name, {kRegSz, kRegExpandSz});
  if (!v) return base::Fail(v.error());
  std::u16string wide(v->data.size() / 2, u'\0');
  std::memcpy(wide.data(), v->data.data(), wide.size() * 2);
  while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
  return base::FromUtf16(wide);
}

Result<uint32_t> Key::GetDword(std::string_view name) const {
  auto v = impl_->get(name, {kRegDword});
  if (!v) return base::Fail(v.error());
  uint32_t out = 0;
  std::memcpy(&out, v->data.data(), std::min(v->data.size(), sizeof(out)));
  return out;
}

Result<uint64_t> Key::GetQword(std::string_view name) const {
  auto v = impl_->get(name, {kRegQword});
  if (!v) return base::Fail(v.error());
  uint64_t out = 0;
  std::memcpy(&out, v->data.data(), std::min(v->data.size(), sizeof(out)));
  return out;
}

Result<std::string> Key::GetBinary(std::string_view name) const {
  auto v = impl_->get(name, {kRegBinary});
  if (!v) return base::Fail(v.error());
  return v->data;
}

Result<Key::RawValue> Key::GetRaw(std::string_view name) const {
  return impl_->with(false, "RegQueryValueExW", [&](KeyData& k) -> Result<RawValue> {
    auto it = k.values.find(fold(name));
    if (it == k.values.end()) return base::Fail(notFound("RegQueryValueExW", name));
    return RawValue{it->second.type, it->second.data};
  });
}

Status Key::SetString(std::string_view name, std::string_view value) {
  auto wide = base::ToUtf16(value);
  std::string data(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * 2);
  return impl_->set(name, kRegSz, std::move(data));
}

Status Key::SetDword(std::string_view name, uint32_t value) {
  return impl_->set(name, kRegDword, std::string(reinterpret_cast<const char*>(&value), sizeof(value)));
}

Status Key::SetQword(std::string_view name, uint64_t value) {
  return impl_->set(name, kRegQword, std::string(reinterpret_cast<const char*>(&value), sizeof(value)));
}

Status Key::SetBinary(std::string_view name, std::string_view bytes) {
  return impl_->set(name, kRegBinary, std::string(bytes));
}

Status Key::SetRaw(std::string_view name, uint32_t type, std::string_view bytes) {
  return impl_->set(name, type, std::string(bytes));
}

Status Key::DeleteValue(std::string_view name) {
  if (!impl_->write) return base::Fail(base::SystemError("RegDeleteValueW", base::win::kAccessDenied));
  return impl_->with(true, "RegDeleteValueW", [&](KeyData& k) -> Status {
    if (k.values.erase(fold(name)) == 0) return base::Fail(notFound("RegDeleteValueW", name));
    return base::Ok();
  });
}

Result<std::vector<std::string>> Key::ValueNames() const {
  return impl_->with(false, "RegEnumValueW", [](KeyData& k) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [n, v] : k.values) out.push_back(v.name);
    return out;
  });
}

Result<std::vector<std::string>> Key::SubkeyNames() const {
  std::lock_guard lock(hiveLock());
  auto hive = load(impl_->root);
  if (!hive) return base::Fail(hive.error());
  std::vector<std::string> out;
  if (impl_->folded.empty()) {
    for (const auto& [folded, key] : *hive) {
      if (folded.find('\\') == std::string::npos) out.push_back(key.name);
    }
    return out;
  }
  if (!hive->contains(impl_->folded)) return base::Fail(notFound("RegEnumKeyExW", impl_->path));
  auto prefix = impl_->folded + "\\";
  for (auto it = hive->lower_bound(prefix); it != hive->end() && it->first.starts_with(prefix); ++it) {
    if (it->first.find('\\', prefix.size()) == std::string::npos) out.push_back(it->second.name);
  }
  return out;
}

Status DeleteTree(Root root, std::string_view path) {
  auto [at, where] = place(root, path);
  std::lock_guard lock(hiveLock());
  auto hive = load(at);
  if (!hive) return base::Fail(hive.error());
  auto folded = fold(where);
  if (hive->erase(folded) == 0) return base::Fail(notFound("RegOpenKeyExW", path));
  auto prefix = folded + "\\";
  for (auto it = hive->lower_bound(prefix); it != hive->end() && it->first.starts_with(prefix);) it = hive->erase(it);
  return save(at, *hive);
}

Status AnnounceChange(std::string_view) { return base::Ok(); }

}  // namespace registry
