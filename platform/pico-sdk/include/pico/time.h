// Blocking sleeps and absolute times.
#pragma once

#include "hardware/timer.h"
#include "pico.h"

#ifdef __cplusplus
extern "C" {
#endif

void sleep_ms(uint32_t ms);
void sleep_us(uint64_t us);
void busy_wait_us(uint64_t us);
void busy_wait_ms(uint32_t ms);

static inline absolute_time_t get_absolute_time(void) { return time_us_64(); }
static inline uint64_t to_us_since_boot(absolute_time_t t) { return t; }
static inline absolute_time_t from_us_since_boot(uint64_t us) { return us; }
static inline uint32_t to_ms_since_boot(absolute_time_t t) { return (uint32_t)(t / 1000u); }
// `t` plus `us`, saturating at the largest signed 64-bit value.
static inline absolute_time_t delayed_by_us(absolute_time_t t, uint64_t us) {
  const uint64_t max = (uint64_t)INT64_MAX;
  return (us >= max || t >= max - us) ? max : t + us;
}
static inline absolute_time_t delayed_by_ms(absolute_time_t t, uint32_t ms) {
  return delayed_by_us(t, (uint64_t)ms * 1000u);
}
static inline absolute_time_t make_timeout_time_us(uint64_t us) { return delayed_by_us(get_absolute_time(), us); }
static inline absolute_time_t make_timeout_time_ms(uint32_t ms) { return delayed_by_ms(get_absolute_time(), ms); }
static inline int64_t absolute_time_diff_us(absolute_time_t from, absolute_time_t to) { return (int64_t)(to - from); }

#ifdef __cplusplus
}
#endif
