// An SPI controller; device models attach by the GPIO of their chip select,
// which they watch to know when they are selected.
#pragma once

#include <cstdint>
#include <map>

#include "sim/time.h"

namespace sim {

class Board;

class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  virtual void spi_select(bool selected) = 0;
  // One full-duplex byte while selected: MOSI in, MISO out.
  virtual uint8_t spi_transfer(uint8_t mosi) = 0;
};

class SpiBus {
 public:
  SpiBus(Board& board, unsigned index, unsigned miso_pin, unsigned mosi_pin, unsigned sck_pin);

  void attach(unsigned cs_pin, SpiDevice* dev);
  void enable(uint32_t hz) { m_enabled = true, m_rate = hz; }
  void disable() { m_enabled = false; }
  bool enabled() const { return m_enabled; }
  uint32_t rate() const { return m_rate; }
  void set_format(unsigned bits, unsigned cpol, unsigned cpha, bool msb_first) {
    m_bits = bits, m_cpol = cpol, m_cpha = cpha, m_msb = msb_first;
  }
  // Whether the controller reaches the devices (enabled, pins in the SPI function).
  bool connected() const;
  // Full-duplex transfer; advances time by 8 bit times a byte (unless bus
  // time is off: a controller outside the board, an emulated chip, whose
  // bytes arrive at the time they complete). Without a selected device (or
  // unconnected) every byte read is 0x00.
  void set_bus_time(bool on) { m_bus_time = on; }
  void transfer(const uint8_t* out, uint8_t* in, size_t len);

 private:
  Board& m_board;
  unsigned m_index, m_miso, m_mosi, m_sck;
  bool m_enabled = false;
  bool m_bus_time = true;
  uint32_t m_rate = 0;
  unsigned m_bits = 8, m_cpol = 0, m_cpha = 0;
  bool m_msb = true;
  std::map<unsigned, SpiDevice*> m_devices;
};

}  // namespace sim
