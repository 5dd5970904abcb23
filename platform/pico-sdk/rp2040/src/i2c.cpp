// I2C0 and I2C1 (DW_apb_i2c) as bus master, 7-bit addresses.
#include "hardware/i2c.h"

#include "pico/time.h"
#include "regs.h"
#include "runtime.h"

using namespace rp2040;

i2c_inst_t i2c0_inst = {0, false};
i2c_inst_t i2c1_inst = {1, false};

namespace {
inline __attribute__((always_inline)) Block block(i2c_inst_t* i) {
  return i->index == 0 ? Block{i2c::kBase0, resets::kI2c0} : Block{i2c::kBase1, resets::kI2c1};
}

enum class Dir { Write, Read };

// A transfer's time limits are watched by timer alarm 2 (no interrupt):
// its ARMED bit falls when the limit passes, so a wait polls the
// controller and that bit, and reads the timer only when the alarm fires.
constexpr unsigned kLimitAlarm = 2;
constexpr uint32_t kLimitAlarmBit = 1u << kLimitAlarm;
// Longest single arming: the alarm compares the low 32 bits only.
constexpr uint64_t kMaxArm = 0x7fffffff;
constexpr uint64_t kNoLimit = ~0ull;

// Time limits of one transfer: an absolute deadline and one per byte (0: none).
struct Limits {
  uint64_t until;
  uint64_t per_char_us;
  // The current byte's limit: the first count at which it has timed out.
  uint64_t expires;
  bool passed;
};

// Arms the alarm for `expires`, or as far towards it as one arming reaches;
// false when it has already come.
bool arm(uint64_t expires) {
  for (;;) {
    const uint64_t now = time_us_64();
    if (now >= expires) return false;
    const uint64_t step = expires - now > kMaxArm ? kMaxArm : expires - now;
    const uint32_t at = static_cast<uint32_t>(now + step);
    reg(timer::alarm(kLimitAlarm)) = at;
    // An alarm armed for a count already gone would only fire after the
    // counter wraps: disarm it and look at the clock again.
    if (static_cast<int32_t>(at - time_us_32()) > 0) return true;
    reg(timer::kArmed) = kLimitAlarmBit;
  }
}

// A new byte: its limit is the sooner of the deadline and its own.
void start_byte(Limits& lim) {
  uint64_t expires = lim.until != 0 ? lim.until + 1 : kNoLimit;
  if (lim.per_char_us != 0) {
    const uint64_t own = time_us_64() + lim.per_char_us + 1;
    if (own < expires) expires = own;
  }
  lim.expires = expires;
  lim.passed = expires != kNoLimit && !arm(expires);
}

// Waits for one of `bits` in the raw interrupt status; false on a time-out
// (a limit already passed gets one look at the status).
bool wait_raw(i2c_inst_t* i, uint32_t bits, Limits& lim) {
  const volatile uint32_t& status = block(i)[i2c::kRawIntrStat];
  if (lim.expires == kNoLimit) {
    while ((status & bits) == 0) {
    }
    return true;
  }
  if (lim.passed) return (status & bits) != 0;
  for (;;) {
    if ((status & bits) != 0) return true;
    if ((reg(timer::kArmed) & kLimitAlarmBit) != 0) continue;
    // The alarm came: at the limit, or at the end of one arming short of it.
    if (!arm(lim.expires)) {
      lim.passed = true;
      return false;
    }
  }
}

// An aborted byte: the controller flushes its FIFO and sends STOP itself.
bool take_abort(i2c_inst_t* i) {
  if (block(i)[i2c::kTxAbrtSource] == 0 && (block(i)[i2c::kRawIntrStat] & i2c::kRawTxAbrt) == 0) return false;
  touch(block(i).base + i2c::kClrTxAbrt);
  return true;
}

int transfer(i2c_inst_t* i, uint8_t addr, uint8_t* buf, size_t len, bool nostop, Dir dir, Limits lim) {
  if (len == 0 || (addr & 0x80) != 0) return PICO_ERROR_GENERIC;
  // The target can only change with the controller disabled, and disabling
  // it stops the transfer it holds the bus for (the last one ended without
  // STOP): a repeated START to the same address leaves it enabled.
  if (!i->restart_on_next || (block(i)[i2c::kTar] & 0x3ffu) != addr) {
    block(i)[i2c::kEnable] = 0;
    block(i)[i2c::kTar] = addr;
    block(i)[i2c::kEnable] = 1;
  }

  bool aborted = false, timed_out = false;
  size_t done = 0;
  for (; done < len && !aborted && !timed_out; ++done) {
    const bool first = done == 0, last = done + 1 == len;
    uint32_t cmd = dir == Dir::Read ? i2c::kCmdRead : buf[done];
    if (first && i->restart_on_next) cmd |= i2c::kCmdRestart;
    if (last && !nostop) cmd |= i2c::kCmdStop;
    start_byte(lim);
    block(i)[i2c::kDataCmd] = cmd;

    // With TX_EMPTY_CTRL, TX_EMPTY rises once a written byte has gone out;
    // RX_FULL once a read one is in the RX FIFO (IC_RX_TL is 0).
    const uint32_t done_bit = dir == Dir::Write ? i2c::kRawTxEmpty : i2c::kRawRxFull;
    timed_out = !wait_raw(i, done_bit | i2c::kRawTxAbrt, lim);
    aborted = !timed_out && take_abort(i);
    if (dir == Dir::Read && !aborted && !timed_out) buf[done] = static_cast<uint8_t>(block(i)[i2c::kDataCmd]);
    if (aborted || (last && !nostop && !timed_out)) {
      timed_out = !wait_raw(i, i2c::kRawStopDet, lim) || timed_out;
      touch(block(i).base + i2c::kClrStopDet);
    }
  }
  if (lim.until != 0 || lim.per_char_us != 0) reg(timer::kArmed) = kLimitAlarmBit;
  // An abort ends with STOP; a time-out leaves the bus as it is.
  i->restart_on_next = nostop && !aborted;
  if (timed_out) return PICO_ERROR_TIMEOUT;
  if (aborted) return PICO_ERROR_GENERIC;
  return static_cast<int>(len);
}
}  // namespace

extern "C" {

uint i2c_set_baudrate(i2c_inst_t* i, uint baudrate) {
  if (baudrate == 0) return 0;
  // SCL period in clk_sys cycles, 3/5 of it low and 2/5 high (the fast-mode
  // minima: 1.3 µs low, 0.6 µs high).
  const uint32_t period = (kSysHz + baudrate / 2) / baudrate;
  const uint32_t lcnt = period * 3 / 5;
  const uint32_t hcnt = period - lcnt;
  // SDA held 300 ns after SCL falls (120 ns above 1 MHz).
  const uint32_t hold = baudrate < 1000000 ? (kSysHz * 3) / 10000000 + 1 : (kSysHz * 3) / 25000000 + 1;
  block(i)[i2c::kEnable] = 0;
  block(i)[i2c::kFsSclHcnt] = hcnt;
  block(i)[i2c::kFsSclLcnt] = lcnt;
  block(i)[i2c::kFsSpklen] = lcnt < 16 ? 1 : lcnt / 16;
  hw_write_masked(block(i).base + i2c::kSdaHold, hold, 0xffffu);
  block(i)[i2c::kEnable] = 1;
  return static_cast<uint>(kSysHz / period);
}

uint i2c_init(i2c_inst_t* i, uint baudrate) {
  reset_blocks(block(i).reset_bit);
  i->restart_on_next = false;
  block(i)[i2c::kEnable] = 0;
  block(i)[i2c::kCon] = i2c::kConMasterMode | i2c::kConSpeedFast | i2c::kConRestartEn | i2c::kConSlaveDisable |
                    i2c::kConTxEmptyCtrl;
  block(i)[i2c::kTxTl] = 0;
  block(i)[i2c::kRxTl] = 0;
  block(i)[i2c::kIntrMask] = 0;
  return i2c_set_baudrate(i, baudrate);
}

void i2c_deinit(i2c_inst_t* i) { hw_set(resets::kReset, block(i).reset_bit); }

int i2c_write_blocking_until(i2c_inst_t* i, uint8_t addr, const uint8_t* src, size_t len, bool nostop,
                             absolute_time_t until) {
  return transfer(i, addr, const_cast<uint8_t*>(src), len, nostop, Dir::Write, {until, 0, kNoLimit, false});
}

int i2c_read_blocking_until(i2c_inst_t* i, uint8_t addr, uint8_t* dst, size_t len, bool nostop,
                            absolute_time_t until) {
  return transfer(i, addr, dst, len, nostop, Dir::Read, {until, 0, kNoLimit, false});
}

int i2c_write_timeout_us(i2c_inst_t* i, uint8_t addr, const uint8_t* src, size_t len, bool nostop, uint timeout_us) {
  return i2c_write_blocking_until(i, addr, src, len, nostop, make_timeout_time_us(timeout_us));
}

int i2c_read_timeout_us(i2c_inst_t* i, uint8_t addr, uint8_t* dst, size_t len, bool nostop, uint timeout_us) {
  return i2c_read_blocking_until(i, addr, dst, len, nostop, make_timeout_time_us(timeout_us));
}

int i2c_write_timeout_per_char_us(i2c_inst_t* i, uint8_t addr, const uint8_t* src, size_t len, bool nostop,
                                  uint timeout_per_char_us) {
  return transfer(i, addr, const_cast<uint8_t*>(src), len, nostop, Dir::Write, {0, timeout_per_char_us, kNoLimit, false});
}

int i2c_read_timeout_per_char_us(i2c_inst_t* i, uint8_t addr, uint8_t* dst, size_t len, bool nostop,
                                 uint timeout_per_char_us) {
  return transfer(i, addr, dst, len, nostop, Dir::Read, {0, timeout_per_char_us, kNoLimit, false});
}

int i2c_write_blocking(i2c_inst_t* i, uint8_t addr, const uint8_t* src, size_t len, bool nostop) {
  return transfer(i, addr, const_cast<uint8_t*>(src), len, nostop, Dir::Write, {0, 0, kNoLimit, false});
}

int i2c_read_blocking(i2c_inst_t* i, uint8_t addr, uint8_t* dst, size_t len, bool nostop) {
  return transfer(i, addr, dst, len, nostop, Dir::Read, {0, 0, kNoLimit, false});
}

}  // extern "C"
