// The lab's filtering platform for Wine, whose own library refuses to open an engine and aborts on a deletion.
//
// It keeps the providers, sublayers and filters that programs add, ends a dynamic session's objects when its handle
// closes (and all of them with the process), refuses what the system refuses, and judges packets the way the system
// arbitrates (see LabWfpClassify). It is written from the platform's public types, independently of the engine it
// tests.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fwpmu.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "labwfp.h"

namespace {

// Flags and keys that the platform defines and the headers here lack.
constexpr UINT32 kSessionDynamic = 0x1;
constexpr UINT32 kObjectPersistent = 0x1;
constexpr UINT32 kFilterBoottime = 0x2;
constexpr UINT32 kFilterClearActionRight = 0x8;
constexpr UINT32 kLoopbackFlag = 0x1;
constexpr UINT32 kAuthnWinNT = 10;
constexpr UINT32 kAuthnDefault = 0xFFFFFFFF;
constexpr DWORD kUnknownAuthnService = 1747;

constexpr GUID kConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kOutTransportV4 = {0x09e61aea, 0xd214, 0x46e2, {0x9b, 0x21, 0xb2, 0x6b, 0x0b, 0x2f, 0x28, 0xc8}};
constexpr GUID kOutTransportV6 = {0xe1735bde, 0x013f, 0x4655, {0xb3, 0x51, 0xa4, 0x9e, 0x15, 0x76, 0x2d, 0xf0}};
constexpr GUID kOutPacketV4 = {0x1e5c9fae, 0x8a84, 0x4135, {0xa3, 0x31, 0x95, 0x0b, 0x54, 0x22, 0x9e, 0xcd}};
constexpr GUID kOutPacketV6 = {0xa3b3ab6b, 0x3564, 0x488c, {0x91, 0x17, 0xf3, 0x4e, 0x82, 0x14, 0x27, 0x63}};

constexpr GUID kAppID = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};

struct guidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};
bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool zero(const GUID& g) { return same(g, GUID{}); }

struct layerInfo {
  GUID key;
  bool v6;
  bool ale;  // judged by LabWfpClassify
};
constexpr layerInfo kLayers[] = {
    {kConnectV4, false, true},    {kConnectV6, true, true},        {kAcceptV4, false, true},
    {kAcceptV6, true, true},      {kOutTransportV4, false, false}, {kOutTransportV6, true, false},
    {kOutPacketV4, false, false}, {kOutPacketV6, true, false},
};
const layerInfo* findLayer(const GUID& key) {
  for (const auto& l : kLayers)
    if (same(l.key, key)) return &l;
  return nullptr;
}

// A condition as stored: the value copied out of the caller's memory.
struct cond {
  GUID field;
  FWP_MATCH_TYPE match;
  FWP_DATA_TYPE type;
  UINT64 number = 0;
  std::vector<UINT8> bytes;  // an application identifier, or 16 address bytes
  UINT32 v4addr = 0, v4mask = 0;
  UINT8 prefix = 0;
};

struct filter {
  GUID key;
  UINT64 id;
  std::wstring name;
  UINT32 flags = 0;
  bool hasProvider = false;
  GUID provider{};
  GUID layer;
  GUID sublayer;
  UINT64 weight;
  bool permit;
  std::vector<cond> conds;
  UINT64 session;
};

struct sublayer {
  UINT16 weight;
  UINT64 session;
};

// A provider as added: its display data, flags and service name, so that a listing shows what the system's does.
struct providerRec {
  UINT64 session = 0;
  std::wstring name, description, service;
  UINT32 flags = 0;
};

// An enumeration: a snapshot of the filters' ids taken when it was made, and how far it has been read.
struct enumeration {
  UINT64 session;
  std::vector<UINT64> ids;
  size_t next = 0;
};

// A provider enumeration: the providers' keys when it was made, and how far it has been read.
struct providerEnumeration {
  UINT64 session;
  std::vector<GUID> keys;
  size_t next = 0;
};

struct sessionRec {
  bool dynamic = false;
  DWORD pid = 0;
};

// The platform's objects, shared by every process of the machine (of the run's wine server), and what only this
// process keeps: its engine and enumeration handles, and the tests' hooks.
struct state {
  // Shared.
  std::map<UINT64, sessionRec> sessions;  // session id -> its record
  std::map<GUID, providerRec, guidLess> providers;
  std::map<GUID, sublayer, guidLess> sublayers;
  std::vector<filter> filters;  // in the order they were added
  UINT64 nextID = 1;
  UINT64 nextSession = 1;
  // This process's.
  std::map<UINT64, UINT64> handles;     // engine handle value -> session id
  std::map<UINT64, enumeration> enums;  // handle value -> enumeration
  std::map<UINT64, providerEnumeration> providerEnums;
  UINT64 nextHandle = 0x5100;
  UINT32 failAddIn = 0;
  DWORD failAddCode = 0;
  void(__stdcall* onChange)(void*) = nullptr;
  void* onChangeContext = nullptr;
};

state& st() {
  static state s;
  return s;
}

void endSessionLocked(state& s, UINT64 session);

// The shared part lives in a named section under a named mutex: read in when the lock is taken, written back when it
// is released. Sessions of processes that have ended are ended on the way in, as the system ends them.
class shared {
 public:
  static shared& get() {
    static shared one;
    return one;
  }
  bool usable() const { return view_ != nullptr; }
  void lock() {
    WaitForSingleObject(mutex_, INFINITE);  // an abandoned mutex is ours all the same
    load(st());
  }
  void unlock() {
    save(st());
    ReleaseMutex(mutex_);
  }

 private:
  static constexpr size_t kSize = 16 << 20;
  static constexpr UINT32 kMagic = 0x324C5750;  // "PWL2": the layout with the providers' display data

  shared() {
    mutex_ = CreateMutexW(nullptr, FALSE, L"Local\\OrvantaLabWfpLock");
    section_ =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, L"Local\\OrvantaLabWfpState");
    if (section_ != nullptr) view_ = static_cast<UINT8*>(MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, kSize));
  }

  // One description of the shared part, run by a writer to store it and by a reader to take it back.
  struct writer {
    std::vector<UINT8> out;
    template <typename T>
    void field(const T& v) {
      auto* b = reinterpret_cast<const UINT8*>(&v);
      out.insert(out.end(), b, b + sizeof v);
    }
    void field(const std::vector<UINT8>& v) {
      field<UINT64>(v.size());
      out.insert(out.end(), v.begin(), v.end());
    }
    void field(const std::wstring& v) {
      field<UINT64>(v.size());
      auto* b = reinterpret_cast<const UINT8*>(v.data());
      out.insert(out.end(), b, b + v.size() * sizeof(wchar_t));
    }
    template <typename M, typename F>
    void map(M& m, F each) {
      field<UINT64>(m.size());
      for (auto& [k, v] : m) {
        auto key = k;
        each(key, v);
      }
    }
    template <typename L, typename F>
    void list(L& l, F each) {
      field<UINT64>(l.size());
      for (auto& v : l) each(v);
    }
  };
  struct reader {
    const UINT8* at;
    const UINT8* end;
    bool ok = true;
    bool take(void* p, size_t n) {
      if (!ok || static_cast<size_t>(end - at) < n) return ok = false;
      std::memcpy(p, at, n);
      at += n;
      return true;
    }
    template <typename T>
    void field(T& v) {
      take(&v, sizeof v);
    }
    void field(std::vector<UINT8>& v) {
      UINT64 n = 0;
      field(n);
      if (!ok || n > static_cast<size_t>(end - at)) return void(ok = false);
      v.resize(n);
      take(v.data(), n);
    }
    void field(std::wstring& v) {
      UINT64 n = 0;
      field(n);
      if (!ok || n > static_cast<size_t>(end - at) / sizeof(wchar_t)) return void(ok = false);
      v.resize(n);
      take(v.data(), n * sizeof(wchar_t));
    }
    template <typename M, typename F>
    void map(M& m, F each) {
      UINT64 n = 0;
      field(n);
      for (; ok && n > 0; n--) {
        typename M::key_type k{};
        typename M::mapped_type v{};
        each(k, v);
        if (ok) m[k] = std::move(v);
      }
    }
    template <typename L, typename F>
    void list(L& l, F each) {
      UINT64 n = 0;
      field(n);
      for (; ok && n > 0; n--) {
        typename L::value_type v{};
        each(v);
        if (ok) l.push_back(std::move(v));
      }
    }
  };

  template <typename IO>
  static void transfer(IO& io, state& s) {
    auto fields = [&](auto&... v) { (io.field(v), ...); };
    fields(s.nextID, s.nextSession);
    io.map(s.sessions, [&](UINT64& id, sessionRec& r) { fields(id, r.dynamic, r.pid); });
    io.map(s.providers,
           [&](GUID& key, providerRec& p) { fields(key, p.session, p.name, p.description, p.service, p.flags); });
    io.map(s.sublayers, [&](GUID& key, sublayer& l) { fields(key, l.weight, l.session); });
    io.list(s.filters, [&](filter& f) {
      fields(f.key, f.id, f.name, f.flags, f.hasProvider, f.provider, f.layer, f.sublayer, f.weight, f.permit,
             f.session);
      io.list(f.conds,
              [&](cond& c) { fields(c.field, c.match, c.type, c.number, c.bytes, c.v4addr, c.v4mask, c.prefix); });
    });
  }

  static bool alive(DWORD pid) {
    if (pid == GetCurrentProcessId()) return true;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (p == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    bool running = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
    CloseHandle(p);
    return running;
  }

  void load(state& s) {
    s.sessions.clear();
    s.providers.clear();
    s.sublayers.clear();
    s.filters.clear();
    if (view_ == nullptr) return;
    UINT32 magic;
    UINT64 size;
    std::memcpy(&magic, view_, sizeof magic);
    std::memcpy(&size, view_ + 8, sizeof size);
    if (magic != kMagic || size > kSize - 16) return;
    reader r{view_ + 16, view_ + 16 + size};
    transfer(r, s);
    std::vector<UINT64> dead;
    for (const auto& [id, rec] : s.sessions)
      if (!alive(rec.pid)) dead.push_back(id);
    for (UINT64 id : dead) endSessionLocked(s, id);
  }

  void save(state& s) {
    if (view_ == nullptr) return;
    writer w;
    transfer(w, s);
    if (w.out.size() > kSize - 16) return;  // too much to keep: the last state that fitted stays
    std::memcpy(view_ + 16, w.out.data(), w.out.size());
    UINT64 size = w.out.size();
    std::memcpy(view_ + 8, &size, sizeof size);
    std::memcpy(view_, &kMagic, sizeof kMagic);
  }

  HANDLE mutex_ = nullptr;
  HANDLE section_ = nullptr;
  UINT8* view_ = nullptr;
};

// Holds the platform's lock; the shared objects are current while it lives.
class access {
 public:
  access() { shared::get().lock(); }
  ~access() { shared::get().unlock(); }
  access(const access&) = delete;
  access& operator=(const access&) = delete;
  state& s = st();
};

void notify() {
  void(__stdcall * cb)(void*) = nullptr;
  void* ctx = nullptr;
  {
    access a;
    cb = a.s.onChange;
    ctx = a.s.onChangeContext;
  }
  if (cb != nullptr) cb(ctx);
}

UINT64 handleValue(HANDLE h) { return reinterpret_cast<UINT64>(h); }

// The session an engine handle of this process stands for; 0 for none.
UINT64 sessionOf(HANDLE h) {
  auto it = st().handles.find(handleValue(h));
  if (it == st().handles.end() || st().sessions.count(it->second) == 0) return 0;
  return it->second;
}
bool knownSession(HANDLE h) { return sessionOf(h) != 0; }

// A new handle of this process (engines and enumerations share the numbering).
UINT64 newHandle(state& s) {
  UINT64 h = s.nextHandle;
  s.nextHandle += 4;
  return h;
}

// The enumeration behind a handle, when the engine is open and made it; null otherwise.
template <typename E>
E* enumOf(std::map<UINT64, E>& enums, HANDLE engineHandle, HANDLE enumHandle) {
  if (!knownSession(engineHandle)) return nullptr;
  auto it = enums.find(handleValue(enumHandle));
  return it == enums.end() || it->second.session != handleValue(engineHandle) ? nullptr : &it->second;
}

// The start of an enumeration's next batch: the enumeration behind the handle, with the outputs emptied; or the
// refusal of a bad handle or a missing output.
template <typename E, typename T>
DWORD batchOf(std::map<UINT64, E>& enums, HANDLE engineHandle, HANDLE enumHandle, T*** entries, UINT32* returned,
              E*& e) {
  e = enumOf(enums, engineHandle, enumHandle);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (entries == nullptr || returned == nullptr) return FWP_E_NULL_POINTER;
  *entries = nullptr;
  *returned = 0;
  return ERROR_SUCCESS;
}

// Ends an enumeration of the engine's session.
template <typename E>
DWORD closeEnum(std::map<UINT64, E>& enums, HANDLE engineHandle, HANDLE enumHandle) {
  if (enumOf(enums, engineHandle, enumHandle) == nullptr) return ERROR_INVALID_HANDLE;
  enums.erase(handleValue(enumHandle));
  return ERROR_SUCCESS;
}
bool dynamicSession(HANDLE h) { return st().sessions.at(sessionOf(h)).dynamic; }

GUID newKey() {
  GUID g;
  CoCreateGuid(&g);
  return g;
}

// The identifier the system gives a program: its full long path in device form, lower case, as UTF-16 with the
// terminating zero.
std::wstring appIdText(const wchar_t* path) {
  wchar_t full[32768];
  DWORD n = GetFullPathNameW(path, 32768, full, nullptr);
  std::wstring p = (n > 0 && n < 32768) ? std::wstring(full, n) : std::wstring(path);
  wchar_t longer[32768];
  n = GetLongPathNameW(p.c_str(), longer, 32768);
  if (n > 0 && n < 32768) p.assign(longer, n);
  if (p.size() >= 2 && p[1] == L':') {
    wchar_t drive = static_cast<wchar_t>(std::towupper(p[0]));
    p = L"\\device\\harddiskvolume" + std::to_wstring(drive - L'A' + 1) + p.substr(2);
  }
  for (auto& c : p) c = static_cast<wchar_t>(std::towlower(c));
  return p;
}

std::vector<UINT8> blobOf(const std::wstring& text) {
  std::vector<UINT8> b((text.size() + 1) * sizeof(wchar_t));
  std::memcpy(b.data(), text.c_str(), b.size());
  return b;
}

// Judging packets asks for the same few programs over and over; their identifiers are kept.
std::vector<UINT8> knownAppId(const wchar_t* path) {
  static std::mutex mu;
  static std::map<std::wstring, std::vector<UINT8>> known;
  std::lock_guard lock(mu);
  auto [it, added] = known.try_emplace(path);
  if (added) it->second = blobOf(appIdText(path));
  return it->second;
}

bool contiguous(UINT32 mask) { return (~mask & (~mask + 1)) == 0; }

// A condition checked against its field and the layer, as the system checks it on add.
DWORD readCondition(const FWPM_FILTER_CONDITION0& c, const layerInfo& l, cond& out) {
  out.field = c.fieldKey;
  out.match = c.matchType;
  out.type = c.conditionValue.type;
  const auto& v = c.conditionValue;
  const bool flagsMatch = c.matchType == FWP_MATCH_FLAGS_ALL_SET || c.matchType == FWP_MATCH_FLAGS_ANY_SET ||
                          c.matchType == FWP_MATCH_FLAGS_NONE_SET;
  if (same(c.fieldKey, kFlags)) {
    if (v.type != FWP_UINT32) return FWP_E_TYPE_MISMATCH;
    if (!flagsMatch && c.matchType != FWP_MATCH_EQUAL) return ERROR_NOT_SUPPORTED;
    out.number = v.uint32;
    return ERROR_SUCCESS;
  }
  if (flagsMatch) return FWP_E_MATCH_TYPE_MISMATCH;
  if (c.matchType != FWP_MATCH_EQUAL) return ERROR_NOT_SUPPORTED;  // not modelled here
  if (same(c.fieldKey, kAppID)) {
    if (v.type != FWP_BYTE_BLOB_TYPE) return FWP_E_TYPE_MISMATCH;
    if (v.byteBlob == nullptr || (v.byteBlob->size > 0 && v.byteBlob->data == nullptr)) return FWP_E_NULL_POINTER;
    out.bytes.assign(v.byteBlob->data, v.byteBlob->data + v.byteBlob->size);
    return ERROR_SUCCESS;
  }
  if (same(c.fieldKey, kRemoteAddress)) {
    if (!l.v6 && v.type == FWP_V4_ADDR_MASK) {
      if (v.v4AddrMask == nullptr) return FWP_E_NULL_POINTER;
      if (!contiguous(v.v4AddrMask->mask)) return FWP_E_INVALID_NET_MASK;
      out.v4addr = v.v4AddrMask->addr;
      out.v4mask = v.v4AddrMask->mask;
      return ERROR_SUCCESS;
    }
    if (!l.v6 && v.type == FWP_UINT32) {
      out.v4addr = v.uint32;
      out.v4mask = 0xFFFFFFFF;
      out.type = FWP_V4_ADDR_MASK;
      return ERROR_SUCCESS;
    }
    if (l.v6 && v.type == FWP_V6_ADDR_MASK) {
      if (v.v6AddrMask == nullptr) return FWP_E_NULL_POINTER;
      if (v.v6AddrMask->prefixLength > 128) return FWP_E_INVALID_NET_MASK;
      out.bytes.assign(v.v6AddrMask->addr, v.v6AddrMask->addr + 16);
      out.prefix = v.v6AddrMask->prefixLength;
      return ERROR_SUCCESS;
    }
    return FWP_E_TYPE_MISMATCH;
  }
  if (same(c.fieldKey, kProtocol)) {
    if (v.type != FWP_UINT8) return FWP_E_TYPE_MISMATCH;
    out.number = v.uint8;
    return ERROR_SUCCESS;
  }
  if (same(c.fieldKey, kLocalPort) || same(c.fieldKey, kRemotePort)) {
    if (v.type != FWP_UINT16) return FWP_E_TYPE_MISMATCH;
    out.number = v.uint16;
    return ERROR_SUCCESS;
  }
  if (same(c.fieldKey, kLocalInterface)) {
    if (v.type != FWP_UINT64) return FWP_E_TYPE_MISMATCH;
    if (v.uint64 == nullptr) return FWP_E_NULL_POINTER;
    out.number = *v.uint64;
    return ERROR_SUCCESS;
  }
  return FWP_E_CONDITION_NOT_FOUND;
}

// The weight as the system orders filters: an explicit 64-bit weight, a range 0..15 in the top bits, or automatic.
DWORD readWeight(const FWP_VALUE0& w, UINT64& out) {
  switch (w.type) {
    case FWP_EMPTY: out = 0; return ERROR_SUCCESS;
    case FWP_UINT8:
      if (w.uint8 > 15) return FWP_E_INVALID_WEIGHT;
      out = UINT64{w.uint8} << 60;
      return ERROR_SUCCESS;
    case FWP_UINT64:
      if (w.uint64 == nullptr) return FWP_E_NULL_POINTER;
      out = *w.uint64;
      return ERROR_SUCCESS;
    default: return FWP_E_INVALID_WEIGHT;
  }
}

// What one packet presents to the conditions.
struct packetView {
  const layerInfo* layer;
  std::vector<UINT8> appId;
  bool hasApp;
  UINT8 addr[16];
  UINT32 v4;
  bool loopback;
  UINT8 proto;
  UINT16 localPort, remotePort;
  UINT64 iface;
};

bool matches(const cond& c, const packetView& p) {
  if (same(c.field, kFlags)) {
    UINT32 flags = p.loopback ? kLoopbackFlag : 0;
    UINT32 want = static_cast<UINT32>(c.number);
    switch (c.match) {
      case FWP_MATCH_FLAGS_ALL_SET: return (flags & want) == want;
      case FWP_MATCH_FLAGS_ANY_SET: return (flags & want) != 0;
      case FWP_MATCH_FLAGS_NONE_SET: return (flags & want) == 0;
      default: return flags == want;
    }
  }
  if (same(c.field, kAppID)) return p.hasApp && c.bytes == p.appId;
  if (same(c.field, kRemoteAddress)) {
    if (c.type == FWP_V4_ADDR_MASK) return (p.v4 & c.v4mask) == (c.v4addr & c.v4mask);
    for (int bit = 0; bit < c.prefix; bit++) {
      UINT8 m = static_cast<UINT8>(0x80 >> (bit % 8));
      if ((p.addr[bit / 8] & m) != (c.bytes[bit / 8] & m)) return false;
    }
    return true;
  }
  if (same(c.field, kProtocol)) return p.proto == c.number;
  if (same(c.field, kLocalPort)) return p.localPort == c.number;
  if (same(c.field, kRemotePort)) return p.remotePort == c.number;
  if (same(c.field, kLocalInterface)) return p.iface == c.number;
  return false;
}

// Conditions on one field are alternatives; conditions on different fields must all hold.
bool matches(const filter& f, const packetView& p) {
  std::map<GUID, bool, guidLess> byField;
  for (const cond& c : f.conds) byField[c.field] |= matches(c, p);
  return std::all_of(byField.begin(), byField.end(), [](const auto& e) { return e.second; });
}

void copyName(const std::wstring& name, wchar_t* out, uint32_t cap) {
  if (out == nullptr || cap == 0) return;
  size_t n = std::min<size_t>(name.size(), cap - 1);
  std::wmemcpy(out, name.data(), n);
  out[n] = L'\0';
}

// What the platform refuses of any object it adds: an unknown handle, no object, no display name, and a lasting
// object from a session that ends. Called with the lock held.
template <typename T>
DWORD refusal(HANDLE engineHandle, const T* object, UINT32 lastingFlags) {
  if (!knownSession(engineHandle)) return ERROR_INVALID_HANDLE;
  if (object == nullptr) return FWP_E_NULL_POINTER;
  if (object->displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  if ((object->flags & lastingFlags) && dynamicSession(engineHandle)) return FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  return ERROR_SUCCESS;
}

// One block that holds everything an enumeration hands out, freed with one FwpmFreeMemory0. Laid out twice: once to
// measure, once to fill.
struct block {
  UINT8* base = nullptr;
  size_t used = 0;

  void* take(size_t size, size_t align) {
    used = (used + align - 1) / align * align;
    void* at = base == nullptr ? nullptr : base + used;
    used += size;
    return at;
  }
  template <typename T>
  T* make(size_t count = 1) {
    return static_cast<T*>(take(sizeof(T) * count, alignof(T)));
  }
};

// A stored filter written back into the platform's records inside the block.
void writeFilter(const filter& f, FWPM_FILTER0* out, block& b) {
  auto* name = b.make<wchar_t>(f.name.size() + 1);
  auto* provider = f.hasProvider ? b.make<GUID>() : nullptr;
  auto* weight = b.make<UINT64>();
  auto* conds = f.conds.empty() ? nullptr : b.make<FWPM_FILTER_CONDITION0>(f.conds.size());
  std::vector<void*> values;
  for (const cond& c : f.conds) {
    switch (c.type) {
      case FWP_UINT64: values.push_back(b.make<UINT64>()); break;
      case FWP_BYTE_BLOB_TYPE: {
        auto* blob = b.make<FWP_BYTE_BLOB>();
        auto* data = b.make<UINT8>(c.bytes.size());
        values.push_back(blob);
        if (blob != nullptr) *blob = FWP_BYTE_BLOB{static_cast<UINT32>(c.bytes.size()), data};
        if (data != nullptr) std::memcpy(data, c.bytes.data(), c.bytes.size());
        break;
      }
      case FWP_V4_ADDR_MASK: values.push_back(b.make<FWP_V4_ADDR_AND_MASK>()); break;
      case FWP_V6_ADDR_MASK: values.push_back(b.make<FWP_V6_ADDR_AND_MASK>()); break;
      default: values.push_back(nullptr); break;
    }
  }
  if (out == nullptr) return;  // measuring

  std::memset(out, 0, sizeof *out);
  std::wmemcpy(name, f.name.c_str(), f.name.size() + 1);
  out->filterKey = f.key;
  out->displayData.name = name;
  out->flags = f.flags;
  if (provider != nullptr) {
    *provider = f.provider;
    out->providerKey = provider;
  }
  out->layerKey = f.layer;
  out->subLayerKey = f.sublayer;
  *weight = f.weight;
  out->weight.type = FWP_UINT64;
  out->weight.uint64 = weight;
  out->numFilterConditions = static_cast<UINT32>(f.conds.size());
  out->filterCondition = conds;
  out->action.type = f.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
  out->filterId = f.id;
  out->effectiveWeight.type = FWP_UINT64;
  out->effectiveWeight.uint64 = weight;
  for (size_t i = 0; i < f.conds.size(); i++) {
    const cond& c = f.conds[i];
    FWPM_FILTER_CONDITION0& w = conds[i];
    std::memset(&w, 0, sizeof w);
    w.fieldKey = c.field;
    w.matchType = c.match;
    w.conditionValue.type = c.type;
    switch (c.type) {
      case FWP_UINT8: w.conditionValue.uint8 = static_cast<UINT8>(c.number); break;
      case FWP_UINT16: w.conditionValue.uint16 = static_cast<UINT16>(c.number); break;
      case FWP_UINT32: w.conditionValue.uint32 = static_cast<UINT32>(c.number); break;
      case FWP_UINT64:
        *static_cast<UINT64*>(values[i]) = c.number;
        w.conditionValue.uint64 = static_cast<UINT64*>(values[i]);
        break;
      case FWP_BYTE_BLOB_TYPE: w.conditionValue.byteBlob = static_cast<FWP_BYTE_BLOB*>(values[i]); break;
      case FWP_V4_ADDR_MASK: {
        auto* v4 = static_cast<FWP_V4_ADDR_AND_MASK*>(values[i]);
        *v4 = FWP_V4_ADDR_AND_MASK{c.v4addr, c.v4mask};
        w.conditionValue.v4AddrMask = v4;
        break;
      }
      case FWP_V6_ADDR_MASK: {
        auto* v6 = static_cast<FWP_V6_ADDR_AND_MASK*>(values[i]);
        std::memcpy(v6->addr, c.bytes.data(), 16);
        v6->prefixLength = c.prefix;
        w.conditionValue.v6AddrMask = v6;
        break;
      }
      default: break;
    }
  }
}

// A stored provider written back into the platform's record inside the block. The name is always there; a
// description or service name that was not given stays null, as it was added.
void writeProvider(const GUID& key, const providerRec& p, FWPM_PROVIDER0* out, block& b) {
  auto text = [&](const std::wstring& w, bool given) -> wchar_t* {
    auto* at = given ? b.make<wchar_t>(w.size() + 1) : nullptr;
    if (at != nullptr) std::wmemcpy(at, w.c_str(), w.size() + 1);
    return at;
  };
  wchar_t* name = text(p.name, true);
  wchar_t* description = text(p.description, !p.description.empty());
  wchar_t* service = text(p.service, !p.service.empty());
  if (out == nullptr) return;  // measuring
  std::memset(out, 0, sizeof *out);
  out->providerKey = key;
  out->displayData.name = name;
  out->displayData.description = description;
  out->flags = p.flags;
  out->serviceName = service;
}

// Hands out n records as an enumeration does: the pointers and the records in one block, laid out twice (to measure,
// then to fill), freed with one FwpmFreeMemory0. `write(i, record, block)` writes the i-th, or measures it when the
// record is null.
template <typename Rec, typename Write>
DWORD handOut(size_t n, Write write, Rec*** entries, UINT32* returned) {
  auto layout = [&](block& b) {
    auto** ptrs = b.make<Rec*>(n);
    auto* recs = b.make<Rec>(n);
    for (size_t i = 0; i < n; i++) {
      write(i, recs == nullptr ? nullptr : &recs[i], b);
      if (ptrs != nullptr) ptrs[i] = &recs[i];
    }
    return ptrs;
  };
  block measure;
  layout(measure);
  block fill{static_cast<UINT8*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, measure.used + 16)), 0};
  if (fill.base == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *entries = layout(fill);
  *returned = static_cast<UINT32>(n);
  return ERROR_SUCCESS;
}

// Ends a session: its record, and with a dynamic session every object it added. Called with the lock held.
void endSessionLocked(state& s, UINT64 session) {
  auto it = s.sessions.find(session);
  if (it == s.sessions.end()) return;
  bool dynamic = it->second.dynamic;
  s.sessions.erase(it);
  if (!dynamic) return;
  std::erase_if(s.filters, [&](const filter& f) { return f.session == session; });
  std::erase_if(s.sublayers, [&](const auto& e) { return e.second.session == session; });
  std::erase_if(s.providers, [&](const auto& e) { return e.second.session == session; });
}

// Deletes the filter the predicate picks, from any session, as the system lets an administrator do.
template <typename P>
DWORD deleteFilter(HANDLE engineHandle, P picked) {
  {
    access a;
    auto& s = a.s;
    if (!knownSession(engineHandle)) return ERROR_INVALID_HANDLE;
    auto it = std::find_if(s.filters.begin(), s.filters.end(), picked);
    if (it == s.filters.end()) return FWP_E_FILTER_NOT_FOUND;
    s.filters.erase(it);
  }
  notify();
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                             const FWPM_SESSION0* session, HANDLE* engineHandle) {
  if (engineHandle == nullptr) return ERROR_INVALID_PARAMETER;
  if (serverName != nullptr || authIdentity != nullptr) return ERROR_NOT_SUPPORTED;  // only the local engine here
  if (authnService != kAuthnWinNT && authnService != kAuthnDefault) return kUnknownAuthnService;
  access a;
  auto& s = a.s;
  UINT64 h = newHandle(s);
  UINT64 id = s.nextSession++;
  s.sessions[id] = sessionRec{session != nullptr && (session->flags & kSessionDynamic) != 0, GetCurrentProcessId()};
  s.handles[h] = id;
  *engineHandle = reinterpret_cast<HANDLE>(h);
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) {
  {
    access a;
    auto& s = a.s;
    if (!knownSession(engineHandle)) return ERROR_INVALID_HANDLE;
    endSessionLocked(s, sessionOf(engineHandle));
    s.handles.erase(handleValue(engineHandle));
    std::erase_if(s.enums, [&](const auto& e) { return e.second.session == handleValue(engineHandle); });
    std::erase_if(s.providerEnums, [&](const auto& e) { return e.second.session == handleValue(engineHandle); });
  }
  notify();
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR) {
  access a;
  auto& s = a.s;
  if (DWORD rc = refusal(engineHandle, provider, kObjectPersistent); rc != ERROR_SUCCESS) return rc;
  GUID key = zero(provider->providerKey) ? newKey() : provider->providerKey;
  if (s.providers.count(key)) return FWP_E_ALREADY_EXISTS;
  auto text = [](const wchar_t* w) { return w != nullptr ? std::wstring(w) : std::wstring(); };
  s.providers[key] = providerRec{sessionOf(engineHandle), provider->displayData.name,
                                 text(provider->displayData.description), text(provider->serviceName), provider->flags};
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR) {
  access a;
  auto& s = a.s;
  if (DWORD rc = refusal(engineHandle, subLayer, kObjectPersistent); rc != ERROR_SUCCESS) return rc;
  if (subLayer->providerKey != nullptr && !s.providers.count(*subLayer->providerKey)) return FWP_E_PROVIDER_NOT_FOUND;
  GUID key = zero(subLayer->subLayerKey) ? newKey() : subLayer->subLayerKey;
  if (s.sublayers.count(key)) return FWP_E_ALREADY_EXISTS;
  s.sublayers[key] = {subLayer->weight, sessionOf(engineHandle)};
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR, UINT64* id) {
  {
    access a;
    auto& s = a.s;
    if (DWORD rc = refusal(engineHandle, f, kObjectPersistent | kFilterBoottime); rc != ERROR_SUCCESS) return rc;
    if (s.failAddIn > 0 && --s.failAddIn == 0) return s.failAddCode;
    if (f->flags & ~(kObjectPersistent | kFilterBoottime | kFilterClearActionRight))
      return ERROR_NOT_SUPPORTED;  // not modelled here
    if (f->providerKey != nullptr && !s.providers.count(*f->providerKey)) return FWP_E_PROVIDER_NOT_FOUND;
    const layerInfo* l = findLayer(f->layerKey);
    if (l == nullptr) return FWP_E_LAYER_NOT_FOUND;
    if (!zero(f->subLayerKey) && !s.sublayers.count(f->subLayerKey)) return FWP_E_SUBLAYER_NOT_FOUND;
    filter rec;
    if (DWORD rc = readWeight(f->weight, rec.weight); rc != ERROR_SUCCESS) return rc;
    switch (f->action.type) {
      case FWP_ACTION_BLOCK: rec.permit = false; break;
      case FWP_ACTION_PERMIT: rec.permit = true; break;
      case FWP_ACTION_CALLOUT_TERMINATING:
      case FWP_ACTION_CALLOUT_INSPECTION:
      case FWP_ACTION_CALLOUT_UNKNOWN: return FWP_E_CALLOUT_NOT_FOUND;
      default: return FWP_E_INVALID_ACTION_TYPE;
    }
    if (f->numFilterConditions > 0 && f->filterCondition == nullptr) return FWP_E_NULL_POINTER;
    for (UINT32 i = 0; i < f->numFilterConditions; i++) {
      cond c;
      if (DWORD rc = readCondition(f->filterCondition[i], *l, c); rc != ERROR_SUCCESS) return rc;
      rec.conds.push_back(std::move(c));
    }
    rec.key = zero(f->filterKey) ? newKey() : f->filterKey;
    if (std::any_of(s.filters.begin(), s.filters.end(), [&](const filter& x) { return same(x.key, rec.key); }))
      return FWP_E_ALREADY_EXISTS;
    rec.id = s.nextID++;
    rec.name = f->displayData.name;
    rec.flags = f->flags;
    rec.hasProvider = f->providerKey != nullptr;
    if (rec.hasProvider) rec.provider = *f->providerKey;
    rec.layer = f->layerKey;
    rec.sublayer = f->subLayerKey;
    rec.session = sessionOf(engineHandle);
    if (id != nullptr) *id = rec.id;
    s.filters.push_back(std::move(rec));
  }
  notify();
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  if (key == nullptr) return FWP_E_NULL_POINTER;
  return deleteFilter(engineHandle, [&](const filter& f) { return same(f.key, *key); });
}

DWORD WINAPI FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  return deleteFilter(engineHandle, [&](const filter& f) { return f.id == id; });
}

DWORD WINAPI FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  access a;
  auto& s = a.s;
  if (!knownSession(engineHandle)) return ERROR_INVALID_HANDLE;
  if (key == nullptr) return FWP_E_NULL_POINTER;
  if (!s.providers.count(*key)) return FWP_E_PROVIDER_NOT_FOUND;
  bool used = std::any_of(s.filters.begin(), s.filters.end(),
                          [&](const filter& f) { return f.hasProvider && same(f.provider, *key); });
  if (used) return FWP_E_IN_USE;
  s.providers.erase(*key);
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  access a;
  auto& s = a.s;
  if (!knownSession(engineHandle)) return ERROR_INVALID_HANDLE;
  if (key == nullptr) return FWP_E_NULL_POINTER;
  if (!s.sublayers.count(*key)) return FWP_E_SUBLAYER_NOT_FOUND;
  bool used = std::any_of(s.filters.begin(), s.filters.end(), [&](const filter& f) { return same(f.sublayer, *key); });
  if (used) return FWP_E_IN_USE;
  s.sublayers.erase(*key);
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* tmpl,
                                         HANDLE* enumHandle) {
  access a;
  auto& s = a.s;
  if (!knownSession(engineHandle)) return ERROR_INVALID_HANDLE;
  if (enumHandle == nullptr) return FWP_E_NULL_POINTER;
  if (tmpl != nullptr &&
      (tmpl->numFilterConditions > 0 || tmpl->providerContextTemplate != nullptr || tmpl->calloutKey != nullptr))
    return ERROR_NOT_SUPPORTED;  // matching by conditions is not modelled here
  if (tmpl != nullptr && !zero(tmpl->layerKey) && findLayer(tmpl->layerKey) == nullptr) return FWP_E_LAYER_NOT_FOUND;
  enumeration e{handleValue(engineHandle), {}, 0};
  for (const filter& f : s.filters) {
    if (tmpl != nullptr && tmpl->providerKey != nullptr && !(f.hasProvider && same(f.provider, *tmpl->providerKey)))
      continue;
    if (tmpl != nullptr && !zero(tmpl->layerKey) && !same(f.layer, tmpl->layerKey)) continue;
    e.ids.push_back(f.id);
  }
  UINT64 h = newHandle(s);
  s.enums[h] = std::move(e);
  *enumHandle = reinterpret_cast<HANDLE>(h);
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                             FWPM_FILTER0*** entries, UINT32* numEntriesReturned) {
  access a;
  auto& s = a.s;
  enumeration* e = nullptr;
  if (DWORD err = batchOf(s.enums, engineHandle, enumHandle, entries, numEntriesReturned, e); err != ERROR_SUCCESS)
    return err;
  // Filters deleted since the snapshot are left out.
  std::vector<const filter*> batch;
  while (e->next < e->ids.size() && batch.size() < numEntriesRequested) {
    UINT64 id = e->ids[e->next++];
    auto f = std::find_if(s.filters.begin(), s.filters.end(), [&](const filter& x) { return x.id == id; });
    if (f != s.filters.end()) batch.push_back(&*f);
  }
  if (batch.empty()) return ERROR_SUCCESS;
  return handOut(
      batch.size(), [&](size_t i, FWPM_FILTER0* out, block& b) { writeFilter(*batch[i], out, b); }, entries,
      numEntriesReturned);
}

DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  access a;
  return closeEnum(a.s.enums, engineHandle, enumHandle);
}

DWORD WINAPI FwpmProviderCreateEnumHandle0(HANDLE engineHandle, const FWPM_PROVIDER_ENUM_TEMPLATE0* tmpl,
                                           HANDLE* enumHandle) {
  access a;
  auto& s = a.s;
  if (!knownSession(engineHandle)) return ERROR_INVALID_HANDLE;
  if (enumHandle == nullptr) return FWP_E_NULL_POINTER;
  if (tmpl != nullptr) return ERROR_NOT_SUPPORTED;  // the template has no members to match by
  providerEnumeration e{handleValue(engineHandle), {}, 0};
  for (const auto& [key, p] : s.providers) e.keys.push_back(key);
  UINT64 h = newHandle(s);
  s.providerEnums[h] = std::move(e);
  *enumHandle = reinterpret_cast<HANDLE>(h);
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmProviderEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                               FWPM_PROVIDER0*** entries, UINT32* numEntriesReturned) {
  access a;
  auto& s = a.s;
  providerEnumeration* e = nullptr;
  if (DWORD err = batchOf(s.providerEnums, engineHandle, enumHandle, entries, numEntriesReturned, e);
      err != ERROR_SUCCESS)
    return err;
  // Providers deleted since the snapshot are left out.
  std::vector<std::pair<GUID, const providerRec*>> batch;
  while (e->next < e->keys.size() && batch.size() < numEntriesRequested) {
    const GUID& key = e->keys[e->next++];
    if (auto p = s.providers.find(key); p != s.providers.end()) batch.emplace_back(key, &p->second);
  }
  if (batch.empty()) return ERROR_SUCCESS;
  return handOut(
      batch.size(),
      [&](size_t i, FWPM_PROVIDER0* out, block& b) { writeProvider(batch[i].first, *batch[i].second, out, b); },
      entries, numEntriesReturned);
}

DWORD WINAPI FwpmProviderDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  access a;
  return closeEnum(a.s.providerEnums, engineHandle, enumHandle);
}

DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* fileName, FWP_BYTE_BLOB** appId) {
  if (fileName == nullptr || appId == nullptr) return ERROR_INVALID_PARAMETER;
  // The system opens the file: a program that is not there has no identifier.
  if (GetFileAttributesW(fileName) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  std::vector<UINT8> bytes = blobOf(appIdText(fileName));
  auto* blob = static_cast<FWP_BYTE_BLOB*>(HeapAlloc(GetProcessHeap(), 0, sizeof(FWP_BYTE_BLOB) + bytes.size()));
  if (blob == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  blob->size = static_cast<UINT32>(bytes.size());
  blob->data = reinterpret_cast<UINT8*>(blob + 1);
  std::memcpy(blob->data, bytes.data(), bytes.size());
  *appId = blob;
  return ERROR_SUCCESS;
}

void WINAPI FwpmFreeMemory0(void** p) {
  if (p == nullptr || *p == nullptr) return;
  HeapFree(GetProcessHeap(), 0, *p);
  *p = nullptr;
}

int __stdcall LabWfpClassify(const LabWfpPacket* packet, wchar_t* decidedBy, uint32_t capacity) {
  copyName(L"", decidedBy, capacity);
  if (packet == nullptr || packet->remote == nullptr) return -1;
  GUID layerKey;
  static_assert(sizeof layerKey == sizeof packet->layer);
  std::memcpy(&layerKey, packet->layer, sizeof layerKey);
  packetView p{};
  p.layer = findLayer(layerKey);
  if (p.layer == nullptr || !p.layer->ale) return -1;
  if (p.layer->v6) {
    if (inet_pton(AF_INET6, packet->remote, p.addr) != 1) return -1;
    static constexpr UINT8 kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    p.loopback = std::memcmp(p.addr, kLoop6, 16) == 0;
  } else {
    if (inet_pton(AF_INET, packet->remote, p.addr) != 1) return -1;
    p.v4 = UINT32{p.addr[0]} << 24 | UINT32{p.addr[1]} << 16 | UINT32{p.addr[2]} << 8 | p.addr[3];
    p.loopback = p.addr[0] == 127;
  }
  p.hasApp = packet->program != nullptr;
  if (p.hasApp) p.appId = knownAppId(packet->program);
  p.proto = packet->proto;
  p.localPort = packet->localPort;
  p.remotePort = packet->remotePort;
  p.iface = packet->localInterface;

  access a;
  auto& s = a.s;
  // The decision of each sublayer: its matching filter of the highest weight (the first added among equals).
  std::map<GUID, const filter*, guidLess> decisions;
  for (const filter& f : s.filters) {
    if (!same(f.layer, layerKey) || !matches(f, p)) continue;
    auto& d = decisions[f.sublayer];
    if (d == nullptr || f.weight > d->weight) d = &f;
  }
  // The sublayers' decisions in the order of their weights, heaviest first. The system leaves the order of equal
  // weights open; here the lower key goes first. Filters without a sublayer are in the universal one, weight 0.
  std::vector<std::pair<UINT16, const filter*>> ordered;
  for (const auto& [key, f] : decisions) {
    auto l = s.sublayers.find(key);
    ordered.emplace_back(l == s.sublayers.end() ? UINT16{0} : l->second.weight, f);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Across sublayers: a block is final and ends the evaluation; a permit lets the next sublayer decide, unless it
  // cleared the action right (a hard permit), after which only a block that cleared it too (a veto) still blocks.
  const filter* permit = nullptr;
  bool hard = false;
  for (const auto& [weight, f] : ordered) {
    const bool clears = (f->flags & kFilterClearActionRight) != 0;
    if (f->permit) {
      if (!hard) permit = f;
      hard = hard || clears;
      continue;
    }
    if (hard && !clears) continue;
    copyName(f->name, decidedBy, capacity);
    return 0;
  }
  if (permit != nullptr) copyName(permit->name, decidedBy, capacity);
  return 1;
}

uint32_t __stdcall LabWfpFilterCount(void) {
  access a;
  auto& s = a.s;
  return static_cast<uint32_t>(s.filters.size());
}

void __stdcall LabWfpWatch(void(__stdcall* onChange)(void*), void* context) {
  access a;
  auto& s = a.s;
  s.onChange = onChange;
  s.onChangeContext = context;
}

void __stdcall LabWfpFailAdd(uint32_t nth, uint32_t code) {
  access a;
  auto& s = a.s;
  s.failAddIn = nth;
  s.failAddCode = code;
}

// At the process's end its dynamic sessions end with it, as the system ends them; a process that is killed has its
// sessions ended by the next caller that finds it gone.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_DETACH || !shared::get().usable()) return TRUE;
  access a;
  std::vector<UINT64> own;
  for (const auto& [handle, session] : a.s.handles) own.push_back(session);
  for (UINT64 session : own) endSessionLocked(a.s, session);
  a.s.handles.clear();
  return TRUE;
}

}  // extern "C"
