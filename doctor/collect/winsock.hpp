// The Windows Sockets catalog as the registry keeps it: the transport providers of both catalogs and the name-space
// providers. A layered provider whose library lies outside the system folders is what an old proxy or antivirus
// leaves in every program's network path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

struct CatalogItem {
  std::string Name;
  std::string Path;
  int32_t ChainLen = 0;
};
// One "PackedCatalogItem": the library path in 8-bit characters, then the protocol record with its chain length and
// name. Shorter than the name's offset: refused.
base::Result<CatalogItem> parsePackedCatalogItem(std::string_view bytes);
// Under system32 or syswow64 of the Windows folder, written with %SystemRoot%, %windir% or C:\Windows.
bool isSystemWinsockPath(std::string_view path);
// The section "winsock".
base::Status collectWinsock(Snapshot& s);

}  // namespace doctor::collect
