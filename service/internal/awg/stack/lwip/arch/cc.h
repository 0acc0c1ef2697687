/* The compiler and platform layer lwIP asks for: standard types, the host's byte order, our randomness and our
   handling of a broken invariant. */
#ifndef ORV_LWIP_ARCH_CC_H
#define ORV_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
uint32_t orv_lwip_random(void);
void orv_lwip_assert(const char* message, const char* file, int line);
#ifdef __cplusplus
}
#endif

#define LWIP_RAND() orv_lwip_random()
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) orv_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_NO_INTTYPES_H 0
#define LWIP_TIMEVAL_PRIVATE 0

#endif
