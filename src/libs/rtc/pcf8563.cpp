#include "pcf8563.h"

#include "libs/i2cbus/i2cbus.h"

namespace {

constexpr uint8_t kAddress = 0x51;
constexpr uint8_t kControl2 = 0x01, kClkout = 0x0D, kTimerCtrl = 0x0E, kTimer = 0x0F;
constexpr uint8_t kTimerStopped = 0x03;  // TE 0, source 1/60 Hz
constexpr uint8_t kTimerRunning = 0x83;  // TE 1, source 1/60 Hz
constexpr uint8_t kTieOnly = 0x09;       // TIE set, TF cleared, AF left, AIE and TI_TP 0

}  // namespace

bool pcf8563_read_register_checked(i2c_inst_t* i2c, uint8_t reg, uint8_t* value) {
  return i2cbus_read_register(i2c, kAddress, reg, value);
}

uint8_t pcf8563_read_register(i2c_inst_t* i2c, uint8_t reg) {
  uint8_t value = 0;
  pcf8563_read_register_checked(i2c, reg, &value);
  return value;
}

bool pcf8563_write_register_checked(i2c_inst_t* i2c, uint8_t reg, uint8_t value) {
  return i2cbus_write_register(i2c, kAddress, reg, value);
}

void pcf8563_write_register(i2c_inst_t* i2c, uint8_t reg, uint8_t value) {
  pcf8563_write_register_checked(i2c, reg, value);
}

bool pcf8563_arm_timer(i2c_inst_t* i2c, uint8_t minutes) {
  if (!pcf8563_write_register_checked(i2c, kTimerCtrl, kTimerStopped)) return false;
  if (!pcf8563_write_register_checked(i2c, kTimer, minutes)) return false;
  if (!pcf8563_write_register_checked(i2c, kControl2, kTieOnly)) return false;
  if (!pcf8563_write_register_checked(i2c, kTimerCtrl, kTimerRunning)) return false;

  uint8_t timer = 0, control2 = 0, timer_ctrl = 0;
  if (!pcf8563_read_register_checked(i2c, kTimer, &timer)) return false;
  if (!pcf8563_read_register_checked(i2c, kControl2, &control2)) return false;
  if (!pcf8563_read_register_checked(i2c, kTimerCtrl, &timer_ctrl)) return false;

  bool running = (timer_ctrl & kTimerRunning) == kTimerRunning;
  bool interrupt_armed = (control2 & 0x05) == 0x01;  // TIE set, TF clear
  // One count may already have elapsed between the start and the read-back.
  bool count_ok = timer == minutes || (minutes > 0 && timer == minutes - 1);
  return running && interrupt_armed && count_ok;
}

void pcf8563_clear_timer_interrupt(i2c_inst_t* i2c) {
  pcf8563_write_register(i2c, kTimerCtrl, kTimerStopped);
  uint8_t control2 = pcf8563_read_register(i2c, kControl2);
  pcf8563_write_register(i2c, kControl2, static_cast<uint8_t>(control2 & 0xF0));
  uint8_t clkout = pcf8563_read_register(i2c, kClkout);
  pcf8563_write_register(i2c, kClkout, static_cast<uint8_t>(clkout & 0x7F));
}
