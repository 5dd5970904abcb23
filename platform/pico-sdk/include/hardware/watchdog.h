// The watchdog: reboots the processor.
#pragma once

#include "pico.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reboots after `delay_ms` (0: at once). With `pc` 0 the reboot is a regular
// one, from the boot ROM.
void watchdog_reboot(uint32_t pc, uint32_t sp, uint32_t delay_ms);
void watchdog_enable(uint32_t delay_ms, bool pause_on_debug);
void watchdog_update(void);
bool watchdog_caused_reboot(void);

#ifdef __cplusplus
}
#endif
