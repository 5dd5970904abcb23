#include "sim/chips/lsm6dso.h"

#include <cstring>

namespace sim {

namespace {

constexpr uint8_t kWhoAmI = 0x0F, kCtrl1Xl = 0x10, kCtrl3C = 0x12, kCtrl9Xl = 0x18, kWakeUpSrc = 0x1B;
constexpr uint8_t kTapCfg0 = 0x56, kTapCfg2 = 0x58, kMd1Cfg = 0x5E;
constexpr uint8_t kIfInc = 0x04, kHLactive = 0x20, kLir = 0x01, kInterruptsEnable = 0x80, kInt1Ff = 0x10;
constexpr uint8_t kFfIa = 0x20;

bool writable(uint8_t reg) {
  return reg == 0x01 || reg == 0x0D || reg == 0x0E || (reg >= 0x10 && reg <= 0x19) || (reg >= 0x56 && reg <= 0x5F);
}

}  // namespace

Lsm6dso::Lsm6dso(Board& board)
    : RegisterDevice(0x7F), m_board(board), m_s(board.persistent().get<State>("chips.lsm6dso")) {
  if (!m_s.initialised) reset_registers();
  board.i2c(0).attach(kAddress, this);
  board.on_power_on([this] { power_on(); });
}

void Lsm6dso::reset_registers() {
  memset(m_s.regs, 0, sizeof m_s.regs);
  m_s.regs[kWhoAmI] = 0x6C;
  m_s.regs[kCtrl3C] = 0x04;  // IF_INC
  m_s.regs[kCtrl9Xl] = 0xE0;
  m_s.ff_latched = false;
  m_s.ptr = 0;
  m_s.initialised = true;
}

void Lsm6dso::power_on() {
  if (m_board.wake_reason() == WakeReason::FirstPower || m_board.wake_reason() == WakeReason::PowerRestored)
    reset_registers();
  if (m_config.fallBeforePowerUp) free_fall();
  apply_chip_faults(m_board.i2c(0), kAddress, m_config.faults);
  update_pin();
}

uint8_t Lsm6dso::peek(uint8_t reg) const {
  reg &= 0x7F;
  if (reg == kWakeUpSrc) return m_s.ff_latched ? kFfIa : 0;
  return m_s.regs[reg];
}

void Lsm6dso::free_fall() {
  bool accel_on = (m_s.regs[kCtrl1Xl] & 0xF0) != 0;
  bool enabled = (m_s.regs[kTapCfg2] & kInterruptsEnable) != 0;
  if (!accel_on || !enabled || !(m_s.regs[kTapCfg0] & kLir)) return;
  m_s.ff_latched = true;
  update_pin();
}

bool Lsm6dso::int1_asserted() const {
  return m_s.ff_latched && (m_s.regs[kMd1Cfg] & kInt1Ff) && (m_s.regs[kTapCfg2] & kInterruptsEnable);
}

void Lsm6dso::update_pin() {
  bool active_low = (m_s.regs[kCtrl3C] & kHLactive) != 0;
  bool level = int1_asserted() != active_low;
  m_board.gpio().drive(kInt1Pin, level ? Drive::High : Drive::Low);
}

bool Lsm6dso::auto_increment() const { return (m_s.regs[kCtrl3C] & kIfInc) != 0; }

void Lsm6dso::write_register(uint8_t reg, uint8_t value) {
  if (!writable(reg)) return;
  m_s.regs[reg] = value;
  update_pin();  // routing, enables and polarity
}

uint8_t Lsm6dso::read_register(uint8_t reg) {
  uint8_t v = peek(reg);
  if (reg == kWakeUpSrc && m_s.ff_latched) {
    m_s.ff_latched = false;
    update_pin();
  }
  return v;
}

}  // namespace sim
