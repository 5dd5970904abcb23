// General-purpose I/O.
#pragma once

#include "pico.h"

#ifdef __cplusplus
extern "C" {
#endif

enum gpio_function {
  GPIO_FUNC_XIP = 0,
  GPIO_FUNC_SPI = 1,
  GPIO_FUNC_UART = 2,
  GPIO_FUNC_I2C = 3,
  GPIO_FUNC_PWM = 4,
  GPIO_FUNC_SIO = 5,
  GPIO_FUNC_PIO0 = 6,
  GPIO_FUNC_PIO1 = 7,
  GPIO_FUNC_GPCK = 8,
  GPIO_FUNC_USB = 9,
  GPIO_FUNC_NULL = 0x1f,
};
typedef enum gpio_function gpio_function_t;

#define GPIO_OUT 1
#define GPIO_IN 0

enum gpio_irq_level {
  GPIO_IRQ_LEVEL_LOW = 0x1u,
  GPIO_IRQ_LEVEL_HIGH = 0x2u,
  GPIO_IRQ_EDGE_FALL = 0x4u,
  GPIO_IRQ_EDGE_RISE = 0x8u,
};

typedef void (*gpio_irq_callback_t)(uint gpio, uint32_t event_mask);

#define NUM_BANK0_GPIOS 30

// Resets the pin to a software-controlled input with its output latch at 0.
void gpio_init(uint gpio);
void gpio_deinit(uint gpio);
void gpio_set_function(uint gpio, gpio_function_t fn);
gpio_function_t gpio_get_function(uint gpio);
void gpio_set_dir(uint gpio, bool out);
bool gpio_get_dir(uint gpio);
bool gpio_is_dir_out(uint gpio);
void gpio_put(uint gpio, bool value);
bool gpio_get_out_level(uint gpio);
bool gpio_get(uint gpio);
void gpio_set_pulls(uint gpio, bool up, bool down);
void gpio_pull_up(uint gpio);
void gpio_pull_down(uint gpio);
void gpio_disable_pulls(uint gpio);
bool gpio_is_pulled_up(uint gpio);
bool gpio_is_pulled_down(uint gpio);
// Edge/level interrupts; one callback per core for all pins.
void gpio_set_irq_enabled(uint gpio, uint32_t event_mask, bool enabled);
void gpio_set_irq_callback(gpio_irq_callback_t callback);
void gpio_set_irq_enabled_with_callback(uint gpio, uint32_t event_mask, bool enabled, gpio_irq_callback_t callback);
void gpio_acknowledge_irq(uint gpio, uint32_t event_mask);

#ifdef __cplusplus
}
#endif
