// Reading the Winsock catalog from the registry.
#include "doctor/collect/winsock.hpp"

#include <algorithm>

#include "base/text/strings.hpp"
#include "base/utf16.hpp"
#include "doctor/collect/sys.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

constexpr std::string_view kParameters = "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters";
constexpr std::string_view kDefaultCatalog = "Protocol_Catalog9";

// The protocol record starts after the 260-byte path; the chain length and the name sit at its offsets 40 and 116.
constexpr size_t kPathBytes = 260;
constexpr size_t kChainAt = kPathBytes + 40;
constexpr size_t kNameAt = kPathBytes + 116;
constexpr size_t kRecordEnd = kPathBytes + 628;

constexpr std::string_view kSystemPrefixes[] = {
    "%systemroot%\\system32\\", "%systemroot%\\syswow64\\", "%windir%\\system32\\",
    "%windir%\\syswow64\\",     "c:\\windows\\system32\\",  "c:\\windows\\syswow64\\",
};

void readCatalog(const std::string& path, std::string_view label, WinsockCatalog& out) {
  std::vector<std::string> names;
  {
    auto key = registry::Key::Open(registry::Root::kLocalMachine, path);
    if (!key) return;
    auto listed = key->SubkeyNames();
    if (!listed) return;
    names = std::move(*listed);
  }
  const std::string parent = path + "\\";
  for (const std::string& name : names) {
    auto entry = registry::Key::Open(registry::Root::kLocalMachine, parent + name);
    if (!entry) continue;
    auto packed = entry->GetBinary("PackedCatalogItem");
    if (!packed) continue;
    auto item = parsePackedCatalogItem(*packed);
    if (!item) continue;
    out.Entries.push_back({.Name = std::move(item->Name),
                           .Path = std::move(item->Path),
                           .ChainLen = item->ChainLen,
                           .Catalog = std::string(label)});
  }
}

void readNamespaces(WinsockCatalog& out) {
  std::string path = std::string(kParameters) + "\\NameSpace_Catalog5\\Catalog_Entries64";
  auto key = registry::Key::Open(registry::Root::kLocalMachine, path);
  if (!key) return;
  auto names = key->SubkeyNames();
  if (!names) return;
  const std::string parent = path + "\\";
  for (const std::string& name : *names) {
    auto entry = registry::Key::Open(registry::Root::kLocalMachine, parent + name);
    if (!entry) continue;
    auto enabled = regInt(*entry, "Enabled");
    out.Namespaces.push_back({.Name = regString(*entry, "DisplayString"),
                              .Path = regString(*entry, "LibraryPath"),
                              .Enabled = enabled && *enabled != 0});
  }
}

}  // namespace

base::Result<CatalogItem> parsePackedCatalogItem(std::string_view bytes) {
  if (bytes.size() < kNameAt) return base::Fail("значение короче ожидаемого");
  CatalogItem item;
  std::string_view path = bytes.substr(0, kPathBytes);
  item.Path = std::string(path.substr(0, std::min(path.find('\0'), path.size())));
  uint32_t chain = 0;
  for (size_t i = 0; i < 4; ++i) chain |= uint32_t{static_cast<uint8_t>(bytes[kChainAt + i])} << (8 * i);
  item.ChainLen = static_cast<int32_t>(chain);
  std::u16string name;
  size_t end = std::min(bytes.size(), kRecordEnd);
  for (size_t at = kNameAt; at + 2 <= end; at += 2) {
    char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
    if (unit == 0) break;
    name.push_back(unit);
  }
  item.Name = base::FromUtf16(name);
  return item;
}

bool isSystemWinsockPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  p = text::AsciiLower(p);
  return std::any_of(std::begin(kSystemPrefixes), std::end(kSystemPrefixes),
                     [&](std::string_view prefix) { return p.starts_with(prefix); });
}

base::Status collectWinsock(Snapshot& s) {
  std::string catalog(kDefaultCatalog);
  if (auto params = registry::Key::Open(registry::Root::kLocalMachine, kParameters)) {
    if (std::string current = regString(*params, "Current_Protocol_Catalog"); !current.empty()) catalog = current;
  }
  WinsockCatalog out;
  std::string base = std::string(kParameters) + "\\" + catalog;
  readCatalog(base + "\\Catalog_Entries64", "64", out);
  readCatalog(base + "\\Catalog_Entries", "32", out);
  if (out.Entries.empty()) return base::Fail("каталог Winsock не прочитан");
  readNamespaces(out);
  s.Winsock = std::move(out);
  return base::Ok();
}

}  // namespace doctor::collect
