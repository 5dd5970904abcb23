// The radio library's hardware layer on the RP2040 board SDK.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "RadioLib.h"
#include "hardware/spi.h"

class PicoHal : public RadioLibHal {
 public:
  // Stores its arguments; touches no hardware.
  PicoHal(spi_inst_t* spiChannel, uint32_t misoPin, uint32_t mosiPin, uint32_t sckPin, uint32_t spiSpeed = 500000);

  void pinMode(uint32_t pin, uint32_t mode) override;
  void digitalWrite(uint32_t pin, uint32_t value) override;
  uint32_t digitalRead(uint32_t pin) override;
  // Both edges of the pin are enabled whatever `mode` asks for; the callback
  // becomes the core's one GPIO callback.
  void attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t mode) override;
  void detachInterrupt(uint32_t interruptNum) override;
  void delay(unsigned long ms) override;
  void delayMicroseconds(unsigned long us) override;
  unsigned long millis() override;
  unsigned long micros() override;
  // How long the line stays at `state` from the call (µs); 0 after `timeout` µs.
  long pulseIn(uint32_t pin, uint32_t state, unsigned long timeout) override;
  void spiBegin() override;
  void spiBeginTransaction() override;
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override;
  void spiEndTransaction() override;
  void spiEnd() override;
  void init() override;
  void term() override;

 private:
  spi_inst_t* _spiChannel;
  uint32_t _spiSpeed;
  uint32_t _misoPin;
  uint32_t _mosiPin;
  uint32_t _sckPin;
};
