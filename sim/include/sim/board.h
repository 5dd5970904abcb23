// The virtual board: virtual time, the interrupt controller and the RP2040's
// peripherals as the firmware sees them, the chip models' attachment points,
// and power. One board exists per process; the SDK stand-in reaches it
// through sim::board().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/gpio.h"
#include "sim/i2c.h"
#include "sim/irq.h"
#include "sim/persist.h"
#include "sim/spi.h"
#include "sim/time.h"
#include "sim/uart.h"
#include "sim/wiring.h"

namespace sim {

// Why the board came up.
enum class WakeReason : uint8_t { FirstPower, Clock, Watchdog, PowerRestored };
// How a power-up ended.
enum class PowerEnd : uint8_t { PowerOff, Watchdog, PowerCut, Limit, Crash, Returned };

const char* to_string(WakeReason r);
const char* to_string(PowerEnd e);

// The part of the world that outlives every power-up.
struct WorldState {
  usec now = 0;            // world time, µs since the world's start
  uint64_t power_ups = 0;  // power-ups so far
};

class Board {
 public:
  // The RP2040's interrupt numbers of the UARTs.
  static constexpr unsigned kUart0Irq = 20, kUart1Irq = 21;

  explicit Board(Persistent& persist);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Persistent& persistent() { return m_persist; }

  // --- time -----------------------------------------------------------------
  usec now() const { return m_world.now; }  // world time
  usec since_boot() const { return m_world.now - m_boot; }
  usec boot_time() const { return m_boot; }
  uint64_t power_ups() const { return m_world.power_ups; }  // this one included once on
  // Blocking wait: time moves on to `world_t`, running every event and
  // interrupt that falls due on the way, in time order.
  void advance_to(usec world_t);
  void advance(usec dt) { advance_to(m_world.now + dt); }
  // Runs what is due now: events, finished UART bytes, pending interrupts.
  void poll();
  EventQueue::Id at(usec world_t, EventQueue::Action a) { return m_events.schedule(world_t, std::move(a)); }
  EventQueue::Id after(usec dt, EventQueue::Action a) { return at(m_world.now + dt, std::move(a)); }
  bool cancel(EventQueue::Id id) { return m_events.cancel(id); }
  // World time of the earliest pending event; false when none is pending.
  bool next_event(usec* world_t) const {
    if (m_events.empty()) return false;
    *world_t = m_events.next_time();
    return true;
  }
  // Several boards in one process (a fleet's nodes): sim::board(), which
  // the SDK drives, is the one made current (by the power-up's child).
  static void allow_several();
  void make_current();
  // Moves world time while the board is off (between power-ups).
  void set_world_time(usec t) { m_world.now = t; }

  // Paces virtual time to the wall clock while set.
  void set_realtime(bool on);
  bool realtime() const { return m_realtime; }
  // Called about every millisecond of a paced wait (live inputs).
  void add_realtime_poller(std::function<void()> p) { m_pollers.push_back(std::move(p)); }

  // --- peripherals ----------------------------------------------------------
  Nvic& nvic() { return m_nvic; }
  Gpio& gpio() { return m_gpio; }
  I2cBus& i2c(unsigned n) { return *m_i2c[n]; }
  Uart& uart(unsigned n) { return *m_uart[n]; }
  SpiBus& spi(unsigned n) { return *m_spi[n]; }

  // Named on/off signals between models (a supply rail that one chip
  // switches and another depends on).
  bool signal(const std::string& name) const;
  void set_signal(const std::string& name, bool on);
  void on_signal(const std::string& name, std::function<void(bool)> fn);

  // --- power ----------------------------------------------------------------
  bool powered() const { return m_powered; }
  WakeReason wake_reason() const { return m_reason; }
  // Switches the board on: time since boot starts at 0; models' power-on
  // hooks run. A board is powered up once per process.
  void power_on(WakeReason why);
  void on_power_on(std::function<void()> fn) { m_power_on_hooks.push_back(std::move(fn)); }
  // The board loses power; does not return. The power-up runner installs the
  // handler; without one the process stops with a message.
  [[noreturn]] void lose_power(PowerEnd how);
  void set_power_loss_handler(std::function<void(PowerEnd)> h) { m_power_loss = std::move(h); }
  // Called as the power goes, before the handler: last looks at the board's
  // state (a tool reporting what a power-up left behind).
  void on_power_loss(std::function<void(PowerEnd)> fn) { m_power_loss_hooks.push_back(std::move(fn)); }

  // Between power-ups: the world time at which something will switch the
  // board on again (the clock chip's interrupt through the PMU), if any.
  using WakeSource = std::function<bool(usec* world_t)>;
  void add_wake_source(WakeSource s) { m_wake_sources.push_back(std::move(s)); }
  bool next_wake(usec* world_t) const;

 private:
  void settle();
  void pace(usec target);
  Persistent& m_persist;
  WorldState& m_world;
  usec m_boot = 0;
  bool m_powered = false;
  WakeReason m_reason = WakeReason::FirstPower;
  EventQueue m_events;
  Nvic m_nvic;
  Gpio m_gpio;
  std::unique_ptr<I2cBus> m_i2c[2];
  std::unique_ptr<Uart> m_uart[2];
  std::unique_ptr<SpiBus> m_spi[2];
  std::map<std::string, bool> m_signals;
  std::multimap<std::string, std::function<void(bool)>> m_signal_fns;
  std::vector<std::function<void()>> m_power_on_hooks;
  std::function<void(PowerEnd)> m_power_loss;
  std::vector<std::function<void(PowerEnd)>> m_power_loss_hooks;
  bool m_losing_power = false;
  std::vector<WakeSource> m_wake_sources;
  bool m_realtime = false;
  usec m_rt_virtual = 0;
  int64_t m_rt_wall = 0;
  std::vector<std::function<void()>> m_pollers;
};

// The board of this process.
Board& board();

}  // namespace sim
