// The filtering platform's calls on Windows, declared here from the platform's documented layouts: the import library
// has the functions, and these few records are all the engine hands over.
#include <windows.h>

#include <objbase.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "service/internal/killswitch/engine.hpp"

namespace wfpabi {

// The strings are borrowed, so the wide copies behind them must live until the call that takes the
// record returns.
struct DisplayData {
  wchar_t* name;
  wchar_t* description;
};

// Counted bytes, not terminated text: size alone marks the end.
struct ByteBlob {
  UINT32 size;
  UINT8* data;
};

struct Session {
  GUID sessionKey;
  DisplayData displayData;
  UINT32 flags;
  UINT32 txnWaitTimeoutInMSec;
  DWORD processId;
  void* sid;
  wchar_t* username;
  BOOL kernelMode;
};

struct Provider {
  GUID providerKey;
  DisplayData displayData;
  UINT32 flags;
  ByteBlob providerData;
  wchar_t* serviceName;
};

struct Sublayer {
  GUID subLayerKey;
  DisplayData displayData;
  UINT32 flags;
  GUID* providerKey;
  ByteBlob providerData;
  UINT16 weight;
};

// IPv4 takes a full bit mask, whereas the IPv6 record below takes a prefix length, hence the two
// converters v4Of and v6Of.
struct V4AddrAndMask {
  UINT32 addr;  // host order
  UINT32 mask;  // host order
};

struct V6AddrAndMask {
  UINT8 addr[16];
  UINT8 prefixLength;
};

// The numbers are part of the system's interface. The type tells the system which member of the
// union in Value to read, so the two must be set together.
enum DataType : UINT32 {
  kEmpty = 0,
  kUint8 = 1,
  kUint16 = 2,
  kUint32 = 3,
  kUint64 = 4,
  kByteBlob = 12,
  kV4AddrMask = 0x100,
  kV6AddrMask = 0x101,
};

// A value: small integers in place, 64-bit ones and everything larger by pointer.
struct Value {
  DataType type;
  union {
    UINT8 uint8;
    UINT16 uint16;
    UINT32 uint32;
    UINT64* uint64;
    ByteBlob* blob;
    V4AddrAndMask* v4;
    V6AddrAndMask* v6;
  };
};

enum MatchType : UINT32 { kEqual = 0, kFlagsAllSet = 6 };

struct FilterCondition {
  GUID fieldKey;
  MatchType matchType;
  Value conditionValue;
};

struct Action {
  UINT32 type;
  GUID filterType;
};

constexpr UINT32 kActionBlock = 0x1001;   // block, terminating
constexpr UINT32 kActionPermit = 0x1002;  // permit, terminating
// Objects added in a dynamic session disappear when it ends, so closing the engine handle, or the
// death of the process, also removes the filters.
constexpr UINT32 kSessionDynamic = 1;
constexpr UINT32 kFilterClearActionRight = 0x8;
constexpr UINT32 kAuthnWinNT = 10;

struct Filter {
  GUID filterKey;
  DisplayData displayData;
  UINT32 flags;
  GUID* providerKey;
  ByteBlob providerData;
  GUID layerKey;
  GUID subLayerKey;
  Value weight;
  UINT32 numFilterConditions;
  FilterCondition* filterCondition;
  Action action;
  // The GUID member sets the union's size to 16 bytes even though only rawContext may be of
  // interest: it starts at 152, reserved follows at 168 and filterId at 176, as asserted below.
  union {
    UINT64 rawContext;
    GUID providerContextKey;
  };
  GUID* reserved;
  UINT64 filterId;
  Value effectiveWeight;
};

// These sizes and offsets hold for 64-bit pointers only, so a 32-bit build stops here instead of
// passing the system records it would misread. After any change to a record they show whether its
// layout still matches.
static_assert(sizeof(Session) == 72 && offsetof(Session, displayData) == 16 && offsetof(Session, flags) == 32 &&
              offsetof(Session, kernelMode) == 64);
static_assert(sizeof(Provider) == 64 && offsetof(Provider, flags) == 32 && offsetof(Provider, serviceName) == 56);
static_assert(sizeof(Sublayer) == 72 && offsetof(Sublayer, providerKey) == 40 && offsetof(Sublayer, weight) == 64);
static_assert(sizeof(Filter) == 200 && offsetof(Filter, displayData) == 16 && offsetof(Filter, flags) == 32 &&
              offsetof(Filter, providerKey) == 40 && offsetof(Filter, layerKey) == 64 &&
              offsetof(Filter, subLayerKey) == 80 && offsetof(Filter, weight) == 96 &&
              offsetof(Filter, numFilterConditions) == 112 && offsetof(Filter, filterCondition) == 120 &&
              offsetof(Filter, action) == 128 && offsetof(Filter, rawContext) == 152 &&
              offsetof(Filter, filterId) == 176 && offsetof(Filter, effectiveWeight) == 184);
static_assert(sizeof(FilterCondition) == 40 && offsetof(FilterCondition, matchType) == 16 &&
              offsetof(FilterCondition, conditionValue) == 24);
// The IPv6 record is 16 address bytes plus one, with no padding because its members are single
// bytes.
static_assert(sizeof(Value) == 16 && sizeof(V4AddrAndMask) == 8 && sizeof(V6AddrAndMask) == 17);

extern "C" {
// C linkage makes these names resolve to the system's functions although they are declared inside
// a namespace.
DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, void* authIdentity, const Session* session,
                             HANDLE* engineHandle);
DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle);
DWORD WINAPI FwpmProviderAdd0(HANDLE engineHandle, const Provider* provider, PSECURITY_DESCRIPTOR sd);
DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const Sublayer* subLayer, PSECURITY_DESCRIPTOR sd);
DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const Filter* filter, PSECURITY_DESCRIPTOR sd, UINT64* id);
DWORD WINAPI FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key);
// The system allocates the blob; the caller must release it with FwpmFreeMemory0, which takes the
// address of the pointer.
DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* fileName, ByteBlob** appId);
void WINAPI FwpmFreeMemory0(void** p);
}

}  // namespace wfpabi

namespace killswitch {
namespace {

GUID toGUID(const Guid& g) {
  GUID out;
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  std::memcpy(out.Data4, g.data4.data(), 8);
  return out;
}

// Turns a system return code into a status, keeping the name of the call with the code so that an
// error tells which step failed.
base::Status check(const char* what, DWORD rc) {
  if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError(what, rc));
  return base::Ok();
}

// The storage that one filter's description points into; it must outlive the add call.
struct marshalled {
  std::wstring name;
  GUID provider;
  UINT64 weight;
  std::vector<wfpabi::FilterCondition> conditions;
  std::vector<UINT64> wide;  // reserved up front: conditions point into it
  std::vector<wfpabi::ByteBlob> blobs;
  std::vector<wfpabi::V4AddrAndMask> v4;
  std::vector<wfpabi::V6AddrAndMask> v6;
  // Points into the other members, so the struct must stay where it is once marshal has filled it:
  // a copy or move would leave these pointers aimed at the old object.
  wfpabi::Filter filter;
};

wfpabi::V4AddrAndMask v4Of(const net::Prefix& p) {
  auto b = p.address().bytes();
  UINT32 addr = UINT32{b[0]} << 24 | UINT32{b[1]} << 16 | UINT32{b[2]} << 8 | b[3];
  // A shift by 32 is undefined in C++, so a zero-length prefix is handled apart. For /12 the shift
  // is 20 and the mask 0xFFF00000.
  UINT32 mask = p.bits() == 0 ? 0 : ~UINT32{0} << (32 - p.bits());
  return {addr, mask};
}

wfpabi::V6AddrAndMask v6Of(const net::Prefix& p) {
  wfpabi::V6AddrAndMask out{};
  // IPv6 needs no byte swapping: the record takes the 16 bytes in address order.
  std::memcpy(out.addr, p.address().bytes().data(), 16);
  out.prefixLength = static_cast<UINT8>(p.bits());
  return out;
}

// Fills a fresh m: storage first, then the conditions, then the filter that points to both. String
// conditions are borrowed from f, not copied, so f must outlive the add call as well as m.
void marshal(const filterSpec& f, marshalled& m) {
  const size_t n = f.conditions.size();
  m.name = base::Wide(f.name);
  m.provider = toGUID(f.providerKey);
  m.weight = f.weight;
  // One condition adds at most one entry to one of these four vectors, so room for n is enough.
  // Without the reserve, a later entry could reallocate a vector and leave the pointers in earlier
  // conditions dangling.
  m.wide.reserve(n);
  m.blobs.reserve(n);
  m.v4.reserve(n);
  m.v6.reserve(n);
  for (const condition& c : f.conditions) {
    wfpabi::FilterCondition wc;
    std::memset(&wc, 0, sizeof wc);
    wc.fieldKey = toGUID(c.field);
    wc.matchType = c.flagsAllSet ? wfpabi::kFlagsAllSet : wfpabi::kEqual;
    auto& v = wc.conditionValue;
    // The branch is chosen by the exact type held. The last two handle a network prefix, so a new
    // kind of value needs its own branch ahead of them.
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, uint8_t>) {
            v.type = wfpabi::kUint8;
            v.uint8 = x;
          } else if constexpr (std::is_same_v<T, uint16_t>) {
            v.type = wfpabi::kUint16;
            v.uint16 = x;
          } else if constexpr (std::is_same_v<T, uint32_t>) {
            v.type = wfpabi::kUint32;
            v.uint32 = x;
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            v.type = wfpabi::kUint64;
            v.uint64 = &m.wide.emplace_back(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            v.type = wfpabi::kByteBlob;
            // The cast only satisfies the field's pointer type; the blob refers to the string's
            // own bytes inside f.
            v.blob = &m.blobs.emplace_back(
                wfpabi::ByteBlob{static_cast<UINT32>(x.size()), reinterpret_cast<UINT8*>(const_cast<char*>(x.data()))});
          } else if (x.address().IsV4()) {
            v.type = wfpabi::kV4AddrMask;
            v.v4 = &m.v4.emplace_back(v4Of(x));
          } else {
            v.type = wfpabi::kV6AddrMask;
            v.v6 = &m.v6.emplace_back(v6Of(x));
          }
        },
        c.value);
    // Copying wc is harmless since its pointers lead to the reserved vectors. The conditions
    // vector itself may grow freely, because its address is taken only after the loop.
    m.conditions.push_back(wc);
  }

  // The records differ in small ways between header sets: zero the whole of it first.
  std::memset(&m.filter, 0, sizeof m.filter);
  m.filter.filterKey = toGUID(f.key);
  m.filter.displayData.name = m.name.data();
  m.filter.providerKey = &m.provider;
  m.filter.layerKey = toGUID(f.layerKey);
  m.filter.subLayerKey = toGUID(f.sublayerKey);
  m.filter.weight.type = wfpabi::kUint64;
  m.filter.weight.uint64 = &m.weight;  // a pointer even for the weight; a one-byte weight would mean a range
  m.filter.numFilterConditions = static_cast<UINT32>(m.conditions.size());
  // A filter with no conditions, such as the catch-all, has count zero and a null pointer and
  // matches all traffic on its layer.
  m.filter.filterCondition = m.conditions.empty() ? nullptr : m.conditions.data();
  m.filter.action.type = f.permit ? wfpabi::kActionPermit : wfpabi::kActionBlock;
  m.filter.flags = f.clearActionRight ? wfpabi::kFilterClearActionRight : 0;
}

class windowsPlatform final : public platform {
 public:
  // Ends a session that is still open. A destructor has no way to report a failure, so the status
  // is dropped.
  ~windowsPlatform() override { (void)Close(); }

  base::Status Open(const std::string& name, const std::string& description) override {
    std::wstring wname = base::Wide(name), wdesc = base::Wide(description);
    wfpabi::Session s;
    std::memset(&s, 0, sizeof s);
    s.displayData.name = wname.data();
    s.displayData.description = wdesc.data();
    s.flags = wfpabi::kSessionDynamic;
    HANDLE h = nullptr;
    // The null server name means the local machine. The handle is stored only on success, so a
    // failed Open leaves engine_ as it was.
    if (auto ok = check("FwpmEngineOpen0", wfpabi::FwpmEngineOpen0(nullptr, wfpabi::kAuthnWinNT, nullptr, &s, &h)); !ok)
      return ok;
    engine_ = h;
    return base::Ok();
  }

  base::Status AddProvider(const Guid& key, const std::string& name) override {
    std::wstring wname = base::Wide(name);
    wfpabi::Provider p;
    std::memset(&p, 0, sizeof p);
    p.providerKey = toGUID(key);
    p.displayData.name = wname.data();
    p.displayData.description = wname.data();
    return check("FwpmProviderAdd0", wfpabi::FwpmProviderAdd0(engine_, &p, nullptr));
  }

  base::Status AddSublayer(const Guid& key, const std::string& name, const Guid& provider, uint16_t weight) override {
    std::wstring wname = base::Wide(name);
    // The sublayer record holds a pointer to the provider key, so the converted key needs a local
    // that lasts through the call.
    GUID providerKey = toGUID(provider);
    wfpabi::Sublayer s;
    std::memset(&s, 0, sizeof s);
    s.subLayerKey = toGUID(key);
    s.displayData.name = wname.data();
    s.displayData.description = wname.data();
    s.providerKey = &providerKey;
    s.weight = weight;
    return check("FwpmSubLayerAdd0", wfpabi::FwpmSubLayerAdd0(engine_, &s, nullptr));
  }

  // The marshalled storage stays on the stack until the call returns. The numeric id the system
  // assigns is ignored, since filters are deleted by their key.
  base::Status AddFilter(const filterSpec& f) override {
    marshalled m;
    marshal(f, m);
    UINT64 id = 0;
    return check("FwpmFilterAdd0", wfpabi::FwpmFilterAdd0(engine_, &m.filter, nullptr, &id));
  }

  base::Status DeleteFilter(const Guid& key) override {
    GUID k = toGUID(key);
    return check("FwpmFilterDeleteByKey0", wfpabi::FwpmFilterDeleteByKey0(engine_, &k));
  }

  base::Status Close() override {
    if (engine_ == nullptr) return base::Ok();
    // The handle is cleared before the close call, so a second Close, the destructor's included,
    // returns Ok without touching it again, even if the first one reported an error.
    HANDLE h = std::exchange(engine_, nullptr);
    return check("FwpmEngineClose0", wfpabi::FwpmEngineClose0(h));
  }

  base::Result<std::string> AppID(const std::string& path) override {
    std::wstring wpath = base::Wide(path);
    wfpabi::ByteBlob* blob = nullptr;
    if (auto ok = check("FwpmGetAppIdFromFileName0", wfpabi::FwpmGetAppIdFromFileName0(wpath.c_str(), &blob)); !ok)
      return base::Fail(ok.error());
    // The identifier is binary and may contain zero bytes, so it is copied by explicit size, and
    // before the system's memory is freed.
    std::string id(reinterpret_cast<const char*>(blob->data), blob->size);
    void* p = blob;
    wfpabi::FwpmFreeMemory0(&p);
    return id;
  }

  base::Result<Guid> NewGuid() override {
    GUID g;
    if (HRESULT hr = CoCreateGuid(&g); FAILED(hr)) return base::Fail(base::SystemError("CoCreateGuid", hr));
    Guid out;
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    std::memcpy(out.data4.data(), g.Data4, 8);
    return out;
  }

  // Short (8.3) components expanded; the path unchanged whenever the system cannot say.
  std::string LongPath(const std::string& path) override {
    // Room for the longest extended-length path, 32767 characters, and its terminator.
    constexpr DWORD kSize = 32768;
    std::u16string u16 = base::ToUtf16(path);
    if (base::FromUtf16(u16) != path) return path;  // not valid text: nothing to convert
    std::wstring in = base::Wide(path);
    std::wstring out(kSize, L'\0');
    DWORD n = GetLongPathNameW(in.c_str(), out.data(), kSize);
    // Zero means the call failed, for instance because the path does not exist; a count of kSize
    // or more is the room it would have needed. Either way the buffer holds no usable result.
    if (n == 0 || n >= kSize) return path;
    // On success the count leaves out the terminator, so this trims the buffer to the text alone.
    out.resize(n);
    return base::Narrow(out);
  }

 private:
  HANDLE engine_ = nullptr;
};

}  // namespace

// The in-memory platform defines the same function, so a build links exactly one of the two files.
std::unique_ptr<platform> systemPlatform() { return std::make_unique<windowsPlatform>(); }

}  // namespace killswitch
