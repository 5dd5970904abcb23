// PCF8563 real-time clock at 0x51, used for its countdown timer.
//
// The clock runs on its own supply, so its registers and its countdown live
// in a Persistent record and go on while the board is off. The countdown is
// not stepped by events: its state at any world time is derived from the
// value it held when it was last touched and the source-clock ticks since.
// The 1/60 Hz source ticks at whole minutes of world time and the 1 Hz
// source at whole seconds, so a countdown started with n at 1/60 Hz reaches
// zero after more than n-1 and at most n minutes. At zero it sets TF and
// reloads n (the timer runs on until stopped).
//
// Modelled: control/status 2 (TI_TP, AF, TF, AIE, TIE; AF and TF are
// cleared by writing 0, left by writing 1), the VL bit of the seconds
// register (set on a new board, cleared by writing 0), CLKOUT control (FE),
// timer control (TE, TD) and the timer value, the interrupt output (asserted
// while TIE and TF, or AIE and AF, are set and TI_TP is 0). The register
// pointer advances after each byte and wraps from 0x0F to 0x00.
// Left out: the calendar (its registers store what is written and do not
// count), the alarm (AF is never raised), the pulsed interrupt (TI_TP 1
// asserts nothing), the 4096 Hz and 64 Hz timer sources (the timer does not
// count on them), the STOP and test bits, the CLKOUT signal itself.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/board.h"
#include "sim/chips/faults.h"
#include "sim/register_device.h"

namespace sim {

struct Pcf8563Config {
  ChipFaults faults;
};

class Pcf8563 : public RegisterDevice {
 public:
  static constexpr uint8_t kAddress = wiring::kClockAddress;

  explicit Pcf8563(Board& board);
  ~Pcf8563() override { m_board.i2c(0).detach(kAddress); }
  Pcf8563(const Pcf8563&) = delete;
  Pcf8563& operator=(const Pcf8563&) = delete;

  Pcf8563Config& config() { return m_config; }

  // What a read of `reg` (0x00..0x0F) returns at the current world time.
  uint8_t read(uint8_t reg);
  // A bus write of `value` to `reg`, with the chip's write semantics.
  void write(uint8_t reg, uint8_t value);
  // Stores a value directly, without the write semantics (a test setting up
  // the chip's state; the timer value also becomes the reload value).
  void poke(uint8_t reg, uint8_t value);

  // The value last written to the timer register since this process's
  // power-on, if any.
  std::optional<uint8_t> timer_written() const { return m_timer_written; }

  // Whether the interrupt output is asserted at the current world time.
  bool interrupt_asserted() const;
  // The first world time from `from` on at which the interrupt output is
  // asserted if nothing touches the chip meanwhile; false if never.
  bool next_interrupt(usec from, usec* at) const;
  // The chip's own crystal: its timer's source ticks run `ppm` fast (slow
  // when negative) against world time, the first at `phase` after world
  // time 0 (the divider's phase at the chip's power-on). Default: exact,
  // on whole multiples of the period.
  void set_crystal(double ppm, usec phase);

 protected:
  uint8_t read_register(uint8_t reg) override { return read(reg); }
  void write_register(uint8_t reg, uint8_t value) override { write(reg, value); }
  uint8_t& pointer() override { return m_s.ptr; }

 private:
  struct State {
    bool initialised;
    uint8_t ptr;
    uint8_t regs[16];  // 0x0F holds the countdown as it was at `anchor`
    uint8_t reload;    // the value last written to 0x0F
    usec anchor;       // world time at which regs[0x0F] and TF were current
  };
  struct Count {
    uint8_t value;
    bool fired;  // reached zero since the anchor
  };
  usec period() const;  // of the timer's source; 0 when it does not count
  bool counting() const;
  Count count_at(usec t) const;
  void bring_up_to(usec t);  // makes the stored count and TF current
  // Source ticks in (0, t] (with the crystal's rate and phase) and the
  // world time of tick k.
  uint64_t ticks_to(usec t, usec p) const;
  usec tick_time(uint64_t k, usec p) const;

  Board& m_board;
  State& m_s;
  Pcf8563Config m_config;
  std::optional<uint8_t> m_timer_written;
  double m_rate = 1.0;  // source ticks per nominal tick
  usec m_phase = 0;
};

}  // namespace sim
