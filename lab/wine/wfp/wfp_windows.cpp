// The lab platform's own calls, found in the loaded fwpuclnt.dll; Wine's library lacks them.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
// clang-format on

#include <cstring>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "lab/wine/wfp/wfp.hpp"
#include "labwfp.h"
#include "os/handle/entry.hpp"

namespace labwfp {
namespace {

struct calls {
  LabWfpClassifyFn classify = nullptr;
  LabWfpFilterCountFn count = nullptr;
  LabWfpWatchFn watch = nullptr;
  LabWfpFailAddFn failAdd = nullptr;
  // The system's calls that a leftover is added and deleted with.
  decltype(&FwpmEngineOpen0) open = nullptr;
  decltype(&FwpmEngineClose0) close = nullptr;
  decltype(&FwpmProviderAdd0) providerAdd = nullptr;
  decltype(&FwpmProviderDeleteByKey0) providerDelete = nullptr;
  decltype(&FwpmFilterAdd0) filterAdd = nullptr;
  decltype(&FwpmFilterDeleteByKey0) filterDelete = nullptr;
  decltype(&FwpmSubLayerAdd0) sublayerAdd = nullptr;
  decltype(&FwpmGetAppIdFromFileName0) appId = nullptr;
  decltype(&FwpmFreeMemory0) freeMemory = nullptr;
};

const calls& lab() {
  static const calls c = [] {
    HMODULE m = LoadLibraryW(L"fwpuclnt.dll");
    calls out;
    out.classify = handle::Entry<LabWfpClassifyFn>(m, "LabWfpClassify");
    out.count = handle::Entry<LabWfpFilterCountFn>(m, "LabWfpFilterCount");
    out.watch = handle::Entry<LabWfpWatchFn>(m, "LabWfpWatch");
    out.failAdd = handle::Entry<LabWfpFailAddFn>(m, "LabWfpFailAdd");
    out.open = handle::Entry<decltype(&FwpmEngineOpen0)>(m, "FwpmEngineOpen0");
    out.close = handle::Entry<decltype(&FwpmEngineClose0)>(m, "FwpmEngineClose0");
    out.providerAdd = handle::Entry<decltype(&FwpmProviderAdd0)>(m, "FwpmProviderAdd0");
    out.providerDelete = handle::Entry<decltype(&FwpmProviderDeleteByKey0)>(m, "FwpmProviderDeleteByKey0");
    out.filterAdd = handle::Entry<decltype(&FwpmFilterAdd0)>(m, "FwpmFilterAdd0");
    out.filterDelete = handle::Entry<decltype(&FwpmFilterDeleteByKey0)>(m, "FwpmFilterDeleteByKey0");
    out.sublayerAdd = handle::Entry<decltype(&FwpmSubLayerAdd0)>(m, "FwpmSubLayerAdd0");
    out.appId = handle::Entry<decltype(&FwpmGetAppIdFromFileName0)>(m, "FwpmGetAppIdFromFileName0");
    out.freeMemory = handle::Entry<decltype(&FwpmFreeMemory0)>(m, "FwpmFreeMemory0");
    return out;
  }();
  return c;
}

constexpr uint32_t kLayerKeys[4][4] = {
    {0xc38d57d1, 0x4c3305a7, 0xbc7f4f90, 0x820ee6ee},  // connect IPv4
    {0x4a72393b, 0x44bc319f, 0x54bac384, 0xb4b6b3dc},  // connect IPv6
    {0xe1cd9fe7, 0x4273f4b5, 0x2e59c096, 0x50867b48},  // receive/accept IPv4
    {0xa3b42c97, 0x46729f04, 0xe9ce7eb8, 0x7f2583c4},  // receive/accept IPv6
};

// The leftover's own keys, so that Clear finds it again.
constexpr GUID kLeftProvider = {0x6c0ffee1, 0x1ab5, 0x4e57, {0x9a, 0x11, 0x0d, 0xdb, 0x10, 0xc4, 0xa1, 0x11}};
constexpr GUID kLeftFilter = {0x6c0ffee1, 0x1ab5, 0x4e57, {0x9a, 0x11, 0x0d, 0xdb, 0x10, 0xc4, 0xa1, 0x12}};
constexpr GUID kConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr UINT32 kAuthnWinNT = 10;
constexpr UINT32 kPersistent = 1;
constexpr UINT32 kDynamic = 1;
constexpr UINT32 kClearActionRight = 0x8;
// The other program's sublayer: the heaviest weight there is, and a key that the lab orders before the kill
// switch's among equal weights.
constexpr GUID kForeignSublayer = {0x6c0ffe01, 0x1ab5, 0x4e57, {0x9a, 0x11, 0x0d, 0xdb, 0x10, 0xc4, 0xa1, 0x21}};
constexpr GUID kForeignProvider = {0x6c0ffe01, 0x1ab5, 0x4e57, {0x9a, 0x11, 0x0d, 0xdb, 0x10, 0xc4, 0xa1, 0x22}};
constexpr UINT16 kHeaviest = 0xFFFF;
constexpr GUID kAppIdField = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};

// A session that is not dynamic, so that what it adds outlives it.
HANDLE openLasting() {
  HANDLE h = nullptr;
  if (lab().open == nullptr || lab().open(nullptr, kAuthnWinNT, nullptr, nullptr, &h) != ERROR_SUCCESS) return nullptr;
  return h;
}

std::function<void()>& watcher() {
  static std::function<void()> f;
  return f;
}

void __stdcall onChange(void*) {
  if (watcher()) watcher()();
}

}  // namespace

bool Available() { return lab().classify != nullptr; }

Judgement Classify(const Packet& packet) {
  if (!Available() || packet.layer > 3) return {};
  LabWfpPacket p{};
  std::memcpy(p.layer, kLayerKeys[packet.layer], sizeof p.layer);
  std::wstring program = base::Wide(packet.program);
  p.program = packet.program.empty() ? nullptr : program.c_str();
  p.remote = packet.remote.c_str();
  p.proto = packet.proto;
  p.localPort = packet.localPort;
  p.remotePort = packet.remotePort;
  p.localInterface = packet.iface;
  wchar_t by[512];
  int v = lab().classify(&p, by, 512);
  Judgement j;
  j.verdict = v == 1 ? Verdict::kPermit : v == 0 ? Verdict::kBlock : Verdict::kUnknown;
  j.by = base::Narrow(by);
  return j;
}

uint32_t FilterCount() { return Available() ? lab().count() : 0; }

void Watch(const std::function<void()>& f) {
  if (!Available()) return;
  lab().watch(nullptr, nullptr);
  watcher() = f;
  if (watcher()) lab().watch(&onChange, nullptr);
}

void FailAdd(uint32_t nth, uint32_t code) {
  if (Available()) lab().failAdd(nth, code);
}

base::Status Leave(const Leftover& left) {
  HANDLE h = Available() ? openLasting() : nullptr;
  if (h == nullptr) return base::Fail("the lab's filtering platform cannot be opened", base::errc::kUnsupported);
  std::wstring provider = base::Wide(left.provider), service = base::Wide(left.service), name = base::Wide(left.filter);
  FWPM_PROVIDER0 p{};
  p.providerKey = kLeftProvider;
  p.displayData.name = provider.data();
  p.flags = kPersistent;
  p.serviceName = service.empty() ? nullptr : service.data();
  GUID providerKey = kLeftProvider;
  FWPM_FILTER0 f{};
  f.filterKey = kLeftFilter;
  f.displayData.name = name.data();
  f.flags = kPersistent;
  f.providerKey = &providerKey;
  f.layerKey = kConnectV4;
  f.action.type = FWP_ACTION_BLOCK;
  UINT64 id = 0;
  DWORD provided = lab().providerAdd(h, &p, nullptr);
  DWORD filtered = provided == ERROR_SUCCESS ? lab().filterAdd(h, &f, nullptr, &id) : ERROR_SUCCESS;
  lab().close(h);
  if (provided != ERROR_SUCCESS) return base::Fail(base::SystemError("FwpmProviderAdd0", provided));
  if (filtered != ERROR_SUCCESS) return base::Fail(base::SystemError("FwpmFilterAdd0", filtered));
  return base::Ok();
}

base::Result<std::unique_ptr<ForeignPermit>> ForeignPermit::Add(const std::string& program) {
  HANDLE h = nullptr;
  FWPM_SESSION0 session{};
  session.flags = kDynamic;
  if (!Available() || lab().open(nullptr, kAuthnWinNT, nullptr, &session, &h) != ERROR_SUCCESS) {
    return base::Fail("the lab's filtering platform cannot be opened", base::errc::kUnsupported);
  }
  std::unique_ptr<ForeignPermit> owner(
      new ForeignPermit(std::shared_ptr<void>(h, [](void* session) { lab().close(static_cast<HANDLE>(session)); })));
  std::wstring name = L"другая программа";
  FWPM_PROVIDER0 p{};
  p.providerKey = kForeignProvider;
  p.displayData.name = name.data();
  if (DWORD rc = lab().providerAdd(h, &p, nullptr); rc != ERROR_SUCCESS) {
    return base::Fail(base::SystemError("FwpmProviderAdd0", rc));
  }
  GUID providerKey = kForeignProvider;
  FWPM_SUBLAYER0 l{};
  l.subLayerKey = kForeignSublayer;
  l.displayData.name = name.data();
  l.providerKey = &providerKey;
  l.weight = kHeaviest;
  if (DWORD rc = lab().sublayerAdd(h, &l, nullptr); rc != ERROR_SUCCESS) {
    return base::Fail(base::SystemError("FwpmSubLayerAdd0", rc));
  }
  std::wstring path = base::Wide(program);
  FWP_BYTE_BLOB* app = nullptr;
  if (DWORD rc = lab().appId(path.c_str(), &app); rc != ERROR_SUCCESS) {
    return base::Fail(base::SystemError("FwpmGetAppIdFromFileName0", rc));
  }
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = kAppIdField;
  c.matchType = FWP_MATCH_EQUAL;
  c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
  c.conditionValue.byteBlob = app;
  std::wstring filterName = L"другая программа: жёсткое разрешение";
  DWORD added = ERROR_SUCCESS;
  for (const auto& layer : kLayerKeys) {
    FWPM_FILTER0 f{};
    f.displayData.name = filterName.data();
    f.flags = kClearActionRight;
    f.providerKey = &providerKey;
    std::memcpy(&f.layerKey, layer, sizeof f.layerKey);
    f.subLayerKey = kForeignSublayer;
    f.numFilterConditions = 1;
    f.filterCondition = &c;
    f.action.type = FWP_ACTION_PERMIT;
    UINT64 id = 0;
    if (added = lab().filterAdd(h, &f, nullptr, &id); added != ERROR_SUCCESS) break;
  }
  lab().freeMemory(reinterpret_cast<void**>(&app));
  if (added != ERROR_SUCCESS) return base::Fail(base::SystemError("FwpmFilterAdd0", added));
  return owner;
}

void Clear() {
  HANDLE h = Available() ? openLasting() : nullptr;
  if (h == nullptr) return;
  lab().filterDelete(h, &kLeftFilter);
  lab().providerDelete(h, &kLeftProvider);
  lab().close(h);
}

}  // namespace labwfp
