// LSM6DSO accelerometer and gyroscope at 0x6A, used as a fall detector.
//
// The sensor stays powered while the board is off: its registers, its
// register pointer and its latched free-fall event live in a Persistent
// record. A new board starts from the reset values, and so does the
// power-up after a power cut (the battery that feeds it was gone).
//
// Modelled registers (reset values): WHO_AM_I 0x0F (0x6C), CTRL1_XL..
// CTRL10_C 0x10..0x19 (0x00 but CTRL3_C 0x04 and CTRL9_XL 0xE0), WAKE_UP_SRC
// 0x1B (read-only; bit 5 FF_IA), TAP_CFG0..MD2_CFG 0x56..0x5F (0x00), and
// FUNC_CFG_ACCESS 0x01 and the INT1/INT2 control registers 0x0D, 0x0E as
// plain storage. Writes to other registers are ignored and they read 0. The
// register pointer advances after each byte while CTRL3_C IF_INC is set.
//
// Free fall: free_fall() is a fall of the board. It is detected when the
// accelerometer runs (CTRL1_XL ODR not 0) and the basic interrupts are
// enabled (TAP_CFG2 bit 7); the event is kept only in latched mode
// (TAP_CFG0 LIR): FF_IA is set in WAKE_UP_SRC and, routed by MD1_CFG bit 4,
// drives the INT1 output (GPIO 25 on this board; push-pull, active high
// unless CTRL3_C H_LACTIVE) until WAKE_UP_SRC is read. Reading it clears the
// latch whether or not TAP_CFG0 INT_CLR_ON_READ is set.
// Left out: the measurements (accelerometer and gyroscope data, status,
// temperature), the free-fall threshold and duration (a fall is well below
// any threshold and long enough), the other events (wake-up, tap, 6D,
// activity), non-latched pulses, INT2, the FIFO, the embedded functions,
// software reset and reboot.
#pragma once

#include <cstdint>

#include "sim/board.h"
#include "sim/chips/faults.h"
#include "sim/register_device.h"

namespace sim {

struct Lsm6dsoConfig {
  // A fall while the board was off, applied as the next power-up starts.
  bool fallBeforePowerUp = false;
  ChipFaults faults;
};

class Lsm6dso : public RegisterDevice {
 public:
  static constexpr uint8_t kAddress = wiring::kMotionAddress;
  static constexpr unsigned kInt1Pin = wiring::kFall;

  explicit Lsm6dso(Board& board);
  ~Lsm6dso() override { m_board.i2c(0).detach(kAddress); }
  Lsm6dso(const Lsm6dso&) = delete;
  Lsm6dso& operator=(const Lsm6dso&) = delete;

  Lsm6dsoConfig& config() { return m_config; }

  // The board falls: latches the event if the sensor is set up to see it.
  void free_fall();
  bool fall_latched() const { return m_s.ff_latched; }
  bool int1_asserted() const;

  // A register's content as stored (no read side effects).
  uint8_t peek(uint8_t reg) const;
  // Stores a value directly (a test setting up the chip's state).
  void poke(uint8_t reg, uint8_t value) { m_s.regs[reg & 0x7F] = value; }

 protected:
  uint8_t read_register(uint8_t reg) override;
  void write_register(uint8_t reg, uint8_t value) override;
  uint8_t& pointer() override { return m_s.ptr; }
  bool auto_increment() const override;

 private:
  struct State {
    bool initialised;
    bool ff_latched;
    uint8_t ptr;
    uint8_t regs[128];
  };
  void reset_registers();
  void power_on();
  void update_pin();

  Board& m_board;
  State& m_s;
  Lsm6dsoConfig m_config;
};

}  // namespace sim
