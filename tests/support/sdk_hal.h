// The radio library's hardware layer on the board SDK, for tests that run the
// library over the transceiver model in their own process.
#pragma once

#include "RadioLib.h"
#include "hardware/gpio.h"
#include "hardware/spi.h"
#include "hardware/timer.h"
#include "pico/time.h"

namespace zarvik_test {

// The radio library's hardware layer on the board SDK (SPI 0 on GPIO 16, 18, 19).
class SdkHal : public RadioLibHal {
 public:
  SdkHal() : RadioLibHal(GPIO_IN, GPIO_OUT, 0, 1, GPIO_IRQ_EDGE_RISE, GPIO_IRQ_EDGE_FALL) {}
  void pinMode(uint32_t pin, uint32_t mode) override {
    if (pin == RADIOLIB_NC) return;
    gpio_init(pin);
    gpio_set_dir(pin, mode != 0);
  }
  void digitalWrite(uint32_t pin, uint32_t value) override {
    if (pin != RADIOLIB_NC) gpio_put(pin, value != 0);
  }
  uint32_t digitalRead(uint32_t pin) override { return pin == RADIOLIB_NC ? 0 : gpio_get(pin); }
  void attachInterrupt(uint32_t, void (*)(void), uint32_t) override {}
  void detachInterrupt(uint32_t) override {}
  void delay(unsigned long ms) override { sleep_us(static_cast<uint64_t>(ms) * 1000); }
  void delayMicroseconds(unsigned long us) override { sleep_us(us); }
  unsigned long millis() override { return static_cast<uint32_t>(time_us_64() / 1000); }
  unsigned long micros() override { return static_cast<uint32_t>(time_us_64()); }
  long pulseIn(uint32_t, uint32_t, unsigned long) override { return 0; }
  void spiBegin() override {
    spi_init(spi0, 500000);
    spi_set_format(spi0, 8, SPI_CPOL_0, SPI_CPHA_0, SPI_MSB_FIRST);
    gpio_set_function(18, GPIO_FUNC_SPI);
    gpio_set_function(19, GPIO_FUNC_SPI);
    gpio_set_function(16, GPIO_FUNC_SPI);
  }
  void spiBeginTransaction() override {}
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override { spi_write_read_blocking(spi0, out, in, len); }
  void spiEndTransaction() override {}
  void spiEnd() override { spi_deinit(spi0); }
  void init() override { spiBegin(); }
  void term() override { spiEnd(); }
};

}  // namespace zarvik_test
