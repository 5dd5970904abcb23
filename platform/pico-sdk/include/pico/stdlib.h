// The SDK's umbrella header for ordinary programs.
#pragma once

#include "hardware/gpio.h"
#include "hardware/uart.h"
#include "pico.h"
#include "pico/stdio.h"
#include "pico/time.h"

#ifdef __cplusplus
extern "C" {
#endif

// Body of a busy-wait loop.
void tight_loop_contents(void);

#ifdef __cplusplus
}
#endif
