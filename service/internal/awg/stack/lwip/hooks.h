/* The stack's hooks into lwIP. Routing has no table here: every socket names its interface, and whatever lwIP sends
   on its own (a reset, an ICMP error) answers a packet and leaves by the interface that packet came in on. */
#ifndef ORV_LWIP_HOOKS_H
#define ORV_LWIP_HOOKS_H

#include "lwip/ip4_addr.h"

#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct netif* orv_lwip_route(const ip4_addr_t* src, const ip4_addr_t* dest);
#ifdef __cplusplus
}
#endif

#endif
