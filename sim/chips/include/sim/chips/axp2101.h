// AXP2101 power-management unit at 0x34: the battery charger, the board's
// main power switch and the LDO that supplies the radio.
//
// The PMU runs from the battery, so its registers live in a Persistent
// record and outlive the board's power-offs. They are reset to the chip's
// values when a battery is inserted: a new board's first power-up and the
// power-up that follows a power cut (WakeReason::PowerRestored).
//
// Modelled registers:
//   0x00 status 1: bit 3 battery present, bit 5 VBUS good (environment),
//        bit 4 battery FET on (bit 3 of 0x12); the other bits read 0.
//   0x01 status 2: bits 2..0 charging status, bits 6..5 battery current
//        direction, from the environment or, when not given, from the
//        charger's state (see status2()); bits 3, 4 and 7 read 0.
//   0x10 common configuration: bit 0 switches the board off (below).
//   0x12 battery FET control, 0x18 charger control, 0x61..0x64 charge
//        settings: stored as written, kept across power-offs.
//   0x20 power-on source: 0x10 (battery inserted) after a battery insertion,
//        0x02 (IRQ pin pulled low) after the clock switched the board on.
//   0x21 power-off source: 0x00 after a battery insertion, 0x02 (software
//        request) after the off bit switched the board off.
//        A watchdog reboot is not a PMU power cycle: it leaves both, and
//        every other register, as they were.
//   0x48..0x4A interrupt status: a 1 written clears the flag.
//   0x90 LDO enables: bit 1 switches board signal "radio_supply". The LDO
//        enables are reset (all off) at every PMU power-on.
//   0xA4 battery percentage (environment).
// Power-on: the clock's interrupt output, wired to the IRQ pin, switches the
// board on while the PMU has a supply (a battery or VBUS); the pin is taken
// as level-sensitive, so a line still asserted when the board goes off
// switches it on again at once. next_power_on() (also the board's wake
// source) tells the parent when that will be.
// Registers not listed store what is written and have no effect. The
// register pointer advances after each byte (RegisterDevice). Left out: the ADCs, the fuel
// gauge (the percentage comes from the environment), the DC-DC and LDO
// voltages, the IRQ output and the interrupt sources that set 0x48..0x4A
// (tests raise them with raise_irq()), the power key, the watchdog.
#pragma once

#include <cstdint>
#include <functional>

#include "contract/axp2101.h"
#include "sim/board.h"
#include "sim/chips/faults.h"
#include "sim/register_device.h"

namespace sim {

struct Axp2101Config {
  bool batteryPresent = true;
  bool vbus = false;
  int batteryPercent = 87;    // 0xA4, clamped to 0..100
  int chargeStatus = -1;      // status 2 bits 2..0; -1: from the charger's state
  int currentDirection = -1;  // status 2 bits 6..5; -1: from the charger's state
  bool ignorePowerOff = false;
  ChipFaults faults;
  // When set: fills in the battery, VBUS and charger fields before a read
  // of the status or the percentage.
  std::function<void(Axp2101Config&)> refresh;
};

class Axp2101 : public RegisterDevice {
 public:
  static constexpr uint8_t kAddress = wiring::kPmuAddress;
  // The off bit cuts the power this long after it is written: the PMU's own
  // power-down sequencing of its rails (well inside the 2 s the firmware
  // waits before it calls the request failed).
  static constexpr usec kPowerDownUs = 2 * kMs;

  // The charger's registers after a battery insertion (this board's factory
  // settings: the battery FET on, cell charging on at 100 mA with 125 mA
  // pre-charge and termination, 4.2 V).
  static constexpr uint8_t kResetBatFet = contract::axp2101::kBatFetEnable;
  static constexpr uint8_t kResetChargerCtrl = 0x0A;  // fuel gauge and cell battery charging enabled
  static constexpr uint8_t kResetPreCharge = 0x05;
  static constexpr uint8_t kResetChargeCurrent = 0x04;
  static constexpr uint8_t kResetTermCurrent = 0x15;  // termination enabled, 125 mA
  static constexpr uint8_t kResetChargeVoltage = 0x03;

  // Charging status codes (status 2 bits 2..0) and current directions
  // (bits 6..5).
  static constexpr int kChargeConstantCurrent = 2, kChargeDone = 4, kNotCharging = 5;
  static constexpr int kDirStandby = 0, kDirCharge = 1, kDirDischarge = 2;

  explicit Axp2101(Board& board);
  ~Axp2101() override { m_board.i2c(0).detach(kAddress); }
  Axp2101(const Axp2101&) = delete;
  Axp2101& operator=(const Axp2101&) = delete;

  Axp2101Config& config() { return m_config; }

  // The clock's interrupt output as the PMU's IRQ pin sees it: the first
  // world time from `from` on at which the line is asserted, if it will be.
  using IrqLine = std::function<bool(usec from, usec* at)>;
  void connect_irq(IrqLine line) { m_irq = std::move(line); }
  // When the board is off: the world time at which the PMU will switch it
  // on (the IRQ pin's power-on path needs a supply: a battery or VBUS).
  bool next_power_on(usec* world_t) const;
  // The same as the board goes off (its power-loss hooks, while it still
  // counts as powered).
  bool next_power_on_once_off(usec* world_t) const;

  // What a read of `reg` returns now.
  uint8_t read(uint8_t reg) const;
  // Stores a value directly, without the effects of a bus write (a test
  // setting up the chip's state).
  void poke(uint8_t reg, uint8_t value) { m_s.regs[reg] = value; }
  // A register as stored (no status computed, no refresh).
  uint8_t read_stored(uint8_t reg) const { return m_s.regs[reg]; }
  // Sets flags in interrupt status register n (n 0..2).
  void raise_irq(unsigned n, uint8_t bits) {
    m_s.regs[contract::axp2101::reg::kIrqStatus0 + (n % contract::axp2101::kIrqStatusCount)] |= bits;
  }
  bool radio_ldo_on() const {
    return (m_s.regs[contract::axp2101::reg::kLdoEnable] & contract::axp2101::kLdoRadio) != 0;
  }

 protected:
  uint8_t read_register(uint8_t reg) override { return read(reg); }
  void write_register(uint8_t reg, uint8_t value) override { write(reg, value); }
  uint8_t& pointer() override { return m_s.ptr; }

 private:
  struct State {
    bool initialised;
    uint8_t ptr;
    uint8_t regs[256];
  };
  void reset_registers();
  void power_on();
  void write(uint8_t reg, uint8_t value);
  uint8_t status1() const;
  uint8_t status2() const;

  Board& m_board;
  State& m_s;
  mutable Axp2101Config m_config;  // refreshed by reads
  IrqLine m_irq;
  bool m_off_pending = false;
};

}  // namespace sim
