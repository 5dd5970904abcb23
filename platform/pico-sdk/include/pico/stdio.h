// Standard input and output over the console UART.
#pragma once

#include "pico.h"

#ifdef __cplusplus
extern "C" {
#endif

// Binds printf/puts to UART0 (GPIO 0 and 1, 115200 8N1), LF sent as CR LF.
bool stdio_init_all(void);
void stdio_flush(void);

#ifdef __cplusplus
}
#endif
