// The filtering platform's engine through its client library, whose entry points are looked up when first used.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
// clang-format on

#include <cstdio>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "doctor/collect/wfp.hpp"

namespace doctor::collect {
namespace {

constexpr UINT32 kAuthnWinNT = 10;

struct entries {
  decltype(&FwpmEngineOpen0) open = nullptr;
  decltype(&FwpmEngineClose0) close = nullptr;
  decltype(&FwpmFreeMemory0) freeMemory = nullptr;
  decltype(&FwpmFilterCreateEnumHandle0) filterEnumOpen = nullptr;
  decltype(&FwpmFilterEnum0) filterEnum = nullptr;
  decltype(&FwpmFilterDestroyEnumHandle0) filterEnumClose = nullptr;
  // The provider listing may be missing; then the providers are left out.
  decltype(&FwpmProviderCreateEnumHandle0) providerEnumOpen = nullptr;
  decltype(&FwpmProviderEnum0) providerEnum = nullptr;
  decltype(&FwpmProviderDestroyEnumHandle0) providerEnumClose = nullptr;
  bool complete = false;
};

template <typename T>
void look(HMODULE lib, const char* name, T& into) {
  into = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

const entries& library() {
  static const entries e = [] {
    entries out;
    HMODULE lib = LoadLibraryW(L"fwpuclnt.dll");
    if (lib == nullptr) return out;
    look(lib, "FwpmEngineOpen0", out.open);
    look(lib, "FwpmEngineClose0", out.close);
    look(lib, "FwpmFreeMemory0", out.freeMemory);
    look(lib, "FwpmFilterCreateEnumHandle0", out.filterEnumOpen);
    look(lib, "FwpmFilterEnum0", out.filterEnum);
    look(lib, "FwpmFilterDestroyEnumHandle0", out.filterEnumClose);
    look(lib, "FwpmProviderCreateEnumHandle0", out.providerEnumOpen);
    look(lib, "FwpmProviderEnum0", out.providerEnum);
    look(lib, "FwpmProviderDestroyEnumHandle0", out.providerEnumClose);
    out.complete =
        out.open && out.close && out.freeMemory && out.filterEnumOpen && out.filterEnum && out.filterEnumClose;
    return out;
  }();
  return e;
}

std::string guidStr(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string text(const wchar_t* w) { return w != nullptr ? base::Narrow(w) : std::string(); }

base::Error fwpErr(const char* what, DWORD code) { return base::SystemError(what, code); }

class engine final : public WFPEngine {
 public:
  explicit engine(HANDLE h) : h_(h) {}
  ~engine() override {
    const entries& e = library();
    if (providerEnum_ != nullptr) e.providerEnumClose(h_, providerEnum_);
    if (filterEnum_ != nullptr) e.filterEnumClose(h_, filterEnum_);
    e.close(h_);
  }
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  base::Status openProviders() override {
    const entries& e = library();
    if (e.providerEnumOpen == nullptr || e.providerEnum == nullptr || e.providerEnumClose == nullptr)
      return base::Fail("нет перечисления поставщиков", base::errc::kUnsupported);
    if (DWORD rc = e.providerEnumOpen(h_, nullptr, &providerEnum_); rc != 0) {
      providerEnum_ = nullptr;
      return base::Fail(fwpErr("FwpmProviderCreateEnumHandle0", rc));
    }
    return base::Ok();
  }

  base::Result<std::vector<WFPProvider>> providers(uint32_t max) override {
    const entries& e = library();
    FWPM_PROVIDER0** page = nullptr;
    UINT32 n = 0;
    if (DWORD rc = e.providerEnum(h_, providerEnum_, max, &page, &n); rc != 0)
      return base::Fail(fwpErr("FwpmProviderEnum0", rc));
    std::vector<WFPProvider> out;
    for (UINT32 i = 0; i < n; ++i) {
      const FWPM_PROVIDER0& p = *page[i];
      out.push_back({.Key = guidStr(p.providerKey),
                     .Name = text(p.displayData.name),
                     .Description = text(p.displayData.description),
                     .ServiceName = text(p.serviceName),
                     .Persistent = (p.flags & kWFPPersistent) != 0});
    }
    if (page != nullptr) e.freeMemory(reinterpret_cast<void**>(&page));
    return out;
  }

  base::Status openFilters() override {
    const entries& e = library();
    if (DWORD rc = e.filterEnumOpen(h_, nullptr, &filterEnum_); rc != 0) {
      filterEnum_ = nullptr;
      return base::Fail(fwpErr("FwpmFilterCreateEnumHandle0", rc));
    }
    return base::Ok();
  }

  base::Result<std::vector<WFPRawFilter>> filters(uint32_t max) override {
    const entries& e = library();
    FWPM_FILTER0** page = nullptr;
    UINT32 n = 0;
    if (DWORD rc = e.filterEnum(h_, filterEnum_, max, &page, &n); rc != 0)
      return base::Fail(fwpErr("FwpmFilterEnum0", rc));
    std::vector<WFPRawFilter> out;
    for (UINT32 i = 0; i < n; ++i) {
      const FWPM_FILTER0& f = *page[i];
      out.push_back({.Key = guidStr(f.filterKey),
                     .Name = text(f.displayData.name),
                     .Description = text(f.displayData.description),
                     .ProviderKey = f.providerKey != nullptr ? guidStr(*f.providerKey) : std::string(),
                     .LayerKey = guidStr(f.layerKey),
                     .Flags = f.flags,
                     .Conditions = f.numFilterConditions,
                     .ActionType = static_cast<uint32_t>(f.action.type)});
    }
    if (page != nullptr) e.freeMemory(reinterpret_cast<void**>(&page));
    return out;
  }

 private:
  HANDLE h_;
  HANDLE providerEnum_ = nullptr;
  HANDLE filterEnum_ = nullptr;
};

}  // namespace

base::Result<std::unique_ptr<WFPEngine>> wfpOpen() {
  const entries& e = library();
  if (!e.complete) {
    return base::Wrap("WFP недоступен", base::SystemError("fwpuclnt.dll", ERROR_PROC_NOT_FOUND));
  }
  HANDLE h = nullptr;
  // No session settings: the session is not dynamic, so nothing it reads or deletes depends on its lifetime.
  if (DWORD rc = e.open(nullptr, kAuthnWinNT, nullptr, nullptr, &h); rc != 0) {
    return base::Wrap("открыть WFP", fwpErr("FwpmEngineOpen0", rc));
  }
  return std::unique_ptr<WFPEngine>(std::make_unique<engine>(h));
}

}  // namespace doctor::collect
