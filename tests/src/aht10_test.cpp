/*
 * Runs the AHT10 driver against a simulated sensor on I2C bus 0 and checks readings, start-up
 * sequence, polling and failure results. Tests set the sensor's environment through its config,
 * call the driver, then judge it by the returned value, the elapsed virtual time and the transfers
 * the bus recorded. Failures are made either with bus faults or by attaching a substitute device
 * at address 0x38. Because the transfer log accumulates, it is cleared before a sequence whose
 * commands or polls are counted.
 */
#include "libs/aht/aht10.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"
#include "sim/chips/aht10.h"

namespace {

using sim::Aht10;
using sim::Aht10InitForms;

class Aht10Driver : public zarvik_test::BoardTest {
 protected:
  // Built from the board that the base class owns, so it is constructed after the board and
  // destroyed before it.
  Aht10 aht{board};
  sim::I2cBus& bus = board.i2c(0);

  void SetUp() override {
    BoardTest::SetUp();
    stdio_init_all();
    setup_i2c();
    // Drops whatever the setup put on the bus, so that the tests count only their own transfers.
    bus.clear_transfers();
  }
  // First bytes of the write transfers to the sensor (an initialisation form
  // refused at its command byte included).
  std::vector<int> commands() const {
    std::vector<int> c;
    for (const auto& t : bus.transfers())
      if (t.addr == 0x38 && !t.read && t.acked && !t.bytes.empty()) c.push_back(t.bytes[0]);
    return c;
  }
  int status_reads() const {
    int n = 0;
    // A read of exactly one byte counts as a status poll; the six-byte measurement record does
    // not.
    for (const auto& t : bus.transfers()) n += t.addr == 0x38 && t.read && t.bytes.size() == 1;
    return n;
  }
};

TEST_F(Aht10Driver, ReadingsAreTheNearestCodesConverted) {
  // Raw codes at the ends and the middle of the scales.
  struct Case {
    double temperature, humidity;
    float expect_t, expect_h;
  };
  // Codes have 20 bits, and temperature is code / 1048576 * 200 - 50. For 50 °C that is half the
  // scale, 0x80000; 150 °C would need 0x100000, so the code stops at 0xFFFFF, one step lower.
  const Case cases[] = {
      {-50.0, 0.0, -50.0f, 0.0f},
      {50.0, 50.0, 50.0f, 50.0f},                                  // temperature code 0x80000
      {150.0, 100.0, 150.0f - 200.0f / 1048576.0f, 99.99990463f},  // both 0xFFFFF
  };
  for (const Case& c : cases) {
    aht.config().temperatureC = c.temperature;
    aht.config().humidityPct = c.humidity;
    EXPECT_FLOAT_EQ(aht10_read_temp(i2c0), c.expect_t) << c.temperature;
    EXPECT_FLOAT_EQ(aht10_read_hum(i2c0), c.expect_h) << c.humidity;
  }
  aht.config().humidityPct = 100.0;
  EXPECT_LT(aht10_read_hum(i2c0), 100.0f);
}

TEST_F(Aht10Driver, ThresholdsCanBeMetOnTheCodesEitherSide) {
  // 45.0 °C is code 498074 and reads just above 45; the code below reads
  // under it. 0.0 °C is exactly code 262144.
  aht.config().temperatureC = 45.0;
  // 95 / 200 * 1048576 is 498073.6, which rounds up to 498074, about 0.00008 degrees above 45. An
  // exact comparison with 45.0 would therefore fail.
  float hot = aht10_read_temp(i2c0);
  EXPECT_GE(hot, 45.0f);
  EXPECT_NEAR(hot, 45.00008f, 0.000005f);
  aht.config().temperatureC = Aht10::temperature_of(Aht10::temperature_code(45.0) - 1);
  EXPECT_LT(aht10_read_temp(i2c0), 45.0f);
  aht.config().temperatureC = 0.0;
  EXPECT_EQ(aht10_read_temp(i2c0), 0.0f);
  aht.config().temperatureC = Aht10::temperature_of(Aht10::temperature_code(0.0) + 1);
  EXPECT_GT(aht10_read_temp(i2c0), 0.0f);
}

TEST_F(Aht10Driver, EachReadingIsAMeasurementOfItsOwnThatWaitsWhileBusy) {
  uint64_t t0 = board.since_boot();
  aht10_read_temp(i2c0);
  aht10_read_hum(i2c0);
  EXPECT_EQ(aht.measurements(), 2);
  // Busy for 80 ms each, polled every 10 ms: 9 status reads a measurement.
  EXPECT_EQ(status_reads(), 18);
  EXPECT_GE(board.since_boot() - t0, 2 * Aht10::kMeasureUs);
  // The upper bound allows each measurement one extra 10 ms poll interval and 1 ms of bus traffic.
  EXPECT_LT(board.since_boot() - t0, 2 * (Aht10::kMeasureUs + 10 * sim::kMs + sim::kMs));
}

TEST_F(Aht10Driver, BeginTakesTheInitialisationPathTheSensorAllows) {
  struct Case {
    const char* name;
    bool calibrated_after_reset;
    Aht10InitForms forms;
    bool ready;
    std::vector<int> commands;
    int status_reads;
  };
  // Every row starts with 0xBA and a 0x71 status request. An accepted 0xBE is followed by another
  // status request, while a refused 0xBE is followed by 0xE1 and no further poll, which explains
  // the 2 against 1 status reads.
  const Case cases[] = {
      {"calibrated after the reset", true, Aht10InitForms::Both, true, {0xBA, 0x71}, 1},
      {"first form", false, Aht10InitForms::Both, true, {0xBA, 0x71, 0xBE, 0x71}, 2},
      {"second form only", false, Aht10InitForms::OnlyE1, true, {0xBA, 0x71, 0xBE, 0xE1}, 1},
      {"no form", false, Aht10InitForms::Neither, false, {0xBA, 0x71, 0xBE, 0xE1}, 1},
  };
  for (const Case& c : cases) {
    aht.config().calibratedAfterReset = c.calibrated_after_reset;
    aht.config().initForms = c.forms;
    bus.clear_transfers();
    uint64_t t0 = board.since_boot();
    EXPECT_EQ(aht10_begin(i2c0), c.ready) << c.name;
    EXPECT_EQ(commands(), c.commands) << c.name;
    EXPECT_EQ(status_reads(), c.status_reads) << c.name;
    if (c.forms == Aht10InitForms::OnlyE1) {
      // The log ends with the 0xE1 write itself; a status poll would have added transfers behind
      // it.
      EXPECT_EQ(bus.transfers().back().bytes[0], 0xE1);  // no poll after it
    }
    EXPECT_EQ(aht.calibrated(), c.ready) << c.name;
    EXPECT_GE(board.since_boot() - t0, 480 * sim::kMs) << c.name;
  }
  EXPECT_EQ(uart_text(), "");
}

TEST_F(Aht10Driver, BeginReportsAnUnansweredStatusRequest) {
  bus.faults(0x38).absent = true;
  EXPECT_FALSE(aht10_begin(i2c0));
  EXPECT_EQ(uart_text(), "AHTx0: AHTx0 write page failed on get_status_word.\r\n");
}

// A sensor whose status always shows busy.
class StuckBusy : public sim::I2cDevice {
 public:
  bool i2c_start(bool) override { return true; }
  bool i2c_write(uint8_t) override { return true; }
  // 0x88 has both the busy bit (7) and the calibrated bit (3) set, so a missing calibration cannot
  // be what makes the driver give up.
  uint8_t i2c_read(bool) override { return 0x88; }
  void i2c_stop() override {}
};

TEST_F(Aht10Driver, BusyPollsAreBounded) {
  StuckBusy chip;
  bus.attach(0x38, &chip);
  EXPECT_FALSE(aht10_begin(i2c0));
  EXPECT_EQ(status_reads(), static_cast<int>(AHT10_MaxBusyPolls));
  bus.clear_transfers();
  EXPECT_TRUE(std::isnan(aht10_read_temp(i2c0)));
  EXPECT_EQ(status_reads(), static_cast<int>(AHT10_MaxBusyPolls));
  bus.clear_transfers();
  EXPECT_TRUE(std::isnan(aht10_read_hum(i2c0)));
  EXPECT_EQ(status_reads(), static_cast<int>(AHT10_MaxBusyPolls));
  // The measurement record is six bytes long, so no transfer of that size means that nothing was
  // converted from a busy sensor.
  for (const auto& t : bus.transfers()) EXPECT_NE(t.bytes.size(), 6u);  // no record read
}

TEST_F(Aht10Driver, FailedTransfersGiveNaN) {
  aht.config().temperatureC = 25.0;         // exactly a code
  // Leaves a valid 25.0 in the sensor, so a driver that carried on after a failed step could
  // return this old value instead of NaN.
  ASSERT_EQ(aht10_read_temp(i2c0), 25.0f);  // a record the sensor still holds

  bus.faults(0x38).nack_first = 1;  // the measurement command
  EXPECT_TRUE(std::isnan(aht10_read_temp(i2c0)));
  // Still 1 from the reading above: the refused command never started a measurement.
  EXPECT_EQ(aht.measurements(), 1);
  {
    // The command taken, the status read refused.
    struct NoReads : sim::I2cDevice {
      Aht10* a = nullptr;
      // Refuses the address for reads but passes writes on to the real model, so the measurement
      // starts and the count rises to 2 although the reading is NaN.
      bool i2c_start(bool read) override { return !read && a->i2c_start(read); }
      bool i2c_write(uint8_t b) override { return a->i2c_write(b); }
      uint8_t i2c_read(bool ack) override { return a->i2c_read(ack); }
      void i2c_stop() override { a->i2c_stop(); }
    } chip;
    chip.a = &aht;
    bus.attach(0x38, &chip);
    EXPECT_TRUE(std::isnan(aht10_read_hum(i2c0)));
    EXPECT_EQ(aht.measurements(), 2);
    // The bus works through a pointer to the attached device, so the sensor must be put back
    // before chip goes out of scope.
    bus.attach(0x38, &aht);
  }
  bus.faults(0x38).absent = true;
  EXPECT_TRUE(std::isnan(aht10_read_temp(i2c0)));
  EXPECT_TRUE(std::isnan(aht10_read_hum(i2c0)));
  bus.faults(0x38).absent = false;

  // The record read cut short by a character that takes more than 50 ms.
  class SlowRecord : public sim::I2cDevice {
   public:
    explicit SlowRecord(Aht10& a) : m_a(a) {}
    bool i2c_start(bool read) override {
      // Counting restarts with each transfer, so one-byte status reads never reach two bytes and
      // only the record read is stretched, by 60 ms a character.
      m_bytes = 0;
      return m_a.i2c_start(read);
    }
    bool i2c_write(uint8_t b) override { return m_a.i2c_write(b); }
    uint8_t i2c_read(bool ack) override {
      ++m_bytes;
      return m_a.i2c_read(ack);
    }
    void i2c_stop() override { m_a.i2c_stop(); }
    sim::usec i2c_stretch_us() override { return m_bytes >= 2 ? 60 * sim::kMs : 0; }

   private:
    Aht10& m_a;
    int m_bytes = 0;
  } slow(aht);
  bus.attach(0x38, &slow);
  EXPECT_TRUE(std::isnan(aht10_read_temp(i2c0)));
}

}  // namespace
