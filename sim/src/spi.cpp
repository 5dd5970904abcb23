#include "sim/spi.h"

#include "sim/board.h"

namespace sim {

SpiBus::SpiBus(Board& board, unsigned index, unsigned miso_pin, unsigned mosi_pin, unsigned sck_pin)
    : m_board(board), m_index(index), m_miso(miso_pin), m_mosi(mosi_pin), m_sck(sck_pin) {
  m_board.gpio().add_listener([this](unsigned pin, bool level) {
    auto it = m_devices.find(pin);
    if (it != m_devices.end()) it->second->spi_select(!level);
  });
}

void SpiBus::attach(unsigned cs_pin, SpiDevice* dev) {
  m_devices[cs_pin] = dev;
  dev->spi_select(!m_board.gpio().level(cs_pin));
}

bool SpiBus::connected() const {
  const Gpio& g = m_board.gpio();
  return m_enabled && g.function(m_miso) == PinFunction::Spi && g.function(m_mosi) == PinFunction::Spi &&
         g.function(m_sck) == PinFunction::Spi;
}

void SpiBus::transfer(const uint8_t* out, uint8_t* in, size_t len) {
  uint32_t hz = m_rate ? m_rate : 1000000;
  usec byte_us = (8ull * 1000000 + hz - 1) / hz;
  bool up = connected();
  for (size_t i = 0; i < len; ++i) {
    uint8_t miso = 0;
    if (up) {
      for (auto& [cs, dev] : m_devices)
        if (!m_board.gpio().level(cs)) miso |= dev->spi_transfer(out ? out[i] : 0);
    }
    if (in) in[i] = miso;
  }
  if (m_bus_time) m_board.advance(byte_us * len);
}

}  // namespace sim
