// INA3221 three-channel shunt and bus voltage monitor at 0x40.
//
// Powered from the board's main rail: volatile, reset at every power-up (a
// watchdog reboot included, though the rail stays on then). A write
// sets the register pointer (first byte) and, with two more bytes (most
// significant first), a register; a read returns the pointed register, most
// significant byte first (and again after that).
//
// Modelled registers: 0x00 configuration (reset 0x7127; bit 15 resets the
// chip), 0x01..0x06 shunt and bus voltages of channels 1..3 (channel c:
// shunt 2c-1, bus 2c), 0xFE manufacturer ID 0x5449, 0xFF die ID 0x3220.
// Voltages are the environment's values as 16-bit two's complement with the
// low three bits zero, rounded to the nearest step (40 µV shunt, 8 mV bus)
// and clamped to the register's range. A conversion cycle takes the
// configured conversion times times the averaging count over every enabled
// channel's shunt and bus measurements; the results of a cycle appear
// together at its end. Until the first cycle after power-on they read 0;
// after a configuration write the previous results stay until the new cycle
// ends. A disabled channel, an unmeasured quantity or power-down mode keeps
// its last result. Left out: the single-shot modes are treated as
// continuous, the limit and alert registers, the shunt sum, power-valid and
// the alert pins.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/board.h"
#include "sim/chips/faults.h"
#include "sim/i2c.h"

namespace sim {

struct Ina3221Channel {
  double busV = 0;
  double shuntmV = 0;
};

struct Ina3221Config {
  // Channel 1 the solar input, 2 the battery, 3 the output.
  Ina3221Channel channel[3] = {{18.2, -10.5}, {3.95, 2.3}, {3.3, 5.0}};
  ChipFaults faults;
  // When set: fills in the channels at the end of each conversion cycle
  // that a read or a configuration write brings in.
  std::function<void(Ina3221Config&)> refresh;
};

class Ina3221 : public I2cDevice {
 public:
  static constexpr uint8_t kAddress = wiring::kPowerMonitorAddress;
  static constexpr uint16_t kResetConfig = 0x7127;

  explicit Ina3221(Board& board);
  ~Ina3221() override { m_board.i2c(0).detach(kAddress); }
  Ina3221(const Ina3221&) = delete;
  Ina3221& operator=(const Ina3221&) = delete;

  Ina3221Config& config() { return m_config; }

  // Register values for a voltage: nearest step, clamped, low 3 bits zero.
  static int16_t shunt_register(double millivolts);
  static int16_t bus_register(double volts);
  // Length of one conversion cycle under a configuration value.
  static usec cycle_us(uint16_t config);

  // What a read of `reg` returns now.
  uint16_t read(uint8_t reg);
  uint16_t configuration() const { return m_config_reg; }

  bool i2c_start(bool read) override;
  bool i2c_write(uint8_t byte) override;
  uint8_t i2c_read(bool ack) override;
  void i2c_stop() override {}

 private:
  void power_on();
  void write(uint8_t reg, uint16_t value);
  void update();  // results of a finished cycle into the registers

  Board& m_board;
  Ina3221Config m_config;
  uint16_t m_config_reg = kResetConfig;
  uint16_t m_result[6] = {};  // registers 0x01..0x06
  usec m_ready_at = 0;        // time since boot at which the current cycle ends
  uint8_t m_ptr = 0;
  unsigned m_write_index = 0;
  uint8_t m_write_msb = 0;
  unsigned m_read_index = 0;
  uint16_t m_read_value = 0;
};

}  // namespace sim
