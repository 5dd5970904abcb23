#include "sim/chips/pcf8563.h"

#include <cmath>

#include <cstring>

namespace sim {

namespace {

constexpr uint8_t kControl1 = 0x00, kControl2 = 0x01, kSeconds = 0x02, kClkout = 0x0D, kTimerCtrl = 0x0E, kTimer = 0x0F;
constexpr uint8_t kTiTp = 0x10, kAf = 0x08, kTf = 0x04, kAie = 0x02, kTie = 0x01;
constexpr uint8_t kTe = 0x80;

}  // namespace

Pcf8563::Pcf8563(Board& board)
    : RegisterDevice(0x0F), m_board(board), m_s(board.persistent().get<State>("chips.pcf8563")) {
  if (!m_s.initialised) {
    // Reset values of a chip that has just got its supply; the calendar
    // and the timer value are undefined on the chip and start at 0 here.
    memset(m_s.regs, 0, sizeof m_s.regs);
    m_s.regs[kControl1] = 0x08;                                 // TESTC
    m_s.regs[kSeconds] = 0x80;                                  // VL: clock integrity not guaranteed
    for (uint8_t r = 0x09; r <= 0x0C; ++r) m_s.regs[r] = 0x80;  // alarms disabled
    m_s.regs[kClkout] = 0x80;                                   // FE, 32.768 kHz
    m_s.regs[kTimerCtrl] = 0x03;                                // stopped, 1/60 Hz
    m_s.reload = 0;
    m_s.anchor = board.now();
    m_s.ptr = 0;
    m_s.initialised = true;
  }
  board.i2c(0).attach(kAddress, this);
  board.on_power_on([this] { apply_chip_faults(m_board.i2c(0), kAddress, m_config.faults); });
}

usec Pcf8563::period() const {
  switch (m_s.regs[kTimerCtrl] & 0x03) {
    case 2:
      return kSecond;
    case 3:
      return kMinute;
    default:
      return 0;
  }
}

bool Pcf8563::counting() const { return (m_s.regs[kTimerCtrl] & kTe) && period() != 0 && m_s.reload != 0; }

// Ticks of the source clock fall on whole multiples of its period; a tick at
// the anchor itself has already been accounted for.
Pcf8563::Count Pcf8563::count_at(usec t) const {
  Count c{m_s.regs[kTimer], false};
  if (!counting() || t <= m_s.anchor) return c;
  usec p = period();
  uint64_t ticks = ticks_to(t, p) - ticks_to(m_s.anchor, p);
  if (ticks == 0) return c;
  if (ticks < c.value) {
    c.value = static_cast<uint8_t>(c.value - ticks);
    return c;
  }
  uint64_t after_zero = ticks - c.value;  // ticks after the first zero
  c.value = static_cast<uint8_t>(m_s.reload - after_zero % m_s.reload);
  c.fired = true;
  return c;
}

void Pcf8563::bring_up_to(usec t) {
  Count c = count_at(t);
  m_s.regs[kTimer] = c.value;
  if (c.fired) m_s.regs[kControl2] |= kTf;
  if (t > m_s.anchor) m_s.anchor = t;
}

uint8_t Pcf8563::read(uint8_t reg) {
  reg &= 0x0F;
  bring_up_to(m_board.now());
  return m_s.regs[reg];
}

void Pcf8563::write(uint8_t reg, uint8_t value) {
  reg &= 0x0F;
  bring_up_to(m_board.now());
  uint8_t& r = m_s.regs[reg];
  switch (reg) {
    case kControl2:
      // AF and TF: 0 clears, 1 leaves the flag as it is.
      r = static_cast<uint8_t>((value & (kTiTp | kAie | kTie)) | (r & value & (kAf | kTf)));
      break;
    case kClkout:
      r = value & 0x83;
      break;
    case kTimerCtrl:
      r = value & 0x83;
      break;
    case kTimer:
      r = value;
      m_s.reload = value;
      m_timer_written = value;
      break;
    default:
      r = value;
  }
}

void Pcf8563::poke(uint8_t reg, uint8_t value) {
  reg &= 0x0F;
  bring_up_to(m_board.now());
  m_s.regs[reg] = value;
  if (reg == kTimer) m_s.reload = value;
}

bool Pcf8563::interrupt_asserted() const {
  uint8_t c2 = m_s.regs[kControl2];
  if (c2 & kTiTp) return false;
  if ((c2 & kAie) && (c2 & kAf)) return true;
  if (!(c2 & kTie)) return false;
  return (c2 & kTf) || count_at(m_board.now()).fired;
}

bool Pcf8563::next_interrupt(usec from, usec* at) const {
  uint8_t c2 = m_s.regs[kControl2];
  if (c2 & kTiTp) return false;
  bool flag_now = (c2 & kTf) || count_at(from).fired;
  if (((c2 & kAie) && (c2 & kAf)) || ((c2 & kTie) && flag_now)) {
    *at = from;
    return true;
  }
  if (!(c2 & kTie) || !counting()) return false;
  // The count as it stands at `from`, then the tick that takes it to zero.
  usec p = period();
  usec base = from > m_s.anchor ? from : m_s.anchor;
  uint8_t left = count_at(base).value;  // 1..reload while counting
  *at = tick_time(ticks_to(base, p) + left, p);
  return true;
}

void Pcf8563::set_crystal(double ppm, usec phase) {
  m_rate = 1.0 + ppm * 1e-6;
  m_phase = phase;
}

uint64_t Pcf8563::ticks_to(usec t, usec p) const {
  if (m_rate == 1.0 && m_phase == 0) return t / p;
  // Tick k falls at phase + (k - 1) p / rate (k from 1).
  if (t < m_phase) return 0;
  long double span = static_cast<long double>(p) / m_rate;
  return 1 + static_cast<uint64_t>(std::floor(static_cast<long double>(t - m_phase) / span));
}

usec Pcf8563::tick_time(uint64_t k, usec p) const {
  if (m_rate == 1.0 && m_phase == 0) return k * p;
  if (k == 0) return 0;
  long double span = static_cast<long double>(p) / m_rate;
  // The first microsecond at which the tick has come.
  return m_phase + static_cast<usec>(std::ceil(static_cast<long double>(k - 1) * span));
}

}  // namespace sim
