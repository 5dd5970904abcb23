// The SX1276 driver against the SX1276 model: start-up and its checks, the
// chip's answering rules, transmit and receive between two transceivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "radio_fixture.h"

namespace {

using radio_test::bytes;
using radio_test::RadioPair;

TEST_F(RadioPair, BeginProgramsTheChipAsTheDatasheetSays) {
  ASSERT_EQ(a.begin(434.0f, 125.0f, 9, 7, 0x12, 10, 8, 0), ERR_NONE);
  EXPECT_TRUE(chip_a.lora());
  EXPECT_EQ(chip_a.mode(), sim::Sx1276::Standby);
  EXPECT_EQ(chip_a.reg(0x01) & 0x08, 0x08);  // low-frequency port below 525 MHz
  EXPECT_EQ((chip_a.reg(0x06) << 16) | (chip_a.reg(0x07) << 8) | chip_a.reg(0x08), 0x6C8000);  // 434 MHz
  EXPECT_EQ(chip_a.reg(0x1D), 0x76);  // 125 kHz, 4/7, explicit header
  EXPECT_EQ(chip_a.reg(0x1E), 0x94);  // SF9, CRC on
  EXPECT_EQ(chip_a.reg(0x26), 0x04);  // AGC, no low-data-rate optimisation
  EXPECT_EQ(chip_a.reg(0x39), 0x12);
  EXPECT_EQ(chip_a.reg(0x09), 0xF8);  // PA_BOOST, 2 + 8 dBm
  EXPECT_EQ(chip_a.reg(0x4D), 0x84);
  EXPECT_EQ(chip_a.reg(0x0B), 0x2B);  // over-current protection on, 100 mA
  EXPECT_EQ(chip_a.reg(0x20), 0x00);
  EXPECT_EQ(chip_a.reg(0x21), 0x08);
  EXPECT_EQ(chip_a.reg(0x0C) >> 5, 1);
  EXPECT_EQ(board.spi(0).rate(), 500000u);
  // The lines as the library leaves them.
  EXPECT_TRUE(board.gpio().output_enable(17));
  EXPECT_TRUE(board.gpio().level(17));
  EXPECT_FALSE(board.gpio().output_enable(15));
  EXPECT_FALSE(board.gpio().output_enable(10));

  ASSERT_EQ(b.begin(868.1f, 125.0f, 12, 5, 0x34, 20, 8, 0), ERR_NONE);
  EXPECT_EQ(chip_b.reg(0x01) & 0x08, 0x00);  // high-frequency port
  EXPECT_EQ(chip_b.reg(0x26) & 0x08, 0x08);  // SF12 at 125 kHz: 32.8 ms symbols
  EXPECT_EQ(chip_b.reg(0x4D), 0x87);         // +20 dBm DAC
  EXPECT_EQ(chip_b.reg(0x09), 0xFF);
  EXPECT_EQ(chip_b.reg(0x0B), 0x31);  // 140 mA
}

TEST_F(RadioPair, BeginRefusesEachInvalidArgument) {
  struct Case {
    float freq, bw;
    uint8_t sf, cr;
    int8_t power;
    uint16_t preamble;
    uint8_t gain;
    int16_t code;
  } cases[] = {
      {136.9f, 125, 9, 7, 10, 8, 0, ERR_INVALID_FREQUENCY},
      {1020.1f, 125, 9, 7, 10, 8, 0, ERR_INVALID_FREQUENCY},
      {434, 100, 9, 7, 10, 8, 0, ERR_INVALID_BANDWIDTH},
      {434, 0, 9, 7, 10, 8, 0, ERR_INVALID_BANDWIDTH},
      {434, 125, 5, 7, 10, 8, 0, ERR_INVALID_SPREADING_FACTOR},
      {434, 125, 13, 7, 10, 8, 0, ERR_INVALID_SPREADING_FACTOR},
      {434, 125, 9, 4, 10, 8, 0, ERR_INVALID_CODING_RATE},
      {434, 125, 9, 9, 10, 8, 0, ERR_INVALID_CODING_RATE},
      {434, 125, 9, 7, 1, 8, 0, ERR_INVALID_OUTPUT_POWER},
      {434, 125, 9, 7, 21, 8, 0, ERR_INVALID_OUTPUT_POWER},
      {434, 125, 9, 7, 10, 5, 0, ERR_INVALID_PREAMBLE_LENGTH},
      {434, 125, 9, 7, 10, 8, 7, ERR_INVALID_GAIN},
      {1020.0f, 500, 6, 8, 20, 6, 6, ERR_NONE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(a.begin(c.freq, c.bw, c.sf, c.cr, 0x12, c.power, c.preamble, c.gain), c.code)
        << c.freq << " " << c.bw << " " << int(c.sf) << " " << int(c.cr) << " " << int(c.power) << " " << c.preamble
        << " " << int(c.gain);
}

TEST_F(RadioPair, UnpoweredChipIsNotFoundAndTheSpiIsReleased) {
  board.set_signal("radio_supply", false);
  EXPECT_EQ(a.begin(), ERR_CHIP_NOT_FOUND);
  EXPECT_FALSE(board.spi(0).enabled());
  board.set_signal("radio_supply", true);
  EXPECT_EQ(a.begin(), ERR_NONE);  // ten tries cover the chip's 10 ms start
}

TEST_F(RadioPair, ChipAnswersOnlyOutOfResetAndAfterItsStartTime) {
  ASSERT_EQ(a.begin(), ERR_NONE);
  ASSERT_EQ(a.setSyncWord(0x34), ERR_NONE);
  hal_a.pinMode(13, 1);
  hal_a.digitalWrite(13, 0);
  EXPECT_EQ(mod_a.SPIreadRegister(0x42), 0x00);  // held in reset
  hal_a.digitalWrite(13, 1);
  board.advance(sim::Sx1276::kResetUs - 200);
  EXPECT_EQ(mod_a.SPIreadRegister(0x42), 0x00);  // still starting
  board.advance(200);
  EXPECT_EQ(mod_a.SPIreadRegister(0x42), 0x12);
  EXPECT_EQ(mod_a.SPIreadRegister(0x01), 0x09);  // back in FSK standby, as after power-on
  EXPECT_FALSE(chip_a.lora());

  // The driver's reset does the same, and the chip is ready when it returns.
  ASSERT_EQ(a.begin(), ERR_NONE);
  a.setSyncWord(0x34);
  a.reset();
  EXPECT_EQ(mod_a.SPIreadRegister(0x42), 0x12);
  EXPECT_EQ(mod_a.SPIreadRegister(0x01), 0x09);

  board.set_signal("radio_supply", false);
  EXPECT_EQ(mod_a.SPIreadRegister(0x42), 0x00);
}

TEST_F(RadioPair, RoundTripBothWaysThroughTheAir) {
  begin_both();
  auto up = bytes(23, 3);
  ASSERT_EQ(b.startReceive(), ERR_NONE);
  sim::usec t0 = board.now();
  ASSERT_EQ(a.transmit(up.data(), up.size()), ERR_NONE);
  // transmit() returns within a poll step of TxDone.
  sim::usec toa = a.getTimeOnAir(up.size());
  EXPECT_GE(board.now() - t0, toa);
  EXPECT_LE(board.now() - t0, toa + 1000);
  ASSERT_TRUE(line(28));  // b's DIO0: RxDone
  uint8_t got[255] = {};
  EXPECT_EQ(b.getPacketLength(), up.size());
  ASSERT_EQ(b.readData(got, sizeof got), ERR_NONE);
  EXPECT_EQ(std::vector<uint8_t>(got, got + up.size()), up);
  EXPECT_FLOAT_EQ(b.getRSSI(), 14 - 110);  // the air's path loss
  EXPECT_FLOAT_EQ(b.getSNR(), 7.5f);
  EXPECT_FALSE(line(28));  // flags cleared by readData

  // The other way, with inverted IQ on both sides (a downlink), caught by a
  // blocking single receive.
  a.invertIQ(true);
  b.invertIQ(true);
  b.setCRC(false);
  b.setOutputPower(20);
  auto down = bytes(33, 9);
  ASSERT_EQ(a.startReceive(a.calculateRxTimeout(50000), RADIOLIB_IRQ_RX_DEFAULT_FLAGS, RADIOLIB_IRQ_RX_DEFAULT_MASK, 0),
            ERR_NONE);
  ASSERT_EQ(b.transmit(down.data(), down.size()), ERR_NONE);
  ASSERT_TRUE(line(15));  // a's DIO0
  EXPECT_FALSE(line(10));
  uint8_t got2[255] = {};
  ASSERT_EQ(a.readData(got2, sizeof got2), ERR_NONE);
  EXPECT_EQ(std::vector<uint8_t>(got2, got2 + down.size()), down);
  EXPECT_EQ(a.getPacketLength(), down.size());
  EXPECT_FLOAT_EQ(a.getRSSI(), 20 - 110);
  EXPECT_EQ(chip_a.mode(), sim::Sx1276::Standby);  // a single receive ends in standby

  const auto& f = air.frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].phy, up);
  EXPECT_TRUE(f[0].heard);
  EXPECT_FALSE(f[0].iq_inverted);
  EXPECT_TRUE(f[0].crc);
  EXPECT_EQ(f[0].airtime_us, toa);
  EXPECT_EQ(f[0].power_dbm, 14);
  EXPECT_EQ(f[0].sync_word, 0x34);
  EXPECT_NEAR(static_cast<double>(f[0].freq_hz), 868.1e6, 61.1);  // one synthesiser step
  EXPECT_EQ(f[1].phy, down);
  EXPECT_TRUE(f[1].heard);
  EXPECT_TRUE(f[1].iq_inverted);
  EXPECT_FALSE(f[1].crc);
  EXPECT_EQ(f[1].power_dbm, 20);
}

TEST_F(RadioPair, NoReceptionWhenTheReceiverIsSetOtherwise) {
  struct Case {
    const char* what;
    int16_t (*change)(SX1276&);
    bool heard;
  } cases[] = {
      {"same settings", [](SX1276&) -> int16_t { return ERR_NONE; }, true},
      {"31 kHz off", [](SX1276& r) { return r.setFrequency(868.131f); }, true},
      {"32 kHz off", [](SX1276& r) { return r.setFrequency(868.132f); }, false},
      {"other channel", [](SX1276& r) { return r.setFrequency(868.3f); }, false},
      {"SF8", [](SX1276& r) { return r.setSpreadingFactor(8); }, false},
      {"250 kHz", [](SX1276& r) { return r.setBandwidth(250.0f); }, false},
      {"IQ inverted", [](SX1276& r) { return r.invertIQ(true); }, false},
      {"private sync word", [](SX1276& r) { return r.setSyncWord(0x12); }, false},
      {"other coding rate (explicit header)", [](SX1276& r) { return r.setCodingRate(8); }, true},
  };
  auto payload = bytes(12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    begin_both();
    ASSERT_EQ(c.change(b), ERR_NONE);
    ASSERT_EQ(b.startReceive(), ERR_NONE);
    ASSERT_EQ(a.transmit(payload.data(), payload.size()), ERR_NONE);
    EXPECT_EQ(b.checkIrq(RADIOLIB_IRQ_RX_DONE), c.heard ? 1 : 0);
    EXPECT_EQ(line(28), c.heard);
    EXPECT_EQ(air.frames().back().heard, c.heard);
    b.standby();
  }
}

TEST_F(RadioPair, SingleReceiveTimesOutAfterItsSymbols) {
  struct Case {
    uint8_t sf;
    float bw;
    uint32_t symbols;
    sim::usec symbol_us;
  } cases[] = {{7, 125.0f, 8, 1024}, {9, 125.0f, 6, 4096}, {12, 125.0f, 5, 32768}, {8, 500.0f, 12, 512}};
  sim::usec rose = 0;
  board.gpio().add_listener([&](unsigned pin, bool level) {
    if (pin == 10 && level) rose = board.now();
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.sf));
    ASSERT_EQ(a.begin(868.1f, c.bw, c.sf, 5, 0x34, 14, 8, 0), ERR_NONE);
    rose = 0;
    ASSERT_EQ(a.startReceive(c.symbols, RADIOLIB_IRQ_RX_DEFAULT_FLAGS, RADIOLIB_IRQ_RX_DEFAULT_MASK, 0), ERR_NONE);
    // The receiver starts listening with the RegOpMode write, the last two
    // bytes of startReceive at 16 µs each.
    sim::usec listen = board.now() - 32;
    board.advance(c.symbols * c.symbol_us + 1000);
    EXPECT_EQ(rose, listen + c.symbols * c.symbol_us);
    EXPECT_EQ(a.checkIrq(RADIOLIB_IRQ_TIMEOUT), 1);
    EXPECT_EQ(chip_a.mode(), sim::Sx1276::Standby);
  }
  // The blocking receive returns the time-out as soon as DIO1 rises.
  ASSERT_EQ(a.begin(868.1f, 125.0f, 7, 5, 0x34, 14, 8, 0), ERR_NONE);
  uint8_t buf[255];
  sim::usec t0 = board.now();
  rose = 0;
  EXPECT_EQ(a.receive(buf, sizeof buf, 10 * 1024), ERR_RX_TIMEOUT);
  EXPECT_GT(rose, t0);
  EXPECT_LE(board.now() - rose, 200u);
}

TEST_F(RadioPair, PacketThatDoesNotFitIsRefusedAndNothingIsSent) {
  begin_both();
  auto big = bytes(256);
  EXPECT_EQ(a.transmit(big.data(), big.size()), ERR_PACKET_TOO_LONG);
  EXPECT_TRUE(air.frames().empty());
  // 255 bytes fit.
  ASSERT_EQ(b.startReceive(), ERR_NONE);
  EXPECT_EQ(a.transmit(big.data(), 255), ERR_NONE);
  uint8_t got[255];
  ASSERT_EQ(b.readData(got, sizeof got), ERR_NONE);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 255), std::vector<uint8_t>(big.begin(), big.begin() + 255));
}

TEST_F(RadioPair, ShortBufferGetsOnlyWhatFits) {
  begin_both();
  auto payload = bytes(40);
  ASSERT_EQ(b.startReceive(), ERR_NONE);
  ASSERT_EQ(a.transmit(payload.data(), payload.size()), ERR_NONE);
  uint8_t got[17];
  got[16] = 0xEE;
  ASSERT_EQ(b.readData(got, 16), ERR_NONE);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 16), std::vector<uint8_t>(payload.begin(), payload.begin() + 16));
  EXPECT_EQ(got[16], 0xEE);
}

TEST_F(RadioPair, TransmitFailsWhenTheChipStopsAnswering) {
  begin_both();
  chip_a.set_absent(true);
  auto payload = bytes(10);
  EXPECT_EQ(a.transmit(payload.data(), payload.size()), ERR_TX_TIMEOUT);
  EXPECT_TRUE(air.frames().empty());
}

TEST_F(RadioPair, SupplyLostDuringTransmissionCutsTheFrame) {
  begin_both();
  auto payload = bytes(50);
  ASSERT_EQ(b.startReceive(), ERR_NONE);
  ASSERT_EQ(a.startTransmit(payload.data(), payload.size()), ERR_NONE);
  EXPECT_EQ(air.frames()[0].t_us, board.now() - 32);  // from the RegOpMode write on
  board.advance(20000 - 32);
  board.set_signal("radio_supply", false);
  ASSERT_EQ(air.frames().size(), 1u);
  EXPECT_TRUE(air.frames()[0].truncated);
  EXPECT_FALSE(air.frames()[0].heard);
  EXPECT_EQ(air.frames()[0].airtime_us, 20000u);
}

TEST_F(RadioPair, InterruptActionRunsOnPacketReceived) {
  static int calls = 0;
  calls = 0;
  begin_both();
  b.setPacketReceivedAction([] { ++calls; });
  ASSERT_EQ(b.startReceive(), ERR_NONE);
  auto payload = bytes(8);
  ASSERT_EQ(a.transmit(payload.data(), payload.size()), ERR_NONE);
  EXPECT_EQ(calls, 1);  // RxDone's rising edge
  uint8_t got[8];
  b.readData(got, sizeof got);
  board.poll();
  EXPECT_EQ(calls, 2);  // and the falling edge when the flags are cleared
  b.clearPacketReceivedAction();
  ASSERT_EQ(b.startReceive(), ERR_NONE);
  ASSERT_EQ(a.transmit(payload.data(), payload.size()), ERR_NONE);
  EXPECT_EQ(calls, 2);
}

}  // namespace

namespace radio_test {

// Random bytes from the receiver's noise (RegRssiWideband's least
// significant bit, read while receiving): the same sequence for the same
// power-up of the world, however long the draws take; nothing while not
// receiving; the chip back in standby after each byte.
TEST_F(RadioPair, RandomBytesComeFromTheReceiverNoiseWhateverTheTiming) {
  begin_both();
  std::vector<uint8_t> from_a, from_b;
  for (int i = 0; i < 8; ++i) from_a.push_back(a.randomByte());
  for (int i = 0; i < 8; ++i) {
    sleep_ms(37 * static_cast<uint32_t>(i));
    from_b.push_back(b.randomByte());
  }
  EXPECT_EQ(from_a, from_b);
  std::sort(from_a.begin(), from_a.end());
  EXPECT_GE(std::unique(from_a.begin(), from_a.end()) - from_a.begin(), 6) << "the bytes vary";
  EXPECT_EQ(chip_a.mode(), sim::Sx1276::Standby);
  EXPECT_EQ(mod_a.SPIreadRegister(0x2C), 0x00) << "no measurement outside reception";
}

}  // namespace radio_test
