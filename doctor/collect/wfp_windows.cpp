// The filtering platform's engine through its client library, whose entry points are looked up when first used.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/text/encoding.hpp"

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "doctor/collect/wfp.hpp"
#include "os/handle/entry.hpp"

namespace doctor::collect {
namespace {

constexpr UINT32 kAuthnWinNT = 10;
// The filter's context is a provider context's key rather than raw (kHasProviderContext).
constexpr UINT32 kHasProviderContext = 0x4;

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
  // The filter repair's deletion and its undo.
  decltype(&FwpmFilterDeleteByKey0) filterDelete = nullptr;
  decltype(&FwpmFilterAdd0) filterAdd = nullptr;
  bool complete = false;
};

template <typename T>
void look(HMODULE lib, const char* name, T& into) {
  into = handle::Entry<T>(lib, name);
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
    look(lib, "FwpmFilterDeleteByKey0", out.filterDelete);
    look(lib, "FwpmFilterAdd0", out.filterAdd);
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

namespace {

// The filters' own engine session: no settings, so a deletion or an addition outlives it.
class session {
 public:
  static base::Result<session> open() {
    const entries& e = library();
    if (!e.complete || e.filterDelete == nullptr || e.filterAdd == nullptr)
      return base::Wrap("WFP недоступен", base::SystemError("fwpuclnt.dll", ERROR_PROC_NOT_FOUND));
    HANDLE h = nullptr;
    if (DWORD rc = e.open(nullptr, kAuthnWinNT, nullptr, nullptr, &h); rc != 0)
      return base::Wrap("открыть WFP", fwpErr("FwpmEngineOpen0", rc));
    return session(h);
  }
  session(session&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  session& operator=(session&&) = delete;
  ~session() {
    if (h_ != nullptr) library().close(h_);
  }
  HANDLE get() const { return h_; }

 private:
  explicit session(HANDLE h) : h_(h) {}
  HANDLE h_;
};

std::string b64(const void* p, size_t n) {
  return ::text::Base64(std::string_view(static_cast<const char*>(p), p != nullptr ? n : 0));
}

base::Result<std::string> unb64(std::string_view s) {
  auto bytes = ::text::ParseBase64(s);
  if (!bytes) return base::Fail("сохранённый фильтр испорчен");
  return std::string(bytes->begin(), bytes->end());
}

base::Result<GUID> parseGUID(std::string_view s) {
  GUID g{};
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {};
  std::string text(s);
  if (text.size() != 36 || std::sscanf(text.c_str(), "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0],
                                       &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
    return base::Fail("сохранённый фильтр испорчен: ключ");
  g.Data1 = d1;
  g.Data2 = static_cast<unsigned short>(d2);
  g.Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
  if (guidStr(g) != text) return base::Fail("сохранённый фильтр испорчен: ключ");
  return g;
}

// A value's bytes: numbers little-endian as stored, pointed-to values copied whole.
base::Result<std::string> valueBytes(FWP_DATA_TYPE type, const FWP_CONDITION_VALUE0& v) {
  switch (type) {
    case FWP_EMPTY: return std::string();
    case FWP_UINT8: return b64(&v.uint8, 1);
    case FWP_UINT16: return b64(&v.uint16, 2);
    case FWP_UINT32: return b64(&v.uint32, 4);
    case FWP_UINT64: return b64(v.uint64, 8);
    case FWP_INT8: return b64(&v.int8, 1);
    case FWP_INT16: return b64(&v.int16, 2);
    case FWP_INT32: return b64(&v.int32, 4);
    case FWP_INT64: return b64(v.int64, 8);
    case FWP_BYTE_ARRAY16_TYPE: return b64(v.byteArray16, 16);
    case FWP_BYTE_ARRAY6_TYPE: return b64(v.byteArray6, 6);
    case FWP_BYTE_BLOB_TYPE:
    case FWP_SECURITY_DESCRIPTOR_TYPE:
      return v.byteBlob != nullptr ? b64(v.byteBlob->data, v.byteBlob->size) : std::string();
    case FWP_SID: return v.sid != nullptr ? b64(v.sid, GetLengthSid(v.sid)) : std::string();
    case FWP_UNICODE_STRING_TYPE:
      return v.unicodeString != nullptr ? b64(v.unicodeString, (wcslen(v.unicodeString) + 1) * sizeof(wchar_t))
                                        : std::string();
    case FWP_V4_ADDR_MASK: return b64(v.v4AddrMask, sizeof(FWP_V4_ADDR_AND_MASK));
    case FWP_V6_ADDR_MASK: return b64(v.v6AddrMask, sizeof(FWP_V6_ADDR_AND_MASK));
    default: return base::Fail("значение типа " + std::to_string(type) + " не сохранить");
  }
}

// The storage of one filter being added again: every pointer of the record points into it.
struct rebuilt {
  FWPM_FILTER0 f{};
  std::wstring name, description;
  GUID key{}, provider{}, layer{}, subLayer{}, actionKey{}, contextKey{};
  std::string providerData, weight;
  std::vector<FWPM_FILTER_CONDITION0> conds;
  std::vector<std::string> values;  // the bytes each condition's pointer refers to
  FWP_BYTE_BLOB providerBlob{};
  std::vector<FWP_BYTE_BLOB> blobs;
};

base::Status setValue(FWP_DATA_TYPE type, std::string& bytes, FWP_CONDITION_VALUE0& v, FWP_BYTE_BLOB& blob) {
  auto need = [&](size_t n) { return bytes.size() == n ? base::Ok() : base::Fail("сохранённый фильтр испорчен"); };
  auto copy = [&](void* to, size_t n) {
    if (auto st = need(n); !st) return st;
    std::memcpy(to, bytes.data(), n);
    return base::Ok();
  };
  v.type = type;
  switch (type) {
    case FWP_EMPTY: return need(0);
    case FWP_UINT8: return copy(&v.uint8, 1);
    case FWP_UINT16: return copy(&v.uint16, 2);
    case FWP_UINT32: return copy(&v.uint32, 4);
    case FWP_INT8: return copy(&v.int8, 1);
    case FWP_INT16: return copy(&v.int16, 2);
    case FWP_INT32: return copy(&v.int32, 4);
    case FWP_UINT64: v.uint64 = reinterpret_cast<UINT64*>(bytes.data()); return need(8);
    case FWP_INT64: v.int64 = reinterpret_cast<INT64*>(bytes.data()); return need(8);
    case FWP_BYTE_ARRAY16_TYPE: v.byteArray16 = reinterpret_cast<FWP_BYTE_ARRAY16*>(bytes.data()); return need(16);
    case FWP_BYTE_ARRAY6_TYPE: v.byteArray6 = reinterpret_cast<FWP_BYTE_ARRAY6*>(bytes.data()); return need(6);
    case FWP_BYTE_BLOB_TYPE:
    case FWP_SECURITY_DESCRIPTOR_TYPE:
      blob = {static_cast<UINT32>(bytes.size()), reinterpret_cast<UINT8*>(bytes.data())};
      v.byteBlob = &blob;
      return base::Ok();
    case FWP_SID:
      v.sid = reinterpret_cast<SID*>(bytes.data());
      return bytes.size() >= 8 && IsValidSid(v.sid) ? base::Ok() : base::Fail("сохранённый фильтр испорчен");
    case FWP_UNICODE_STRING_TYPE:
      if (bytes.size() < 2 || bytes.size() % 2 != 0 || bytes[bytes.size() - 1] != 0 || bytes[bytes.size() - 2] != 0)
        return base::Fail("сохранённый фильтр испорчен");
      v.unicodeString = reinterpret_cast<wchar_t*>(bytes.data());
      return base::Ok();
    case FWP_V4_ADDR_MASK:
      v.v4AddrMask = reinterpret_cast<FWP_V4_ADDR_AND_MASK*>(bytes.data());
      return need(sizeof(FWP_V4_ADDR_AND_MASK));
    case FWP_V6_ADDR_MASK:
      v.v6AddrMask = reinterpret_cast<FWP_V6_ADDR_AND_MASK*>(bytes.data());
      return need(sizeof(FWP_V6_ADDR_AND_MASK));
    default: return base::Fail("сохранённый фильтр испорчен: тип значения");
  }
}

base::Result<SavedFilter> saveFilter(const FWPM_FILTER0& f) {
  SavedFilter out{.key = guidStr(f.filterKey),
                  .name = text(f.displayData.name),
                  .description = text(f.displayData.description),
                  .flags = static_cast<int64_t>(f.flags),
                  .provider = f.providerKey != nullptr ? guidStr(*f.providerKey) : std::string(),
                  .providerData = b64(f.providerData.data, f.providerData.size),
                  .layer = guidStr(f.layerKey),
                  .subLayer = guidStr(f.subLayerKey),
                  .weightType = f.weight.type,
                  .action = static_cast<int64_t>(f.action.type),
                  .actionKey = guidStr(f.action.filterType)};
  FWP_CONDITION_VALUE0 w{};
  static_assert(sizeof(w) == sizeof(f.weight));
  std::memcpy(&w, &f.weight, sizeof(w));
  auto weight = valueBytes(f.weight.type, w);
  if (!weight) return base::Fail(weight.error());
  out.weight = *weight;
  out.context = (f.flags & kHasProviderContext) != 0 ? b64(&f.providerContextKey, sizeof(GUID))
                                                     : b64(&f.rawContext, sizeof(UINT64));
  for (UINT32 i = 0; i < f.numFilterConditions; ++i) {
    const FWPM_FILTER_CONDITION0& c = f.filterCondition[i];
    auto value = valueBytes(c.conditionValue.type, c.conditionValue);
    if (!value) return base::Fail(value.error());
    out.conditions.push_back({.field = guidStr(c.fieldKey),
                              .match = static_cast<int64_t>(c.matchType),
                              .type = static_cast<int64_t>(c.conditionValue.type),
                              .value = *value});
  }
  return out;
}

base::Status rebuild(const SavedFilter& s, rebuilt& r) {
  auto guid = [](const std::string& text, GUID& into) -> base::Status {
    auto g = parseGUID(text);
    if (!g) return base::Fail(g.error());
    into = *g;
    return base::Ok();
  };
  if (auto st = guid(s.key, r.key); !st) return st;
  if (auto st = guid(s.layer, r.layer); !st) return st;
  if (auto st = guid(s.subLayer, r.subLayer); !st) return st;
  if (auto st = guid(s.actionKey, r.actionKey); !st) return st;
  r.f.filterKey = r.key;
  r.name = base::Wide(s.name);
  r.description = base::Wide(s.description);
  r.f.displayData.name = r.name.data();
  r.f.displayData.description = s.description.empty() ? nullptr : r.description.data();
  r.f.flags = static_cast<UINT32>(s.flags);
  if (!s.provider.empty()) {
    if (auto st = guid(s.provider, r.provider); !st) return st;
    r.f.providerKey = &r.provider;
  }
  auto data = unb64(s.providerData);
  if (!data) return base::Fail(data.error());
  r.providerData = std::move(*data);
  r.f.providerData = {static_cast<UINT32>(r.providerData.size()),
                      r.providerData.empty() ? nullptr : reinterpret_cast<UINT8*>(r.providerData.data())};
  r.f.layerKey = r.layer;
  r.f.subLayerKey = r.subLayer;
  auto weight = unb64(s.weight);
  if (!weight) return base::Fail(weight.error());
  r.weight = std::move(*weight);
  r.values.reserve(s.conditions.size());
  r.blobs.resize(s.conditions.size() + 1);
  FWP_CONDITION_VALUE0 w{};
  if (auto st = setValue(static_cast<FWP_DATA_TYPE>(s.weightType), r.weight, w, r.blobs.back()); !st) return st;
  std::memcpy(&r.f.weight, &w, sizeof(w));
  r.f.action.type = static_cast<FWP_ACTION_TYPE>(s.action);
  r.f.action.filterType = r.actionKey;
  auto context = unb64(s.context);
  if (!context) return base::Fail(context.error());
  if ((r.f.flags & kHasProviderContext) != 0) {
    if (context->size() != sizeof(GUID)) return base::Fail("сохранённый фильтр испорчен");
    std::memcpy(&r.f.providerContextKey, context->data(), sizeof(GUID));
  } else {
    if (context->size() != sizeof(UINT64)) return base::Fail("сохранённый фильтр испорчен");
    std::memcpy(&r.f.rawContext, context->data(), sizeof(UINT64));
  }
  for (size_t i = 0; i < s.conditions.size(); ++i) {
    const SavedCondition& c = s.conditions[i];
    FWPM_FILTER_CONDITION0 out{};
    if (auto st = guid(c.field, out.fieldKey); !st) return st;
    out.matchType = static_cast<FWP_MATCH_TYPE>(c.match);
    auto bytes = unb64(c.value);
    if (!bytes) return base::Fail(bytes.error());
    r.values.push_back(std::move(*bytes));
    if (auto st = setValue(static_cast<FWP_DATA_TYPE>(c.type), r.values.back(), out.conditionValue, r.blobs[i]); !st)
      return st;
    r.conds.push_back(out);
  }
  r.f.numFilterConditions = static_cast<UINT32>(r.conds.size());
  r.f.filterCondition = r.conds.empty() ? nullptr : r.conds.data();
  return base::Ok();
}

}  // namespace

base::Result<std::vector<SavedFilter>> wfpSaveFilters(const std::vector<std::string>& keys) {
  auto s = session::open();
  if (!s) return base::Fail(s.error());
  const entries& e = library();
  HANDLE en = nullptr;
  if (DWORD rc = e.filterEnumOpen(s->get(), nullptr, &en); rc != 0)
    return base::Fail(fwpErr("FwpmFilterCreateEnumHandle0", rc));
  std::vector<SavedFilter> found;
  base::Status failed = base::Ok();
  while (failed) {
    FWPM_FILTER0** page = nullptr;
    UINT32 n = 0;
    if (DWORD rc = e.filterEnum(s->get(), en, kWFPFilterPage, &page, &n); rc != 0) {
      failed = base::Fail(fwpErr("FwpmFilterEnum0", rc));
      break;
    }
    for (UINT32 i = 0; i < n && failed; ++i) {
      if (std::find(keys.begin(), keys.end(), guidStr(page[i]->filterKey)) == keys.end()) continue;
      auto saved = saveFilter(*page[i]);
      if (!saved) {
        failed = base::Wrap("фильтр " + guidStr(page[i]->filterKey), saved.error());
      } else {
        found.push_back(std::move(*saved));
      }
    }
    if (page != nullptr) e.freeMemory(reinterpret_cast<void**>(&page));
    if (n < kWFPFilterPage) break;
  }
  e.filterEnumClose(s->get(), en);
  if (!failed) return base::Fail(failed.error());
  for (const std::string& k : keys) {
    if (std::none_of(found.begin(), found.end(), [&](const SavedFilter& f) { return f.key == k; }))
      return base::Fail("фильтр " + k + " не найден");
  }
  return found;
}

base::Status wfpDeleteFilter(std::string_view key) {
  auto g = parseGUID(key);
  if (!g) return base::Wrap("ключ фильтра", base::Error("«" + std::string(key) + "» — не GUID", base::errc::kInvalid));
  auto s = session::open();
  if (!s) return base::Fail(s.error());
  // A filter that is already gone is the platform's not-found code, which the repair reports with the filter.
  if (DWORD rc = library().filterDelete(s->get(), &*g); rc != 0)
    return base::Fail(fwpErr("FwpmFilterDeleteByKey0", rc));
  return base::Ok();
}

base::Status wfpAddFilter(const SavedFilter& f) {
  rebuilt r;
  if (auto st = rebuild(f, r); !st) return st;
  auto s = session::open();
  if (!s) return base::Fail(s.error());
  UINT64 id = 0;
  DWORD rc = library().filterAdd(s->get(), &r.f, nullptr, &id);
  if (rc != 0 && rc != static_cast<DWORD>(FWP_E_ALREADY_EXISTS)) return base::Fail(fwpErr("FwpmFilterAdd0", rc));
  return base::Ok();
}

}  // namespace doctor::collect
