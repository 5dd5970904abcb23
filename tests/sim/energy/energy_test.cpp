// The energy meter: its integration, and the meter following the models on a
// powered board (in the test's process) and across a power-up's end.
#include "sim/energy.h"

#include <gtest/gtest.h>

#include <numeric>

#include "board_fixture.h"
#include "pico/stdlib.h"
#include "sim/air.h"
#include "sim/chips/chips.h"
#include "sim/eeprom.h"
#include "sim/sx1276.h"

namespace {

using sim::kMs;
using sim::usec;
using sim::energy::Fig;
using sim::energy::mA;
using sim::energy::Part;
using sim::energy::Phase;

constexpr double kEps = 1e-9;

double phase_sum(const sim::energy::Report& r) { return std::accumulate(r.phase_mC.begin(), r.phase_mC.end(), 0.0); }

TEST(EnergyIntegrate, ChargeGoesToTheWinningPhaseAndTheParts) {
  // 10 mA for 1 s; 100 mA on the radio for 100 ms inside a transmit span that
  // overlaps a sensor span; a segment running past the end is cut there.
  std::vector<sim::energy::Segment> segs = {{0, 1000 * kMs, 10.0, Part::Processor},
                                            {200 * kMs, 300 * kMs, 100.0, Part::Radio},
                                            {900 * kMs, 5000 * kMs, 2.0, Part::Eeprom}};
  std::vector<sim::energy::Span> spans = {{150 * kMs, 300 * kMs, Phase::Sensors},
                                          {200 * kMs, 300 * kMs, Phase::Transmit},
                                          {300 * kMs, 400 * kMs, Phase::ReceiveDelays}};
  sim::energy::Report r = sim::energy::integrate(segs, spans, 0, 1000 * kMs);
  EXPECT_NEAR(r.part(Part::Processor), 10.0, kEps);
  EXPECT_NEAR(r.part(Part::Radio), 10.0, kEps);
  EXPECT_NEAR(r.part(Part::Eeprom), 0.2, kEps);
  EXPECT_NEAR(r.charge_mC, 20.2, kEps);
  EXPECT_NEAR(r.phase(Phase::Transmit), 110.0 * 0.1, kEps);
  EXPECT_NEAR(r.phase(Phase::Sensors), 10.0 * 0.05, kEps);
  EXPECT_NEAR(r.phase(Phase::ReceiveDelays), 10.0 * 0.1, kEps);
  EXPECT_NEAR(r.phase(Phase::Rest), 10.0 * 0.75 + 2.0 * 0.1, kEps);
  EXPECT_NEAR(phase_sum(r), r.charge_mC, kEps);
  EXPECT_EQ(r.awake_us, 1000 * kMs);
}

TEST(EnergyFigures, TransmitCurrentThroughTheDatasheetPoints) {
  struct Case {
    int dbm;
    bool boost;
    double mA;
  } cases[] = {{17, true, 87.0},  {20, true, 120.0}, {14, true, 54.0}, {7, false, 20.0},
               {13, false, 29.0}, {10, false, 24.5}, {-10, false, 1.6}};
  for (const Case& c : cases) EXPECT_NEAR(sim::energy::tx_mA(c.dbm, c.boost), c.mA, kEps) << c.dbm << " " << c.boost;
  for (const sim::energy::Figure& f : sim::energy::figures()) {
    EXPECT_GT(f.mA, 0) << f.what;
    EXPECT_NE(std::string(f.source).find("sheet"), std::string::npos) << f.what;  // names its datasheet
  }
}

TEST(EnergyReport, EncodesAndDecodes) {
  sim::energy::Report r;
  r.charge_mC = 12.5;
  r.phase_mC[1] = 3.25;
  r.part_mC[4] = 0.125;
  r.awake_us = 3000123;
  r.radio_us = 2900000;
  sim::energy::Report back;
  ASSERT_TRUE(sim::energy::Report::decode(r.encode(), &back));
  EXPECT_EQ(back.charge_mC, 12.5);
  EXPECT_EQ(back.phase_mC, r.phase_mC);
  EXPECT_EQ(back.part_mC, r.part_mC);
  EXPECT_EQ(back.awake_us, r.awake_us);
  EXPECT_EQ(back.radio_us, r.radio_us);
  EXPECT_FALSE(sim::energy::Report::decode("{\"c\": 1}", &back));  // not a report's size
  EXPECT_FALSE(sim::energy::Report::decode(r.encode().substr(1), &back));
}

TEST(EnergyRun, PerDayAndBatteryLifeIncludeTheTimeOff) {
  // Two power-ups of 2 s and 10 mC each, 15 minutes apart, the run ending at
  // the next power-on.
  const usec m15 = 15 * sim::kMinute, s2 = 2 * sim::kSecond;
  sim::energy::RunTally t;
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.result(m15, 1000.0).total_mC, 0.0);
  t.add(0, s2, 10.0);
  t.add(m15, s2, 10.0);
  sim::energy::RunEnergy e = t.result(2 * m15, 1000.0);
  double off_s = 2.0 * (900.0 - 2.0);
  EXPECT_NEAR(e.span_s, 1800.0, kEps);
  EXPECT_NEAR(e.total_mC, 20.0 + sim::energy::off_mA() * off_s, 1e-9);
  EXPECT_NEAR(e.mC_per_day, e.total_mC * 48.0, 1e-6);
  EXPECT_NEAR(e.battery_days, 1000.0 * 3600.0 / e.mC_per_day, 1e-6);
  // No next power-on known: the run ends with its last power-up; no capacity, no life.
  sim::energy::RunEnergy last = t.result(0, 0);
  EXPECT_NEAR(last.span_s, 902.0, kEps);
  EXPECT_NEAR(last.total_mC, 20.0 + sim::energy::off_mA() * 898.0, 1e-9);
  EXPECT_EQ(last.battery_days, 0.0);
}

// The meter over the models of a board switched on in this process.
class MeterTest : public zarvik_test::BoardTest {
 protected:
  sim::Chips chips{board};
  sim::Eeprom24xx256 eep{board};
  sim::Air air{board};
  sim::Sx1276 radio{board, air};
  sim::energy::Meter meter{board, radio, chips, eep};

  void SetUp() override {
    BoardTest::SetUp();
    setup_i2c();
  }
  void i2c_write(uint8_t addr, std::vector<uint8_t> bytes) {
    sim::I2cBus& bus = board.i2c(0);
    ASSERT_TRUE(bus.start(addr, false)) << int(addr);
    for (uint8_t b : bytes) bus.write(b);
    bus.stop();
  }
  void reg(uint8_t addr, uint8_t v) {
    radio.spi_select(true);
    radio.spi_transfer(static_cast<uint8_t>(0x80 | addr));
    radio.spi_transfer(v);
    radio.spi_select(false);
  }
  // What every part draws the whole time, whatever the states.
  static double base_mA() {
    return mA(Fig::Rp2040Run) + mA(Fig::FlashRead) + mA(Fig::Axp2101On) + mA(Fig::Pcf8563) + mA(Fig::Lsm6dsoUlp) + mA(Fig::Aht10Sleep) +
           mA(Fig::EepromStandby) + mA(Fig::Ina3221Active);
  }
};

TEST_F(MeterTest, AnIdleBoardDrawsItsBaseCurrent) {
  board.advance(1000 * kMs);
  sim::energy::Report r = meter.report();
  EXPECT_EQ(r.awake_us, 1000 * kMs);
  EXPECT_NEAR(r.charge_mC, base_mA(), 1e-9);
  EXPECT_NEAR(r.phase(Phase::Rest), r.charge_mC, 1e-9);
  EXPECT_EQ(r.part(Part::Radio), 0.0);  // unpowered
  EXPECT_EQ(r.radio_us, 0u);
}

// The SDK's sleeps wait in WFE (the core's clock gated); its busy waits and
// the code between them run, reading their code from the flash. An
// interrupt handler's time inside a sleep counts as waiting.
TEST_F(MeterTest, TheProcessorDrawsLessInTheSdksSleepsThanRunning) {
  ASSERT_LT(mA(Fig::Rp2040Wait), mA(Fig::Rp2040Run));
  ASSERT_LT(mA(Fig::FlashStandby), mA(Fig::FlashRead));
  sleep_ms(300);
  busy_wait_ms(200);
  sleep_us(100000);
  board.advance(400 * kMs);
  sim::energy::Report r = meter.report();
  EXPECT_NEAR(r.part(Part::Processor), mA(Fig::Rp2040Wait) * 0.4 + mA(Fig::Rp2040Run) * 0.6, 1e-9);
  EXPECT_NEAR(r.part(Part::Flash), mA(Fig::FlashStandby) * 0.4 + mA(Fig::FlashRead) * 0.6, 1e-9);
}

// The receive current is the figure of the band that holds the carrier
// programmed in RegFrf (band 1 on the high-frequency port, bands 2 and 3 on
// the low-frequency one); a carrier between or beyond the bands takes the
// nearest band's.
TEST_F(MeterTest, TheReceiveCurrentFollowsTheProgrammedBand) {
  ASSERT_NE(mA(Fig::Sx1276RxHf), mA(Fig::Sx1276RxLf));
  struct Case {
    double mhz;
    Fig figure;
  } cases[] = {{868.1, Fig::Sx1276RxHf}, {923.3, Fig::Sx1276RxHf}, {433.175, Fig::Sx1276RxLf},
               {470.3, Fig::Sx1276RxLf}, {169.4, Fig::Sx1276RxLf}, {600.0, Fig::Sx1276RxLf},
               {800.0, Fig::Sx1276RxHf}, {100.0, Fig::Sx1276RxLf}};
  i2c_write(0x34, {0x90, 0x02});  // radio LDO on
  board.advance(20 * kMs);
  reg(0x01, 0x80);  // LoRa sleep
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mhz);
    auto frf = static_cast<uint32_t>(c.mhz * 1e6 * (1 << 19) / 32e6 + 0.5);
    reg(0x06, static_cast<uint8_t>(frf >> 16)), reg(0x07, static_cast<uint8_t>(frf >> 8)), reg(0x08, static_cast<uint8_t>(frf));
    double before = meter.report().part(Part::Radio);
    reg(0x01, 0x85);  // continuous receive for 100 ms
    board.advance(100 * kMs);
    reg(0x01, 0x80);
    EXPECT_NEAR(meter.report().part(Part::Radio) - before, mA(c.figure) * 0.1, 1e-9);
  }
}

TEST_F(MeterTest, RadioTransmitsReceivesAndWaitsBetween) {
  i2c_write(0x34, {0x90, 0x02});  // radio LDO on: the firmware then waits 500 ms
  board.advance(20 * kMs);        // standby from reset
  reg(0x01, 0x00);                // FSK sleep
  reg(0x01, 0x80);                // LoRa sleep
  board.advance(10 * kMs);
  reg(0x09, 0x8F);  // PA_BOOST, +17 dBm
  reg(0x22, 20);    // payload length
  reg(0x1D, 0x72), reg(0x1E, 0x74), reg(0x26, 0x04);
  const usec t_tx = board.now();
  reg(0x01, 0x83);  // transmit
  usec airtime = sim::lora_airtime_us(7, 125000, 5, 8, 20, true, false, false);
  board.advance(airtime + 1000 * kMs);  // back to standby at the end, then the receive delay
  ASSERT_EQ(radio.mode(), sim::Sx1276::Standby);
  const usec t_rx = board.now();
  reg(0x1F, 10);    // symbol timeout
  reg(0x01, 0x86);  // single receive: times out after 10 symbols
  board.advance(100 * kMs);
  ASSERT_EQ(radio.mode(), sim::Sx1276::Standby);
  usec window = (10ull * 1000000 * 128 + 124999) / 125000;
  sim::energy::Report r = meter.report();

  double s = 1e-6;
  EXPECT_NEAR(r.phase(Phase::Transmit), (base_mA() + 87.0) * airtime * s, 1e-6);
  // RegFrf's 434 MHz after reset: band 2.
  EXPECT_NEAR(r.phase(Phase::ReceiveWindows), (base_mA() + mA(Fig::Sx1276RxLf)) * window * s, 1e-6);
  EXPECT_NEAR(r.phase(Phase::ReceiveDelays), (base_mA() + mA(Fig::Sx1276Standby)) * (t_rx - t_tx - airtime) * s, 1e-6);
  EXPECT_NEAR(phase_sum(r), r.charge_mC, 1e-9);
  // The radio's time: the transmission up to its window's end.
  EXPECT_EQ(r.radio_us, t_rx + window - t_tx);
}

TEST_F(MeterTest, SensorWorkAndEepromWrites) {
  i2c_write(0x38, {0xAC, 0x33, 0x00});  // a measurement: 80 ms busy
  board.advance(100 * kMs);
  i2c_write(0x40, {0x00, 0x75, 0x20});  // the power monitor set to power-down
  board.advance(100 * kMs);
  i2c_write(0x51, {0x0E, 0x00});  // another chip: the wait for the sensors ends
  i2c_write(0x50, {0x00, 0x10, 1, 2, 3});
  board.advance(100 * kMs);
  sim::energy::Report r = meter.report();
  double s = 1e-6;
  EXPECT_NEAR(
      r.part(Part::Climate),
      mA(Fig::Aht10Sleep) * r.awake_us * s + (mA(Fig::Aht10Measure) - mA(Fig::Aht10Sleep)) * sim::Aht10::kMeasureUs * s,
      1e-9);
  EXPECT_NEAR(r.part(Part::Eeprom),
              mA(Fig::EepromStandby) * r.awake_us * s +
                  (mA(Fig::EepromWrite) - mA(Fig::EepromStandby)) * eep.write_cycle_us() * s,
              1e-9);
  // The monitor converted until it was set to power down.
  EXPECT_GT(r.part(Part::PowerMonitor), mA(Fig::Ina3221Active) * 0.1);
  EXPECT_LT(r.part(Part::PowerMonitor), mA(Fig::Ina3221Active) * 0.101 + mA(Fig::Ina3221PowerDown) * 0.3);
  EXPECT_GT(r.phase(Phase::Sensors), base_mA() * 0.2 * 0.9);
  EXPECT_LT(r.phase(Phase::Sensors), base_mA() * 0.21);
}

}  // namespace
