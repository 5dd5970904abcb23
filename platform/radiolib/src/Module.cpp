#include "Module.h"

namespace {
constexpr uint8_t kWriteBit = 0x80;
// Longest transfer done in one piece: the address byte and a full FIFO.
constexpr size_t kChunk = 64;
}  // namespace

void Module::init() {
  hal->init();
  hal->pinMode(m_cs, hal->GpioModeOutput);
  hal->digitalWrite(m_cs, hal->GpioLevelHigh);
  hal->pinMode(m_irq, hal->GpioModeInput);
  hal->pinMode(m_gpio, hal->GpioModeInput);
}

void Module::term() { hal->term(); }

void Module::transfer(uint8_t addr, const uint8_t* out, uint8_t* in, size_t len) {
  // Address and data go out as one full-duplex stream with chip select low
  // throughout; the buffers are fixed-size, so a long burst is sent in parts.
  uint8_t txb[kChunk + 1];
  uint8_t rxb[kChunk + 1];
  hal->digitalWrite(m_cs, hal->GpioLevelLow);
  hal->spiBeginTransaction();
  txb[0] = addr;
  size_t first = len < kChunk ? len : kChunk;
  for (size_t i = 0; i < first; ++i) txb[1 + i] = out ? out[i] : 0x00;
  hal->spiTransfer(txb, first + 1, rxb);
  if (in)
    for (size_t i = 0; i < first; ++i) in[i] = rxb[1 + i];
  for (size_t done = first; done < len;) {
    size_t n = len - done < kChunk ? len - done : kChunk;
    for (size_t i = 0; i < n; ++i) txb[i] = out ? out[done + i] : 0x00;
    hal->spiTransfer(txb, n, rxb);
    if (in)
      for (size_t i = 0; i < n; ++i) in[done + i] = rxb[i];
    done += n;
  }
  hal->spiEndTransaction();
  hal->digitalWrite(m_cs, hal->GpioLevelHigh);
}

uint8_t Module::SPIreadRegister(uint8_t reg) {
  uint8_t v = 0;
  transfer(reg & 0x7F, nullptr, &v, 1);
  return v;
}

void Module::SPIwriteRegister(uint8_t reg, uint8_t data) { transfer(reg | kWriteBit, &data, nullptr, 1); }

void Module::SPIreadRegisterBurst(uint8_t reg, size_t len, uint8_t* inBytes) {
  transfer(reg & 0x7F, nullptr, inBytes, len);
}

void Module::SPIwriteRegisterBurst(uint8_t reg, const uint8_t* data, size_t len) {
  transfer(reg | kWriteBit, data, nullptr, len);
}

namespace {
uint8_t field_mask(uint8_t msb, uint8_t lsb) { return static_cast<uint8_t>(((0xFFu << lsb) & (0xFFu >> (7 - msb)))); }
}  // namespace

uint8_t Module::SPIgetRegValue(uint8_t reg, uint8_t msb, uint8_t lsb) {
  return SPIreadRegister(reg) & field_mask(msb, lsb);
}

void Module::SPIsetRegValue(uint8_t reg, uint8_t value, uint8_t msb, uint8_t lsb) {
  uint8_t mask = field_mask(msb, lsb);
  uint8_t cur = (msb == 7 && lsb == 0) ? 0 : SPIreadRegister(reg);
  SPIwriteRegister(reg, static_cast<uint8_t>((cur & ~mask) | (value & mask)));
}
