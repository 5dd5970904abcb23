// One transceiver on the hardware layer: its chip select, its two interrupt
// lines and its reset line, and register access over SPI. A register access
// is one transfer with chip select low: the address byte (bit 7 set for a
// write) followed by the data; a burst continues at the next address (at the
// FIFO, with the next FIFO byte).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "RadioLibHal.h"

class Module {
 public:
  // `irq` is the transceiver's first interrupt line (DIO0 on the SX127x),
  // `gpio` its second (DIO1). Touches no hardware.
  Module(RadioLibHal* hal, uint32_t cs, uint32_t irq, uint32_t rst, uint32_t gpio = RADIOLIB_NC)
      : hal(hal), m_cs(cs), m_irq(irq), m_rst(rst), m_gpio(gpio) {}

  RadioLibHal* hal;

  // Starts the hardware layer; chip select becomes an output, high; both
  // interrupt lines become inputs.
  void init();
  // Releases the hardware layer.
  void term();

  uint8_t SPIreadRegister(uint8_t reg);
  void SPIwriteRegister(uint8_t reg, uint8_t data);
  void SPIreadRegisterBurst(uint8_t reg, size_t len, uint8_t* inBytes);
  void SPIwriteRegisterBurst(uint8_t reg, const uint8_t* data, size_t len);
  // Bits msb..lsb of a register, in place (other bits zero).
  uint8_t SPIgetRegValue(uint8_t reg, uint8_t msb = 7, uint8_t lsb = 0);
  // Sets bits msb..lsb of a register to those of `value`, keeping the others.
  void SPIsetRegValue(uint8_t reg, uint8_t value, uint8_t msb = 7, uint8_t lsb = 0);

  uint32_t getCs() const { return m_cs; }
  uint32_t getIrq() const { return m_irq; }
  uint32_t getRst() const { return m_rst; }
  uint32_t getGpio() const { return m_gpio; }

 private:
  void transfer(uint8_t addr, const uint8_t* out, uint8_t* in, size_t len);
  uint32_t m_cs, m_irq, m_rst, m_gpio;
};
