// Interrupt lines of the processor.
#pragma once

#include "pico.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIMER_IRQ_0 0
#define IO_IRQ_BANK0 13
#define SPI0_IRQ 18
#define SPI1_IRQ 19
#define UART0_IRQ 20
#define UART1_IRQ 21
#define I2C0_IRQ 23
#define I2C1_IRQ 24

typedef void (*irq_handler_t)(void);

void irq_set_exclusive_handler(uint num, irq_handler_t handler);
irq_handler_t irq_get_exclusive_handler(uint num);
void irq_remove_handler(uint num, irq_handler_t handler);
void irq_set_enabled(uint num, bool enabled);
bool irq_is_enabled(uint num);

#ifdef __cplusplus
}
#endif
