// The blob's framing: prefix, version byte, and what each failure means.
#include "core/secure/secure.hpp"

#include "config/product.hpp"
#include "core/secure/system.hpp"

namespace secure {
namespace {

// Matched exactly, case included. The plain prefix is recognised just to give a more telling
// error; no secret is returned from such a blob.
constexpr std::string_view kPrefix = "dpapi1:";
constexpr std::string_view kPlainPrefix = "plain1:";
constexpr char kVersion = 0x01;

base::Error badFormat() { return base::Error("secure: неизвестный формат секрета", kBadFormat); }

}  // namespace

base::Result<std::string> Protect(std::string_view secret) {
  std::string plain;
  plain.reserve(secret.size() + 1);
  // The version byte goes inside the sealed data, so even an empty secret seals one byte: ""
  // becomes 1 byte, "abc" becomes 4.
  plain += kVersion;
  plain.append(secret);
  auto sealed = system::Seal(plain, product::Get().dpapiEntropy);
  if (!sealed) return base::Wrap("secure: шифрование DPAPI", sealed.error());
  return std::string(kPrefix) + *sealed;
}

base::Result<std::string> Unprotect(std::string_view blob) {
  if (blob.starts_with(kPrefix)) {
    std::string_view payload = blob.substr(kPrefix.size());
    // The bare prefix is refused before the system is asked.
    if (payload.empty()) return base::Fail(badFormat());
    auto opened = system::Open(payload, product::Get().dpapiEntropy);
    if (!opened) {
      // Another machine's or a damaged blob: both the format error and the system's stay matchable.
      if (system::IsForeignBlob(opened.error())) {
        return base::Wrap(badFormat().Message() + ": DPAPI не открыл (другая машина или повреждён)", opened.error(),
                          kBadFormat);
      }
      return base::Wrap("secure: расшифровка DPAPI", opened.error());
    }
    // Checked after opening, since the version cannot be read before. An empty result is refused
    // first, because Protect writes at least the version byte.
    if (opened->empty() || (*opened)[0] != kVersion) return base::Fail(badFormat());
    return opened->substr(1);
  }
  if (blob.starts_with(kPlainPrefix)) {
    return base::Fail(
        base::Error("secure: секрет записан на другой ОС: незашифрован (сборка для разработки)", kForeignOS));
  }
  return base::Fail(badFormat());
}

}  // namespace secure
