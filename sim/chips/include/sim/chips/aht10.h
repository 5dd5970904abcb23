// AHT10 temperature and humidity sensor at 0x38.
//
// Powered from the board's main rail: its state is volatile and starts at
// every power-up (a watchdog reboot included) from the reset state: not
// calibrated, no measurement taken, record bytes 1..5 zero.
//
// Commands (each takes effect at the STOP that ends its transfer):
//   0xBA          soft reset: busy for kResetUs; afterwards calibrated as
//                 configured by `calibratedAfterReset`
//   0x71          status request: acknowledged, changes nothing (every read
//                 starts with the status byte)
//   0xBE 0x08 0x00, 0xE1 0x08 0x00
//                 the two initialisation forms; a form the part does not
//                 take (`initForms`) is refused at its command byte (no
//                 acknowledge). A taken one sets the calibrated bit.
//   0xAC 0x33 0x00 start a measurement: busy for kMeasureUs, then the record
//                 holds the environment as it was at the start.
// Reads: byte 0 the status (bit 7 busy, bit 3 calibrated, other bits 0),
// bytes 1..5 the 20-bit humidity and temperature, each the nearest code to
// the environment's value; bytes after the sixth read 0xFF (nothing drives
// the line). A measurement runs whether or not the calibrated bit is set.
// Left out: the power-on settling time, the mode bits of the status, the
// sensor's noise and accuracy.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/board.h"
#include "sim/chips/faults.h"
#include "sim/i2c.h"

namespace sim {

// Which initialisation forms the part acknowledges.
enum class Aht10InitForms : uint8_t { Both, OnlyBE, OnlyE1, Neither };

struct Aht10Config {
  double temperatureC = 21.5;
  double humidityPct = 48.0;
  Aht10InitForms initForms = Aht10InitForms::Both;
  bool calibratedAfterReset = false;  // the calibrated bit after a soft reset
  ChipFaults faults;
  // When set: fills in the environment at the moment a measurement starts.
  std::function<void(Aht10Config&)> refresh;
};

class Aht10 : public I2cDevice {
 public:
  static constexpr uint8_t kAddress = wiring::kClimateAddress;
  static constexpr usec kResetUs = 20 * kMs;
  static constexpr usec kMeasureUs = 80 * kMs;

  explicit Aht10(Board& board);
  ~Aht10() override { m_board.i2c(0).detach(kAddress); }
  Aht10(const Aht10&) = delete;
  Aht10& operator=(const Aht10&) = delete;

  Aht10Config& config() { return m_config; }

  // The codes the sensor reports for a value (nearest, clamped to 20 bits)
  // and the values the codes stand for.
  static uint32_t humidity_code(double pct);
  static uint32_t temperature_code(double celsius);
  static double temperature_of(uint32_t code);

  bool busy() const;
  bool calibrated() const { return m_calibrated; }
  int measurements() const { return m_measurements; }  // started this power-up

  bool i2c_start(bool read) override;
  bool i2c_write(uint8_t byte) override;
  uint8_t i2c_read(bool ack) override;
  void i2c_stop() override;

 private:
  void power_on();
  void execute();
  void settle();  // a finished measurement's result into the record
  uint8_t status() const;

  Board& m_board;
  Aht10Config m_config;
  bool m_calibrated = false;
  usec m_busy_until = 0;  // time since boot
  bool m_result_pending = false;
  uint32_t m_pending_h = 0, m_pending_t = 0;
  uint8_t m_record[6] = {};
  std::vector<uint8_t> m_command;
  bool m_writing = false;
  unsigned m_read_index = 0;
  int m_measurements = 0;
};

}  // namespace sim
