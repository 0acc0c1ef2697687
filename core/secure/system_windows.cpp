// Windows data protection in the calling account's scope, without any user interface.
#include <windows.h>

#include <wincrypt.h>

#include <dpapi.h>

#include "base/syserr.hpp"
#include "core/secure/system.hpp"

namespace secure::system {
namespace {

constexpr DWORD kBadKeyState = 0x8009000B;

// Borrows the bytes without copying, so the string must outlive the call that uses the blob. The
// cast is there because the structure has no const form; both callers pass it as input.
DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// Copies what the system returned and frees its buffer on every path.
std::string take(DATA_BLOB& out) {
  // The system allocated this buffer and leaves freeing it to the caller, so the copy comes first.
  std::string copy(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (out.pbData != nullptr) LocalFree(out.pbData);
  return copy;
}

}  // namespace

base::Result<std::string> Seal(std::string_view plain, std::string_view entropy) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB extra = blobOf(entropy);
  DATA_BLOB out{};
  // With the user interface forbidden, a call that would need a prompt fails instead.
  if (!CryptProtectData(&in, L"Orvanta VPN", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return base::Fail(base::LastSystemError("CryptProtectData"));
  return take(out);
}

base::Result<std::string> Open(std::string_view sealed, std::string_view entropy) {
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB extra = blobOf(entropy);
  DATA_BLOB out{};
  // Opens only with the entropy that was given to Seal.
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return base::Fail(base::LastSystemError("CryptUnprotectData"));
  return take(out);
}

bool IsForeignBlob(const base::Error& e) {
  auto code = e.SystemCode();
  // An error that carries no system code is not taken for a foreign blob.
  return code && (*code == base::win::kInvalidData || *code == kBadKeyState);
}

}  // namespace secure::system
