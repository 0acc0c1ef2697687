// The hardware id that panels bind a subscription to, from the machine GUID, and the device key derived from it.
#include "base/crypto/hash.hpp"
#include "base/text/encoding.hpp"
#include "base/text/unicode.hpp"
#include "core/sub/sub.hpp"
#include "os/registry/registry.hpp"

namespace sub {

namespace {
// Mixed into the hash so that the id says nothing about the GUID to anyone who does not know it.
constexpr std::string_view kSalt = "garun-lej-oxte-q9";
}  // namespace

Result<std::string> HWIDOf(std::string_view machineGuid) {
  auto guid = text::ToLower(text::TrimSpace(machineGuid));
  if (guid.empty()) return base::Fail(ErrNoMachineID.name(), ErrNoMachineID);
  auto digest = crypto::Sha256(crypto::AsBytes(std::string(kSalt) + guid));
  return text::Hex(std::span<const uint8_t>(digest.data(), 16));
}

Result<std::string> MachineHWID() {
  auto key = registry::Key::Open(registry::Root::kLocalMachine, "SOFTWARE\\Microsoft\\Cryptography");
  if (!key) return base::Wrap("sub: HWID", key.error().Wrap("реестр"));
  auto guid = key->GetString("MachineGuid");
  if (!guid) return base::Wrap("sub: HWID", guid.error().Wrap("реестр MachineGuid"));
  if (guid->empty()) return base::Wrap("sub: HWID", base::Error(ErrNoMachineID.name(), ErrNoMachineID));
  return HWIDOf(*guid);
}

std::string Device::Key() const {
  if (HWID.empty()) return {};
  return text::Hex(crypto::Sha1(crypto::AsBytes(HWID))).substr(0, 12);
}

std::string Device::Text() const { return OS + " " + OSVersion + ", HWID: " + (HWID.empty() ? "нет" : "есть"); }

}  // namespace sub
