// The Winsock catalog: the packed record, the system folders, and the catalog read from the registry.
#include "doctor/collect/winsock.hpp"

#include <gtest/gtest.h>

#include "base/utf16.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

// A packed record of the given length (at least 376 bytes) with the path, chain length and name in place.
std::string packed(std::string_view path, int32_t chain, std::u16string_view name, size_t size = 888) {
  std::string out(std::max<size_t>(size, 376), '\0');
  std::copy(path.begin(), path.end(), out.begin());
  for (size_t i = 0; i < 4; ++i) out[300 + i] = static_cast<char>((static_cast<uint32_t>(chain) >> (8 * i)) & 0xff);
  for (size_t i = 0; i < name.size() && 376 + 2 * i + 1 < out.size(); ++i) {
    out[376 + 2 * i] = static_cast<char>(name[i] & 0xff);
    out[376 + 2 * i + 1] = static_cast<char>(name[i] >> 8);
  }
  out.resize(size);
  return out;
}

TEST(Winsock, PackedRecords) {
  auto full = parsePackedCatalogItem(packed("%SystemRoot%\\system32\\mswsock.dll", 1, u"MSAFD Tcpip [TCP/IP]"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Path, "%SystemRoot%\\system32\\mswsock.dll");
  EXPECT_EQ(full->ChainLen, 1);
  EXPECT_EQ(full->Name, "MSAFD Tcpip [TCP/IP]");

  auto bare = parsePackedCatalogItem(packed("C:\\lsp.dll", 3, u"", 376));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Name, "");
  EXPECT_EQ(bare->ChainLen, 3);
  EXPECT_EQ(parsePackedCatalogItem(std::string(375, 'x')).error().Message(), "значение короче ожидаемого");

  // A path that fills its 260 bytes is taken whole; a name cut inside the value ends at its last whole unit.
  auto long_ = parsePackedCatalogItem(packed(std::string(300, 'p'), 0, u"Прокси", 376 + 7));
  ASSERT_TRUE(long_);
  EXPECT_EQ(long_->Path, std::string(260, 'p'));
  EXPECT_EQ(long_->Name, "Про");
}

TEST(Winsock, SystemFolders) {
  for (auto [path, system] : std::vector<std::pair<std::string, bool>>{
           {"C:/Windows/System32/mswsock.dll", true},
           {"%SystemRoot%\\System32\\mswsock.dll", true},
           {"%windir%\\SysWOW64\\mswsock.dll", true},
           {"D:\\Windows\\System32\\mswsock.dll", false},
           {"mswsock.dll", false},
           {"C:\\Program Files\\Proxifier\\PrxerNsp.dll", false},
       })
    EXPECT_EQ(isSystemWinsockPath(path), system) << path;
}

TEST(Winsock, CatalogFromTheRegistry) {
  const std::string params = "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters";
  {
    Snapshot s;
    EXPECT_EQ(collectWinsock(s).error().Message(), "каталог Winsock не прочитан");
    EXPECT_FALSE(s.Winsock);
  }
  auto put = [&](const std::string& key, const std::string& value) {
    auto k = registry::Key::Create(registry::Root::kLocalMachine, params + "\\" + key);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->SetBinary("PackedCatalogItem", value));
  };
  put("Protocol_Catalog9\\Catalog_Entries\\000000000001", packed("%windir%\\system32\\mswsock.dll", 1, u"TCP32"));
  put("Protocol_Catalog9\\Catalog_Entries\\000000000002", std::string(100, 'x'));
  auto nsp = registry::Key::Create(registry::Root::kLocalMachine,
                                   params + "\\NameSpace_Catalog5\\Catalog_Entries64\\000000000001");
  ASSERT_TRUE(nsp->SetString("DisplayString", "Network Location Awareness"));
  ASSERT_TRUE(nsp->SetDword("Enabled", 1));
  Snapshot s;
  ASSERT_TRUE(collectWinsock(s));
  ASSERT_TRUE(s.Winsock);
  ASSERT_EQ(s.Winsock->Entries.size(), 1u);
  EXPECT_EQ(s.Winsock->Entries[0].Catalog, "32");
  EXPECT_EQ(s.Winsock->Entries[0].Name, "TCP32");
  ASSERT_EQ(s.Winsock->Namespaces.size(), 1u);
  EXPECT_TRUE(s.Winsock->Namespaces[0].Enabled);

  // The catalog the system names is the one read.
  auto p = registry::Key::Create(registry::Root::kLocalMachine, params);
  ASSERT_TRUE(p->SetString("Current_Protocol_Catalog", "Protocol_Catalog10"));
  put("Protocol_Catalog10\\Catalog_Entries64\\000000000001", packed("C:\\lsp\\lsp.dll", 2, u"LSP over TCP"));
  Snapshot current;
  ASSERT_TRUE(collectWinsock(current));
  ASSERT_EQ(current.Winsock->Entries.size(), 1u);
  EXPECT_EQ(current.Winsock->Entries[0].Catalog, "64");
  EXPECT_EQ(current.Winsock->Entries[0].ChainLen, 2);
  EXPECT_TRUE(registry::DeleteTree(registry::Root::kLocalMachine, params));
}

}  // namespace
}  // namespace doctor::collect
