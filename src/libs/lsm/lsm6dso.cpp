#include "lsm6dso.h"

namespace {

constexpr uint8_t kAddress = 0x6A;
constexpr uint8_t kCtrl1Xl = 0x10, kCtrl2G = 0x11, kCtrl5C = 0x14, kCtrl6C = 0x15, kWakeUpSrc = 0x1B;
constexpr uint8_t kTapCfg0 = 0x56, kTapCfg2 = 0x58, kWakeUpDur = 0x5C, kFreeFall = 0x5D, kMd1Cfg = 0x5E;
constexpr uint8_t kResetValue = 0x00;  // of every register merged below

uint8_t read_reg(i2c_inst_t* i2c, uint8_t reg) {
  uint8_t value = kResetValue;
  if (i2c_write_blocking(i2c, kAddress, &reg, 1, true) != 1) return kResetValue;
  if (i2c_read_blocking(i2c, kAddress, &value, 1, false) != 1) return kResetValue;
  return value;
}

void write_reg(i2c_inst_t* i2c, uint8_t reg, uint8_t value) {
  const uint8_t buf[2] = {reg, value};
  i2c_write_blocking(i2c, kAddress, buf, 2, false);
}

void merge(i2c_inst_t* i2c, uint8_t reg, uint8_t keep_mask, uint8_t set_bits) {
  write_reg(i2c, reg, static_cast<uint8_t>((read_reg(i2c, reg) & keep_mask) | set_bits));
}

void setGyroDataRate(i2c_inst_t* i2c) { merge(i2c, kCtrl2G, 0x0F, 0x00); }  // gyroscope off
void enableBasicInterupts(i2c_inst_t* i2c) { merge(i2c, kTapCfg2, 0xFF, 0x80); }
void enableINT1FF(i2c_inst_t* i2c) { write_reg(i2c, kMd1Cfg, 0x10); }
void enableLIR(i2c_inst_t* i2c) { merge(i2c, kTapCfg0, 0xFF, 0x41); }  // latched, cleared on read
void diableHighPerformanceMode(i2c_inst_t* i2c) { merge(i2c, kCtrl6C, 0xFF, 0x10); }
void enableULPMode(i2c_inst_t* i2c) { merge(i2c, kCtrl5C, 0xFF, 0x80); }
bool getAccelHighPerf(i2c_inst_t* i2c) { return (read_reg(i2c, kCtrl6C) & 0x10) != 0; }  // bit set: disabled

// 1.6 Hz (code 0xB) exists only with high performance disabled; 12.5 Hz
// (0x1) otherwise. Full scale and filter bits are kept.
void setAccelDataRate(i2c_inst_t* i2c) {
  uint8_t old = read_reg(i2c, kCtrl1Xl);
  uint8_t rate = getAccelHighPerf(i2c) ? 0xB0 : 0x10;
  write_reg(i2c, kCtrl1Xl, static_cast<uint8_t>((old & 0x0F) | rate));
}

void setFreeFallDuration1(i2c_inst_t* i2c) { write_reg(i2c, kFreeFall, 0x08); }
void setFreeFallDuration2(i2c_inst_t* i2c) { write_reg(i2c, kWakeUpDur, 0x00); }
void setFreeFallThreshold(i2c_inst_t* i2c) { write_reg(i2c, kFreeFall, 0x07); }  // duration 0, 500 mg

}  // namespace

void lsm6dso_init(i2c_inst_t* i2c) {
  setGyroDataRate(i2c);
  enableBasicInterupts(i2c);
  enableINT1FF(i2c);
  enableLIR(i2c);
  diableHighPerformanceMode(i2c);
  enableULPMode(i2c);
  setAccelDataRate(i2c);
  setFreeFallDuration1(i2c);
  setFreeFallDuration2(i2c);
  setFreeFallThreshold(i2c);
}

uint8_t readWAKEUPSRC(i2c_inst_t* i2c) { return read_reg(i2c, kWakeUpSrc); }
