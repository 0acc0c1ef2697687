/* The options of the tunnels' TCP/IP stack: one lwIP instance without an operating-system layer, driven by a
   single event loop, with one interface for each tunnel. Addresses may repeat between interfaces, so every socket is
   bound to its interface and replies leave by the interface their packet came in on (see hooks.h). */
#ifndef ORV_LWIPOPTS_H
#define ORV_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0
#define LWIP_ERRNO_STDINCLUDE 1

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0 /* names are looked up by the package itself, through each tunnel's own servers */
#define LWIP_RAW 0
#define LWIP_ICMP 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_SINGLE_NETIF 0
#define IP_FORWARD 0
#define LWIP_STATS 0

/* Payloads reach 16384 bytes at an MTU of 576: about 30 fragments a datagram, for up to 16 tunnels at once, whose
   reassembly may hold a quarter of the packet pool. */
#define IP_FRAG 1
#define IP_REASSEMBLY 1
#define IP_REASS_MAXAGE 5
#define IP_REASS_MAX_PBUFS 512
#define MEMP_NUM_REASSDATA 128
#define MEMP_NUM_FRAG_PBUF 256

/* Memory: a heap for outgoing segments and fixed pools for the rest, so that moving a packet allocates nothing
   from the system. Running out refuses one flow, never the stack. Sized for 16 tunnels, 512 streams and 512
   associations: the pools are written at start and so resident (about 4 MB, most of it the 2048 incoming packets). */
#define MEM_ALIGNMENT 8
#define MEMP_NUM_PBUF 4096
#define PBUF_POOL_SIZE 2048
#define PBUF_POOL_BUFSIZE 1536
#define MEMP_NUM_UDP_PCB 1200
#define MEMP_NUM_TCP_PCB 1200
#define MEMP_NUM_TCP_PCB_LISTEN 32
#define MEMP_NUM_TCP_SEG 8192
#define MEMP_NUM_SYS_TIMEOUT 16
/* The heap holds what the streams have queued and not yet had acknowledged: one block of at most a segment for each
   segment of the pool, which bounds the 512 streams together, so the heap takes that pool's worth of full segments
   (the heap's and the packet's headers, room for the IP and TCP headers, the MSS), and a quarter more against its
   fragmentation; the segment pool, not the heap, is what holds a stream back. A datagram of an association only
   passes through: its payload is sent by reference, and the headers of it and of its fragments go back to the heap
   before the send returns. The heap is taken from the system when the stack is first made
   (LWIP_RAM_HEAP_POINTER), so a service that never starts the games channel reserves none of it. */
#define ORV_LWIP_SEGMENT_BYTES (16 + 24 + 40 + TCP_MSS + 8)
#define MEM_SIZE (MEMP_NUM_TCP_SEG * ORV_LWIP_SEGMENT_BYTES / 4 * 5)
#define LWIP_RAM_HEAP_POINTER orv_lwip_heap
#ifdef __cplusplus
extern "C" {
#endif
extern unsigned char* orv_lwip_heap;
#ifdef __cplusplus
}
#endif

/* TCP: window scaling for throughput over a delayed path, selective acknowledgements out, queued out-of-order data. */
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SNDLOWAT 32768
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_PBUFS 512
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_TCP_KEEPALIVE 1
/* The retransmission timer counts in ticks of twice this: at lwIP's 250 ms a lost segment that no duplicate ACKs
   reveal waits a second or more, which under a little loss, a few losses to a window, halves a stream many times. */
#define TCP_TMR_INTERVAL 25
#define TCP_LISTEN_BACKLOG 1
#define LWIP_CALLBACK_API 1

#define LWIP_HOOK_FILENAME "hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) orv_lwip_route((src), (dest))

#endif
