// The 64-bit microsecond timer.
#pragma once

#include "pico.h"

#ifdef __cplusplus
extern "C" {
#endif

// Microseconds since boot.
uint64_t time_us_64(void);
uint32_t time_us_32(void);

#ifdef __cplusplus
}
#endif
