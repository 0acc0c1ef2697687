// The lab platform's own calls, found in the loaded fwpuclnt.dll; Wine's library lacks them.
#include <windows.h>

#include <cstring>

#include "base/utf16.hpp"
#include "lab/wine/wfp/wfp.hpp"
#include "labwfp.h"

namespace labwfp {
namespace {

struct calls {
  LabWfpClassifyFn classify = nullptr;
  LabWfpFilterCountFn count = nullptr;
  LabWfpWatchFn watch = nullptr;
  LabWfpFailAddFn failAdd = nullptr;
};

template <typename F>
F find(HMODULE m, const char* name) {
  return m == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

const calls& lab() {
  static const calls c = [] {
    HMODULE m = LoadLibraryW(L"fwpuclnt.dll");
    calls out;
    out.classify = find<LabWfpClassifyFn>(m, "LabWfpClassify");
    out.count = find<LabWfpFilterCountFn>(m, "LabWfpFilterCount");
    out.watch = find<LabWfpWatchFn>(m, "LabWfpWatch");
    out.failAdd = find<LabWfpFailAddFn>(m, "LabWfpFailAdd");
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

}  // namespace labwfp
