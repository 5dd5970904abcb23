// Semtech SX127x LoRa transceivers, driven register by register over the
// module's SPI access: SX1278 (137 to 525 MHz) and SX1276 (137 to 1020 MHz).
// DIO0 signals TxDone and RxDone, DIO1 the single receive's RxTimeout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "Module.h"
#include "PhysicalLayer.h"
#include "contract/radio.h"

#define RADIOLIB_SX127X_SYNC_WORD (contract::radio::kSyncWordPrivate)
#define RADIOLIB_SX127X_SYNC_WORD_LORAWAN (contract::radio::kSyncWordLoRaWAN)
#define RADIOLIB_SX127X_MAX_PACKET_LENGTH 255
#define RADIOLIB_SX1278_CHIP_VERSION 0x12

class SX127x : public PhysicalLayer {
 public:
  explicit SX127x(Module* mod) : m_mod(mod) {}

  int16_t transmit(const uint8_t* data, size_t len, uint8_t addr = 0) override;
  int16_t startTransmit(const uint8_t* data, size_t len, uint8_t addr = 0) override;
  int16_t finishTransmit() override;

  int16_t receive(uint8_t* data, size_t len, RadioLibTime_t timeout = 0) override;
  int16_t startReceive() override;
  int16_t startReceive(uint32_t timeout, RadioLibIrqFlags_t irqFlags = RADIOLIB_IRQ_RX_DEFAULT_FLAGS,
                       RadioLibIrqFlags_t irqMask = RADIOLIB_IRQ_RX_DEFAULT_MASK, size_t len = 0) override;
  int16_t readData(uint8_t* data, size_t len) override;
  uint32_t calculateRxTimeout(RadioLibTime_t timeoutUs) override;
  size_t getPacketLength(bool update = true) override;
  float getRSSI() override;
  float getSNR() override;

  RadioLibIrqFlags_t getIrqFlags() override;
  int16_t clearIrqFlags(RadioLibIrqFlags_t flags) override;
  int16_t checkIrq(RadioLibIrqType_t irq) override;
  void setPacketReceivedAction(void (*func)(void)) override { setDio0Action(func, m_mod->hal->GpioInterruptRising); }
  void clearPacketReceivedAction() override { clearDio0Action(); }
  void setPacketSentAction(void (*func)(void)) override { setDio0Action(func, m_mod->hal->GpioInterruptRising); }
  void clearPacketSentAction() override { clearDio0Action(); }
  void setDio0Action(void (*func)(void), uint32_t dir);
  void clearDio0Action();
  void setDio1Action(void (*func)(void), uint32_t dir);
  void clearDio1Action();

  int16_t standby() override;
  int16_t sleep() override;

  int16_t setBandwidth(float bw) override;
  int16_t setSpreadingFactor(uint8_t sf) override;
  int16_t setCodingRate(uint8_t cr) override;
  int16_t setSyncWord(uint8_t syncWord) override;
  int16_t setOutputPower(int8_t power) override;
  int16_t setPreambleLength(size_t len) override;
  int16_t invertIQ(bool enable) override;
  int16_t setCRC(bool enable) override;
  int16_t setDataRate(DataRate_t dr) override;
  int16_t checkDataRate(DataRate_t dr) override;
  // Receiver gain: 0 automatic (AGC), 1 (highest) to 6 (lowest).
  int16_t setGain(uint8_t gain);
  // Implicit header with a fixed payload length; explicit header (the default).
  int16_t implicitHeader(size_t len);
  int16_t explicitHeader();

  RadioLibTime_t getTimeOnAir(size_t len) override;
  // Eight least significant bits of RegRssiWideband, read while receiving;
  // the chip is left in standby.
  uint8_t randomByte() override;
  Module* getMod() override { return m_mod; }

  // Current settings.
  float getFrequency() const { return m_freq; }
  uint8_t getSpreadingFactor() const { return m_sf; }
  float getBandwidth() const { return m_bwKhz; }
  uint8_t getCodingRate() const { return m_cr; }
  bool getLowDataRateOptimize() const { return m_ldro; }

 protected:
  // Chip found (RegVersion) and put in LoRa mode; false when it does not answer.
  bool findChip(uint8_t version);
  int16_t setFrequencyRaw(float freq);
  int16_t setMode(uint8_t mode);
  void writeModemConfig();
  // Waits for either interrupt line (or, without lines, for `flags` in the
  // flag register) at most `guardUs`; false on the guard.
  bool waitForIrq(uint8_t flags, RadioLibTime_t guardUs);

  Module* m_mod;
  float m_freq = 434.0f;
  float m_bwKhz = 125.0f;
  uint32_t m_bwHz = 125000;
  uint8_t m_bwCode = 7;
  uint8_t m_sf = 7;
  uint8_t m_cr = 5;
  size_t m_preamble = 8;
  bool m_crc = true;
  bool m_implicitRequested = false;
  size_t m_implicitLen = 0;
  bool m_ldro = false;
  bool m_agc = true;
  bool m_lowFreq = true;
  size_t m_packetLength = 0;
};

class SX1278 : public SX127x {
 public:
  explicit SX1278(Module* mod) : SX127x(mod) {}
  // Finds the chip (RegVersion 0x12; otherwise the hardware layer is released
  // and ERR_CHIP_NOT_FOUND returned), puts it in LoRa mode and applies every
  // setting; the first setting refused gives its code.
  int16_t begin(float freq = 434.0f, float bw = 125.0f, uint8_t sf = 9, uint8_t cr = 7,
                uint8_t syncWord = RADIOLIB_SX127X_SYNC_WORD, int8_t power = 10, uint16_t preambleLength = 8,
                uint8_t gain = 0);
  // Pulls the reset line low for 1 ms, then waits the 5 ms the chip needs.
  void reset();
  int16_t setFrequency(float freq) override;
};

class SX1276 : public SX1278 {
 public:
  explicit SX1276(Module* mod) : SX1278(mod) {}
  int16_t begin(float freq = 434.0f, float bw = 125.0f, uint8_t sf = 9, uint8_t cr = 7,
                uint8_t syncWord = RADIOLIB_SX127X_SYNC_WORD, int8_t power = 10, uint16_t preambleLength = 8,
                uint8_t gain = 0) {
    return SX1278::begin(freq, bw, sf, cr, syncWord, power, preambleLength, gain);
  }
  int16_t setFrequency(float freq) override;
};
