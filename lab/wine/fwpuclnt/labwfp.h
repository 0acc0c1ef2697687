// What the lab's filtering platform answers beyond the system's calls: what the filters in force do to a given
// packet, so that tests can tell which traffic a filter set lets through. Plain C records, shared by the library and
// the tests that load it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One packet as a filter layer sees it.
typedef struct LabWfpPacket {
  uint32_t layer[4];       // the layer's key, laid out as a GUID
  const wchar_t* program;  // the sending or receiving program's path; null for none
  const char* remote;      // the remote address, as text ("203.0.113.10", "2001:db8::1")
  uint8_t proto;           // IP protocol: 6 TCP, 17 UDP
  uint16_t localPort;
  uint16_t remotePort;
  uint64_t localInterface;  // the local interface's LUID
} LabWfpPacket;

// 1 when the packet is permitted, 0 when blocked, -1 for a packet that cannot be judged (unknown layer, bad address).
// The deciding filter's display name goes to `decidedBy` (empty when no filter matched).
typedef int(__stdcall* LabWfpClassifyFn)(const LabWfpPacket* packet, wchar_t* decidedBy, uint32_t capacity);
// The number of filters in force, of every session.
typedef uint32_t(__stdcall* LabWfpFilterCountFn)(void);
// Called after every change of the filters in force that this process makes (an add, a deletion, a session's end),
// with no lock held.
typedef void(__stdcall* LabWfpWatchFn)(void(__stdcall* onChange)(void* context), void* context);
// The n-th filter add from now (1 = the next) fails with the given code; 0 clears it.
typedef void(__stdcall* LabWfpFailAddFn)(uint32_t nth, uint32_t code);

#ifdef __cplusplus
}
#endif
