#include "SX127x.h"

namespace {
// Registers (LoRa page).
constexpr uint8_t REG_FIFO = 0x00;
constexpr uint8_t REG_OP_MODE = 0x01;
constexpr uint8_t REG_RSSI_WIDEBAND = 0x2C;
constexpr uint8_t REG_FRF_MSB = 0x06;
constexpr uint8_t REG_PA_CONFIG = 0x09;
constexpr uint8_t REG_OCP = 0x0B;
constexpr uint8_t REG_LNA = 0x0C;
constexpr uint8_t REG_FIFO_ADDR_PTR = 0x0D;
constexpr uint8_t REG_FIFO_TX_BASE_ADDR = 0x0E;
constexpr uint8_t REG_FIFO_RX_BASE_ADDR = 0x0F;
constexpr uint8_t REG_FIFO_RX_CURRENT_ADDR = 0x10;
constexpr uint8_t REG_IRQ_FLAGS_MASK = 0x11;
constexpr uint8_t REG_IRQ_FLAGS = 0x12;
constexpr uint8_t REG_RX_NB_BYTES = 0x13;
constexpr uint8_t REG_PKT_SNR_VALUE = 0x19;
constexpr uint8_t REG_PKT_RSSI_VALUE = 0x1A;
constexpr uint8_t REG_MODEM_CONFIG_1 = 0x1D;
constexpr uint8_t REG_MODEM_CONFIG_2 = 0x1E;
constexpr uint8_t REG_SYMB_TIMEOUT_LSB = 0x1F;
constexpr uint8_t REG_PREAMBLE_MSB = 0x20;
constexpr uint8_t REG_PAYLOAD_LENGTH = 0x22;
constexpr uint8_t REG_MODEM_CONFIG_3 = 0x26;
constexpr uint8_t REG_DETECT_OPTIMIZE = 0x31;
constexpr uint8_t REG_INVERT_IQ = 0x33;
constexpr uint8_t REG_DETECTION_THRESHOLD = 0x37;
constexpr uint8_t REG_SYNC_WORD = 0x39;
constexpr uint8_t REG_INVERT_IQ2 = 0x3B;
constexpr uint8_t REG_DIO_MAPPING_1 = 0x40;
constexpr uint8_t REG_VERSION = 0x42;
constexpr uint8_t REG_PA_DAC = 0x4D;

// RegOpMode.
constexpr uint8_t LONG_RANGE_MODE = 0x80;
constexpr uint8_t LOW_FREQUENCY_MODE_ON = 0x08;
constexpr uint8_t MODE_SLEEP = 0x00;
constexpr uint8_t MODE_STDBY = 0x01;
constexpr uint8_t MODE_TX = 0x03;
constexpr uint8_t MODE_RXCONTINUOUS = 0x05;
constexpr uint8_t MODE_RXSINGLE = 0x06;

// RegIrqFlags.
constexpr uint8_t IRQ_RX_TIMEOUT = 0x80;
constexpr uint8_t IRQ_RX_DONE = 0x40;
constexpr uint8_t IRQ_PAYLOAD_CRC_ERROR = 0x20;
constexpr uint8_t IRQ_VALID_HEADER = 0x10;
constexpr uint8_t IRQ_TX_DONE = 0x08;
constexpr uint8_t IRQ_CAD_DONE = 0x04;
constexpr uint8_t IRQ_CAD_DETECTED = 0x01;

// RegDioMapping1: DIO0 in bits 7-6, DIO1 in bits 5-4.
constexpr uint8_t DIO0_RX_DONE = 0x00;
constexpr uint8_t DIO0_TX_DONE = 0x40;
constexpr uint8_t DIO1_RX_TIMEOUT = 0x00;

// Longest symbol time-out that RegSymbTimeout holds.
constexpr uint32_t kMaxSymbTimeout = 1023;
// Symbols a receive listens when the caller gives no time-out.
constexpr uint32_t kDefaultRxSymbols = 100;
// Step of the blocking waits on the interrupt lines.
constexpr unsigned long kPollUs = 10;

struct Bandwidth {
  uint16_t centi_khz;  // kHz times 100
  uint32_t hz;
};
// RegModemConfig1 bandwidth codes 0 to 9.
constexpr Bandwidth kBandwidths[] = {{780, 7800},   {1040, 10400}, {1560, 15600},   {2080, 20800},   {3125, 31250},
                                     {4170, 41700}, {6250, 62500}, {12500, 125000}, {25000, 250000}, {50000, 500000}};

int bandwidth_code(float bw) {
  // Within 0.01 kHz of a table value.
  long centi = static_cast<long>(bw * 100.0f + (bw >= 0 ? 0.5f : -0.5f));
  for (int i = 0; i < 10; ++i)
    if (centi >= kBandwidths[i].centi_khz - 1 && centi <= kBandwidths[i].centi_khz + 1) return i;
  return -1;
}

// Symbol time above 16 ms needs the low-data-rate optimisation.
bool needs_ldro(uint8_t sf, uint32_t bw_hz) { return (1000000ull << sf) > 16000ull * bw_hz; }

struct IrqMap {
  uint8_t chip;
  RadioLibIrqType_t generic;
};
constexpr IrqMap kIrqMap[] = {
    {IRQ_RX_TIMEOUT, RADIOLIB_IRQ_TIMEOUT},        {IRQ_RX_DONE, RADIOLIB_IRQ_RX_DONE},
    {IRQ_PAYLOAD_CRC_ERROR, RADIOLIB_IRQ_CRC_ERR}, {IRQ_VALID_HEADER, RADIOLIB_IRQ_HEADER_VALID},
    {IRQ_TX_DONE, RADIOLIB_IRQ_TX_DONE},           {IRQ_CAD_DONE, RADIOLIB_IRQ_CAD_DONE},
    {IRQ_CAD_DETECTED, RADIOLIB_IRQ_CAD_DETECTED}};

uint8_t to_chip(RadioLibIrqFlags_t flags) {
  uint8_t v = 0;
  for (const IrqMap& m : kIrqMap)
    if (flags & RADIOLIB_IRQ_FLAG(m.generic)) v |= m.chip;
  return v;
}
}  // namespace

// ---- chip and modes -----------------------------------------------------------

bool SX127x::findChip(uint8_t version) {
  // The chip may still be coming out of its power-on or reset: ten tries, 10 ms apart.
  for (int i = 0; i < 10; ++i) {
    if (m_mod->SPIreadRegister(REG_VERSION) == version) return true;
    m_mod->hal->delay(10);
  }
  return false;
}

int16_t SX127x::setMode(uint8_t mode) {
  m_mod->SPIwriteRegister(REG_OP_MODE, LONG_RANGE_MODE | (m_lowFreq ? LOW_FREQUENCY_MODE_ON : 0) | mode);
  return ERR_NONE;
}

int16_t SX127x::standby() { return setMode(MODE_STDBY); }
int16_t SX127x::sleep() { return setMode(MODE_SLEEP); }

uint8_t SX127x::randomByte() {
  setMode(MODE_RXCONTINUOUS);
  uint8_t b = 0;
  for (int i = 0; i < 8; ++i) b = static_cast<uint8_t>(b << 1 | (m_mod->SPIreadRegister(REG_RSSI_WIDEBAND) & 0x01));
  setMode(MODE_STDBY);
  return b;
}

// ---- settings -------------------------------------------------------------------

int16_t SX127x::setFrequencyRaw(float freq) {
  // Frf = f * 2^19 / 32 MHz.
  uint32_t frf = static_cast<uint32_t>(static_cast<double>(freq) * 16384.0 + 0.5);
  m_freq = freq;
  m_lowFreq = freq < 525.0f;
  standby();
  uint8_t b[3] = {static_cast<uint8_t>(frf >> 16), static_cast<uint8_t>(frf >> 8), static_cast<uint8_t>(frf)};
  m_mod->SPIwriteRegisterBurst(REG_FRF_MSB, b, 3);
  return ERR_NONE;
}

void SX127x::writeModemConfig() {
  bool implicit = m_implicitRequested || m_sf == 6;
  m_ldro = needs_ldro(m_sf, m_bwHz);
  uint8_t cfg[2] = {static_cast<uint8_t>((m_bwCode << 4) | ((m_cr - 4) << 1) | (implicit ? 1 : 0)),
                    static_cast<uint8_t>((m_sf << 4) | (m_crc ? 0x04 : 0x00))};
  m_mod->SPIwriteRegisterBurst(REG_MODEM_CONFIG_1, cfg, 2);
  m_mod->SPIwriteRegister(REG_MODEM_CONFIG_3, static_cast<uint8_t>((m_ldro ? 0x08 : 0) | (m_agc ? 0x04 : 0)));
}

int16_t SX127x::setBandwidth(float bw) {
  int code = bandwidth_code(bw);
  if (code < 0) return ERR_INVALID_BANDWIDTH;
  m_bwCode = static_cast<uint8_t>(code);
  m_bwKhz = bw;
  m_bwHz = kBandwidths[code].hz;
  writeModemConfig();
  return ERR_NONE;
}

int16_t SX127x::setSpreadingFactor(uint8_t sf) {
  if (sf < 6 || sf > 12) return ERR_INVALID_SPREADING_FACTOR;
  m_sf = sf;
  writeModemConfig();
  // SF6 has its own detection settings (and needs an implicit header).
  m_mod->SPIsetRegValue(REG_DETECT_OPTIMIZE, sf == 6 ? 0x05 : 0x03, 2, 0);
  m_mod->SPIwriteRegister(REG_DETECTION_THRESHOLD, sf == 6 ? 0x0C : 0x0A);
  return ERR_NONE;
}

int16_t SX127x::setCodingRate(uint8_t cr) {
  if (cr < 5 || cr > 8) return ERR_INVALID_CODING_RATE;
  m_cr = cr;
  writeModemConfig();
  return ERR_NONE;
}

int16_t SX127x::setSyncWord(uint8_t syncWord) {
  m_mod->SPIwriteRegister(REG_SYNC_WORD, syncWord);
  return ERR_NONE;
}

int16_t SX127x::setOutputPower(int8_t power) {
  // PA_BOOST: 2 to 17 dBm as 2 + OutputPower; 18 to 20 dBm with the high-power
  // DAC as 5 + OutputPower. The over-current limit follows the PA current:
  // 100 mA up to 17 dBm, 140 mA above.
  if (power < 2 || power > 20) return ERR_INVALID_OUTPUT_POWER;
  bool high = power > 17;
  m_mod->SPIwriteRegister(REG_PA_DAC, high ? 0x87 : 0x84);
  m_mod->SPIwriteRegister(REG_PA_CONFIG, static_cast<uint8_t>(0x80 | 0x70 | (power - (high ? 5 : 2))));
  // OcpOn, OcpTrim 11 (45 + 5 * 11 = 100 mA) or 17 (-30 + 10 * 17 = 140 mA).
  m_mod->SPIwriteRegister(REG_OCP, high ? (0x20 | 17) : (0x20 | 11));
  return ERR_NONE;
}

int16_t SX127x::setPreambleLength(size_t len) {
  if (len < 6 || len > 65535) return ERR_INVALID_PREAMBLE_LENGTH;
  m_preamble = len;
  uint8_t b[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  m_mod->SPIwriteRegisterBurst(REG_PREAMBLE_MSB, b, 2);
  return ERR_NONE;
}

int16_t SX127x::setGain(uint8_t gain) {
  if (gain > 6) return ERR_INVALID_GAIN;
  m_agc = gain == 0;
  // LNA boost on the HF port; fixed gain G1..G6 when the AGC is off.
  m_mod->SPIwriteRegister(REG_LNA, static_cast<uint8_t>(((m_agc ? 1 : gain) << 5) | 0x03));
  writeModemConfig();
  return ERR_NONE;
}

int16_t SX127x::invertIQ(bool enable) {
  // RegInvertIQ: bit 6 inverts the receive path; bit 0 clear inverts the transmit path.
  m_mod->SPIwriteRegister(REG_INVERT_IQ, enable ? 0x66 : 0x27);
  m_mod->SPIwriteRegister(REG_INVERT_IQ2, enable ? 0x19 : 0x1D);
  return ERR_NONE;
}

int16_t SX127x::setCRC(bool enable) {
  m_crc = enable;
  writeModemConfig();
  return ERR_NONE;
}

int16_t SX127x::implicitHeader(size_t len) {
  if (len > RADIOLIB_SX127X_MAX_PACKET_LENGTH) return ERR_PACKET_TOO_LONG;
  m_implicitRequested = true;
  m_implicitLen = len;
  m_mod->SPIwriteRegister(REG_PAYLOAD_LENGTH, static_cast<uint8_t>(len));
  writeModemConfig();
  return ERR_NONE;
}

int16_t SX127x::explicitHeader() {
  m_implicitRequested = false;
  writeModemConfig();
  return ERR_NONE;
}

int16_t SX127x::checkDataRate(DataRate_t dr) {
  if (bandwidth_code(dr.lora.bandwidth) < 0) return ERR_INVALID_BANDWIDTH;
  if (dr.lora.spreadingFactor < 6 || dr.lora.spreadingFactor > 12) return ERR_INVALID_SPREADING_FACTOR;
  if (dr.lora.codingRate < 5 || dr.lora.codingRate > 8) return ERR_INVALID_CODING_RATE;
  return ERR_NONE;
}

int16_t SX127x::setDataRate(DataRate_t dr) {
  int16_t st = checkDataRate(dr);
  if (st != ERR_NONE) return st;
  int code = bandwidth_code(dr.lora.bandwidth);
  m_bwCode = static_cast<uint8_t>(code);
  m_bwKhz = dr.lora.bandwidth;
  m_bwHz = kBandwidths[code].hz;
  m_cr = dr.lora.codingRate;
  return setSpreadingFactor(dr.lora.spreadingFactor);
}

// ---- time on air ----------------------------------------------------------------

RadioLibTime_t SX127x::getTimeOnAir(size_t len) {
  // Semtech's LoRa formula: (preamble + 4.25) symbols, then
  // 8 + max(ceil((8 PL - 4 SF + 28 + 16 CRC - 20 IH) / (4 (SF - 2 DE))) (CR + 4), 0)
  // payload symbols; everything counted in quarter symbols to stay exact.
  bool implicit = m_implicitRequested || m_sf == 6;
  int64_t num = 8 * static_cast<int64_t>(len) - 4 * m_sf + 28 + (m_crc ? 16 : 0) - (implicit ? 20 : 0);
  int64_t den = 4 * (m_sf - (m_ldro ? 2 : 0));
  int64_t blocks = num > 0 ? (num + den - 1) / den : 0;
  uint64_t quarter_symbols = 4 * static_cast<uint64_t>(m_preamble) + 17 + 4 * (8 + blocks * m_cr);
  uint64_t denom = 4ull * m_bwHz;
  return static_cast<RadioLibTime_t>(((quarter_symbols << m_sf) * 1000000ull + denom / 2) / denom);
}

uint32_t SX127x::calculateRxTimeout(RadioLibTime_t timeoutUs) {
  uint64_t per_symbol_num = 1000000ull << m_sf;  // symbol time is this / bw_hz µs
  uint64_t n = (static_cast<uint64_t>(timeoutUs) * m_bwHz + per_symbol_num - 1) / per_symbol_num;
  return static_cast<uint32_t>(n);
}

// ---- interrupts -----------------------------------------------------------------

RadioLibIrqFlags_t SX127x::getIrqFlags() {
  uint8_t v = m_mod->SPIreadRegister(REG_IRQ_FLAGS);
  RadioLibIrqFlags_t out = 0;
  for (const IrqMap& m : kIrqMap)
    if (v & m.chip) out |= RADIOLIB_IRQ_FLAG(m.generic);
  return out;
}

int16_t SX127x::clearIrqFlags(RadioLibIrqFlags_t flags) {
  m_mod->SPIwriteRegister(REG_IRQ_FLAGS, to_chip(flags));
  return ERR_NONE;
}

int16_t SX127x::checkIrq(RadioLibIrqType_t irq) {
  unsigned bit = static_cast<unsigned>(irq);
  if (bit > 30) return 0;
  return (getIrqFlags() & (1UL << bit)) ? 1 : 0;
}

void SX127x::setDio0Action(void (*func)(void), uint32_t dir) {
  RadioLibHal* hal = m_mod->hal;
  if (m_mod->getIrq() == RADIOLIB_NC) return;
  hal->attachInterrupt(hal->pinToInterrupt(m_mod->getIrq()), func, dir);
}

void SX127x::clearDio0Action() {
  RadioLibHal* hal = m_mod->hal;
  if (m_mod->getIrq() == RADIOLIB_NC) return;
  hal->detachInterrupt(hal->pinToInterrupt(m_mod->getIrq()));
}

void SX127x::setDio1Action(void (*func)(void), uint32_t dir) {
  RadioLibHal* hal = m_mod->hal;
  if (m_mod->getGpio() == RADIOLIB_NC) return;
  hal->attachInterrupt(hal->pinToInterrupt(m_mod->getGpio()), func, dir);
}

void SX127x::clearDio1Action() {
  RadioLibHal* hal = m_mod->hal;
  if (m_mod->getGpio() == RADIOLIB_NC) return;
  hal->detachInterrupt(hal->pinToInterrupt(m_mod->getGpio()));
}

bool SX127x::waitForIrq(uint8_t flags, RadioLibTime_t guardUs) {
  RadioLibHal* hal = m_mod->hal;
  uint32_t irq = m_mod->getIrq(), gpio = m_mod->getGpio();
  bool lines = irq != RADIOLIB_NC;
  unsigned long start = hal->micros();
  for (;;) {
    if (lines) {
      if (hal->digitalRead(irq)) return true;
      if (gpio != RADIOLIB_NC && hal->digitalRead(gpio)) return true;
    } else if (m_mod->SPIreadRegister(REG_IRQ_FLAGS) & flags) {
      return true;
    }
    if (static_cast<unsigned long>(hal->micros() - start) > guardUs) return false;
    hal->delayMicroseconds(kPollUs);
  }
}

// ---- transmit -------------------------------------------------------------------

int16_t SX127x::startTransmit(const uint8_t* data, size_t len, uint8_t addr) {
  (void)addr;
  if (len > RADIOLIB_SX127X_MAX_PACKET_LENGTH) return ERR_PACKET_TOO_LONG;
  standby();
  m_mod->SPIwriteRegister(REG_DIO_MAPPING_1, DIO0_TX_DONE);
  m_mod->SPIwriteRegister(REG_IRQ_FLAGS_MASK, static_cast<uint8_t>(~IRQ_TX_DONE));
  m_mod->SPIwriteRegister(REG_IRQ_FLAGS, 0xFF);
  m_mod->SPIwriteRegister(REG_PAYLOAD_LENGTH, static_cast<uint8_t>(len));
  uint8_t base[2] = {0x00, 0x00};  // FifoAddrPtr, FifoTxBaseAddr
  m_mod->SPIwriteRegisterBurst(REG_FIFO_ADDR_PTR, base, 2);
  if (len) m_mod->SPIwriteRegisterBurst(REG_FIFO, data, len);
  return setMode(MODE_TX);
}

int16_t SX127x::finishTransmit() {
  m_mod->SPIwriteRegister(REG_IRQ_FLAGS, 0xFF);
  return standby();
}

int16_t SX127x::transmit(const uint8_t* data, size_t len, uint8_t addr) {
  int16_t st = startTransmit(data, len, addr);
  if (st != ERR_NONE) return st;
  // TxDone is due after the time on air; half as long again and 10 ms more
  // before the transmission counts as failed.
  RadioLibTime_t toa = getTimeOnAir(len);
  bool done = waitForIrq(IRQ_TX_DONE, toa + toa / 2 + 10000);
  if (!done || !(m_mod->SPIreadRegister(REG_IRQ_FLAGS) & IRQ_TX_DONE)) {
    finishTransmit();
    return ERR_TX_TIMEOUT;
  }
  return finishTransmit();
}

// ---- receive --------------------------------------------------------------------

int16_t SX127x::startReceive() {
  return startReceive(0, RADIOLIB_IRQ_RX_DEFAULT_FLAGS, RADIOLIB_IRQ_RX_DEFAULT_MASK, 0);
}

int16_t SX127x::startReceive(uint32_t timeout, RadioLibIrqFlags_t irqFlags, RadioLibIrqFlags_t irqMask, size_t len) {
  // DIO0 can only carry RxDone while receiving; irqMask has no other choice here.
  (void)irqMask;
  standby();
  if (m_implicitRequested || m_sf == 6) {
    if (len > RADIOLIB_SX127X_MAX_PACKET_LENGTH) return ERR_PACKET_TOO_LONG;
    m_mod->SPIwriteRegister(REG_PAYLOAD_LENGTH, static_cast<uint8_t>(len ? len : m_implicitLen));
  }
  m_mod->SPIwriteRegister(REG_DIO_MAPPING_1, DIO0_RX_DONE | DIO1_RX_TIMEOUT);
  m_mod->SPIwriteRegister(REG_IRQ_FLAGS_MASK, static_cast<uint8_t>(~to_chip(irqFlags)));
  m_mod->SPIwriteRegister(REG_IRQ_FLAGS, 0xFF);
  uint8_t base[3] = {0x00, 0x00, 0x00};  // FifoAddrPtr, FifoTxBaseAddr, FifoRxBaseAddr
  m_mod->SPIwriteRegisterBurst(REG_FIFO_ADDR_PTR, base, 3);
  if (timeout == 0) return setMode(MODE_RXCONTINUOUS);
  uint32_t symbols = timeout > kMaxSymbTimeout ? kMaxSymbTimeout : timeout;
  m_mod->SPIsetRegValue(REG_MODEM_CONFIG_2, static_cast<uint8_t>(symbols >> 8), 1, 0);
  m_mod->SPIwriteRegister(REG_SYMB_TIMEOUT_LSB, static_cast<uint8_t>(symbols));
  return setMode(MODE_RXSINGLE);
}

int16_t SX127x::receive(uint8_t* data, size_t len, RadioLibTime_t timeout) {
  uint32_t symbols = timeout ? calculateRxTimeout(timeout) : kDefaultRxSymbols;
  if (symbols == 0) symbols = 1;
  if (symbols > kMaxSymbTimeout) symbols = kMaxSymbTimeout;
  int16_t st = startReceive(symbols, RADIOLIB_IRQ_RX_DEFAULT_FLAGS, RADIOLIB_IRQ_RX_DEFAULT_MASK, len);
  if (st != ERR_NONE) return st;
  // The chip ends a single receive itself; the guard only covers a chip that
  // stopped answering: the listening time, the longest packet, and 10 ms.
  uint64_t listen = ((static_cast<uint64_t>(symbols) * 1000000ull) << m_sf) / m_bwHz;
  RadioLibTime_t guard = static_cast<RadioLibTime_t>(listen) + getTimeOnAir(RADIOLIB_SX127X_MAX_PACKET_LENGTH) + 10000;
  bool fired = waitForIrq(IRQ_RX_DONE | IRQ_RX_TIMEOUT, guard);
  uint8_t flags = m_mod->SPIreadRegister(REG_IRQ_FLAGS);
  if (!fired || !(flags & IRQ_RX_DONE)) {
    m_mod->SPIwriteRegister(REG_IRQ_FLAGS, 0xFF);
    standby();
    return ERR_RX_TIMEOUT;
  }
  return readData(data, len);
}

size_t SX127x::getPacketLength(bool update) {
  if (update) {
    bool implicit = m_implicitRequested || m_sf == 6;
    m_packetLength = m_mod->SPIreadRegister(implicit ? REG_PAYLOAD_LENGTH : REG_RX_NB_BYTES);
  }
  return m_packetLength;
}

int16_t SX127x::readData(uint8_t* data, size_t len) {
  uint8_t flags = m_mod->SPIreadRegister(REG_IRQ_FLAGS);
  size_t n = getPacketLength(true);
  size_t cap = len ? len : RADIOLIB_SX127X_MAX_PACKET_LENGTH;
  if (n > cap) n = cap;
  m_mod->SPIwriteRegister(REG_FIFO_ADDR_PTR, m_mod->SPIreadRegister(REG_FIFO_RX_CURRENT_ADDR));
  if (n) m_mod->SPIreadRegisterBurst(REG_FIFO, n, data);
  m_mod->SPIwriteRegister(REG_IRQ_FLAGS, 0xFF);
  return (flags & IRQ_PAYLOAD_CRC_ERROR) ? ERR_CRC_MISMATCH : ERR_NONE;
}

float SX127x::getRSSI() {
  // Packet strength: -164 dBm (LF port, below 525 MHz) or -157 dBm (HF port)
  // plus PktRssiValue, plus the SNR when that is negative.
  int rssi = (m_lowFreq ? -164 : -157) + m_mod->SPIreadRegister(REG_PKT_RSSI_VALUE);
  float snr = getSNR();
  return snr < 0 ? static_cast<float>(rssi) + snr : static_cast<float>(rssi);
}

float SX127x::getSNR() { return static_cast<int8_t>(m_mod->SPIreadRegister(REG_PKT_SNR_VALUE)) / 4.0f; }

// ---- SX1278 / SX1276 --------------------------------------------------------------

void SX1278::reset() {
  RadioLibHal* hal = m_mod->hal;
  uint32_t rst = m_mod->getRst();
  hal->pinMode(rst, hal->GpioModeOutput);
  hal->digitalWrite(rst, hal->GpioLevelLow);
  hal->delay(1);
  hal->digitalWrite(rst, hal->GpioLevelHigh);
  hal->delay(5);
}

int16_t SX1278::begin(float freq, float bw, uint8_t sf, uint8_t cr, uint8_t syncWord, int8_t power,
                      uint16_t preambleLength, uint8_t gain) {
  m_mod->init();
  if (!findChip(RADIOLIB_SX1278_CHIP_VERSION)) {
    m_mod->term();
    return ERR_CHIP_NOT_FOUND;
  }
  // LoRa mode can only be selected while the chip sleeps.
  m_lowFreq = freq < 525.0f;
  uint8_t lf = m_lowFreq ? LOW_FREQUENCY_MODE_ON : 0;
  m_mod->SPIwriteRegister(REG_OP_MODE, lf | MODE_SLEEP);
  m_mod->SPIwriteRegister(REG_OP_MODE, LONG_RANGE_MODE | lf | MODE_SLEEP);
  standby();
  // The modem configuration is written with every setter; start from a known one.
  m_implicitRequested = false;
  m_crc = true;
  m_cr = 5;
  int16_t st = setFrequency(freq);
  if (st == ERR_NONE) st = setBandwidth(bw);
  if (st == ERR_NONE) st = setSpreadingFactor(sf);
  if (st == ERR_NONE) st = setCodingRate(cr);
  if (st == ERR_NONE) st = setSyncWord(syncWord);
  if (st == ERR_NONE) st = setOutputPower(power);
  if (st == ERR_NONE) st = setPreambleLength(preambleLength);
  if (st == ERR_NONE) st = setGain(gain);
  if (st == ERR_NONE) st = invertIQ(false);
  if (st != ERR_NONE) return st;
  // FifoTxBaseAddr and FifoRxBaseAddr in one burst: the whole FIFO for either direction.
  static_assert(REG_FIFO_RX_BASE_ADDR == REG_FIFO_TX_BASE_ADDR + 1, "one burst sets both bases");
  uint8_t base[2] = {0x00, 0x00};
  m_mod->SPIwriteRegisterBurst(REG_FIFO_TX_BASE_ADDR, base, 2);
  return ERR_NONE;
}

int16_t SX1278::setFrequency(float freq) {
  if (!(freq >= 137.0f && freq <= 525.0f)) return ERR_INVALID_FREQUENCY;
  return setFrequencyRaw(freq);
}

int16_t SX1276::setFrequency(float freq) {
  if (!(freq >= 137.0f && freq <= 1020.0f)) return ERR_INVALID_FREQUENCY;
  return setFrequencyRaw(freq);
}
