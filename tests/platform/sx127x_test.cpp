// The SX127x driver and the module over a recording hardware layer: register
// framing on SPI, chip detection, and time on air against published figures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RadioLib.h"

namespace {

// A hardware layer with a register file behind its SPI: the first byte of a
// transfer (chip select low) is the address, bit 7 for a write; a burst goes
// on at the next address, at address 0 it stays.
class RecordingHal : public RadioLibHal {
 public:
  RecordingHal() : RadioLibHal(0, 1, 0, 1, 8, 4) {}
  uint8_t regs[128] = {};
  std::vector<uint8_t> fifo_written;
  std::vector<std::vector<uint8_t>> transactions;  // bytes sent while chip select was low
  std::vector<std::string> calls;
  uint32_t cs = 0xFFFFFFFF;
  bool cs_low = false, answering = true;
  unsigned long now_us = 0;

  void pinMode(uint32_t pin, uint32_t mode) override {
    calls.push_back("pinMode " + std::to_string(pin) + " " + std::to_string(mode));
  }
  void digitalWrite(uint32_t pin, uint32_t value) override {
    if (pin == cs) {
      if (value == 0 && !cs_low) transactions.emplace_back(), m_pos = 0;
      cs_low = value == 0;
    } else {
      calls.push_back("digitalWrite " + std::to_string(pin) + " " + std::to_string(value));
    }
  }
  uint32_t digitalRead(uint32_t) override { return 0; }
  void attachInterrupt(uint32_t, void (*)(void), uint32_t) override {}
  void detachInterrupt(uint32_t) override {}
  void delay(unsigned long ms) override {
    now_us += ms * 1000;
    calls.push_back("delay " + std::to_string(ms));
  }
  void delayMicroseconds(unsigned long us) override { now_us += us; }
  unsigned long millis() override { return now_us / 1000; }
  unsigned long micros() override { return now_us; }
  long pulseIn(uint32_t, uint32_t, unsigned long) override { return 0; }
  void spiBegin() override {}
  void spiBeginTransaction() override {}
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override {
    EXPECT_TRUE(cs_low) << "SPI transfer with chip select high";
    for (size_t i = 0; i < len; ++i) {
      transactions.back().push_back(out[i]);
      uint8_t miso = 0;
      if (answering) {
        if (m_pos == 0) {
          m_addr = out[i] & 0x7F, m_write = out[i] & 0x80;
        } else if (m_write) {
          if (m_addr == 0)
            fifo_written.push_back(out[i]);
          else
            regs[m_addr] = out[i];
        } else {
          miso = regs[m_addr];
        }
        if (m_pos++ > 0 && m_addr != 0) m_addr = (m_addr + 1) & 0x7F;
      }
      if (in) in[i] = miso;
    }
  }
  void spiEndTransaction() override {}
  void spiEnd() override {}
  void init() override { calls.push_back("init"); }
  void term() override { calls.push_back("term"); }

 private:
  size_t m_pos = 0;
  uint8_t m_addr = 0;
  bool m_write = false;
};

struct DriverTest : ::testing::Test {
  RecordingHal hal;
  Module mod{&hal, 17, 15, 13, 10};
  SX1276 radio{&mod};
  void SetUp() override {
    hal.cs = 17;
    hal.regs[0x42] = 0x12;
  }
};

TEST_F(DriverTest, RegisterAccessIsOneTransferWithChipSelectLow) {
  hal.regs[0x39] = 0x5A;
  EXPECT_EQ(mod.SPIreadRegister(0x39), 0x5A);
  mod.SPIwriteRegister(0x39, 0x34);
  uint8_t payload[70];
  for (int i = 0; i < 70; ++i) payload[i] = static_cast<uint8_t>(i);
  mod.SPIwriteRegisterBurst(0x00, payload, sizeof payload);
  ASSERT_EQ(hal.transactions.size(), 3u);
  EXPECT_EQ(hal.transactions[0], (std::vector<uint8_t>{0x39, 0x00}));
  EXPECT_EQ(hal.transactions[1], (std::vector<uint8_t>{0xB9, 0x34}));
  // A FIFO burst longer than one transfer buffer stays one transaction.
  ASSERT_EQ(hal.transactions[2].size(), 71u);
  EXPECT_EQ(hal.transactions[2][0], 0x80);
  EXPECT_EQ(hal.fifo_written, std::vector<uint8_t>(payload, payload + 70));
  EXPECT_FALSE(hal.cs_low);

  hal.regs[0x1D] = 0x72;
  mod.SPIsetRegValue(0x1D, 0x05, 3, 1);
  EXPECT_EQ(hal.regs[0x1D], 0x74);  // bits 3..1 = 010, the others kept
  EXPECT_EQ(mod.SPIgetRegValue(0x1D, 7, 4), 0x70);
}

TEST_F(DriverTest, BeginSetsTheLinesUpAndReleasesTheLayerWithoutAChip) {
  hal.answering = false;
  EXPECT_EQ(radio.begin(), ERR_CHIP_NOT_FOUND);
  ASSERT_GE(hal.calls.size(), 4u);
  EXPECT_EQ(hal.calls[0], "init");
  EXPECT_EQ(hal.calls[1], "pinMode 17 1");  // chip select: output ...
  EXPECT_EQ(hal.calls[2], "pinMode 15 0");  // DIO0 and DIO1: inputs
  EXPECT_EQ(hal.calls[3], "pinMode 10 0");
  EXPECT_EQ(hal.calls.back(), "term");
  EXPECT_EQ(hal.transactions.size(), 10u);  // ten looks at RegVersion
  for (const auto& t : hal.transactions) EXPECT_EQ(t.front(), 0x42);
}

TEST_F(DriverTest, ResetPullsTheLineLowThenWaitsForTheChip) {
  radio.reset();
  EXPECT_EQ(hal.calls,
            (std::vector<std::string>{"pinMode 13 1", "digitalWrite 13 0", "delay 1", "digitalWrite 13 1", "delay 5"}));
}

struct AirtimeCase {
  uint8_t sf;
  float bw;
  uint8_t cr;
  size_t len;
  unsigned long us;  // Semtech's LoRa calculator, 8-symbol preamble, explicit header, CRC on
};

TEST_F(DriverTest, TimeOnAirMatchesPublishedFigures) {
  ASSERT_EQ(radio.begin(868.1f, 125.0f, 7, 5, 0x34, 14, 8, 0), ERR_NONE);
  const AirtimeCase cases[] = {
      {7, 125.0f, 5, 13, 46336},     // LoRaWAN empty uplink at DR5
      {7, 125.0f, 5, 64, 118016},    // 51-byte application payload at DR5
      {9, 125.0f, 5, 13, 164864},    // DR3
      {10, 125.0f, 5, 13, 288768},   // DR2
      {12, 125.0f, 5, 13, 1155072},  // DR0, low-data-rate optimisation on
      {12, 125.0f, 5, 64, 2793472},  // DR0
      {11, 125.0f, 5, 23, 823296},   // DR1 (LDRO on)
      {8, 500.0f, 5, 13, 20608},     // US915 DR4, 500 kHz
      {7, 125.0f, 8, 10, 53504},     // 4/8 coding
  };
  for (const AirtimeCase& c : cases) {
    ASSERT_EQ(radio.setSpreadingFactor(c.sf), ERR_NONE);
    ASSERT_EQ(radio.setBandwidth(c.bw), ERR_NONE);
    ASSERT_EQ(radio.setCodingRate(c.cr), ERR_NONE);
    EXPECT_EQ(radio.getTimeOnAir(c.len), c.us) << "SF" << int(c.sf) << " BW" << c.bw << " len " << c.len;
  }
  // Without CRC (downlinks) SF7/125, 33 bytes: 25 payload symbols + 12.25.
  radio.setSpreadingFactor(7);
  radio.setBandwidth(125.0f);
  radio.setCodingRate(5);
  radio.setCRC(false);
  EXPECT_EQ(radio.getTimeOnAir(33), 71936u);
}

TEST_F(DriverTest, LowDataRateOptimisationAboveSixteenMillisecondSymbols) {
  ASSERT_EQ(radio.begin(868.1f, 125.0f, 7, 5, 0x34, 14, 8, 0), ERR_NONE);
  struct {
    uint8_t sf;
    float bw;
    bool ldro;
  } cases[] = {{10, 125.0f, false}, {11, 125.0f, true},  {12, 125.0f, true}, {11, 250.0f, false},
               {12, 250.0f, true},  {12, 500.0f, false}, {9, 62.5f, false},  {10, 62.5f, true}};
  for (const auto& c : cases) {
    radio.setSpreadingFactor(c.sf);
    radio.setBandwidth(c.bw);
    EXPECT_EQ(radio.getLowDataRateOptimize(), c.ldro) << int(c.sf) << "/" << c.bw;
    EXPECT_EQ((hal.regs[0x26] & 0x08) != 0, c.ldro);
  }
}

TEST_F(DriverTest, SymbolsForAReceiveTimeout) {
  ASSERT_EQ(radio.begin(868.1f, 125.0f, 7, 5, 0x34, 14, 8, 0), ERR_NONE);
  EXPECT_EQ(radio.calculateRxTimeout(8192), 8u);  // 1.024 ms symbols
  EXPECT_EQ(radio.calculateRxTimeout(8193), 9u);  // rounded up
  radio.setSpreadingFactor(12);
  EXPECT_EQ(radio.calculateRxTimeout(1000000), 31u);  // 32.768 ms symbols
}

}  // namespace
