#include "sim/board.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
Board* g_board = nullptr;
bool g_several = false;

int64_t wall_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

Board& board() {
  if (!g_board) {
    fprintf(stderr, "sim: no virtual board in this process\n");
    abort();
  }
  return *g_board;
}

const char* to_string(WakeReason r) {
  switch (r) {
    case WakeReason::FirstPower:
      return "first-power";
    case WakeReason::Clock:
      return "clock";
    case WakeReason::Watchdog:
      return "watchdog";
    case WakeReason::PowerRestored:
      return "power-restored";
  }
  return "?";
}

const char* to_string(PowerEnd e) {
  switch (e) {
    case PowerEnd::PowerOff:
      return "power-off";
    case PowerEnd::Watchdog:
      return "watchdog";
    case PowerEnd::PowerCut:
      return "power-cut";
    case PowerEnd::Limit:
      return "limit";
    case PowerEnd::Crash:
      return "crash";
    case PowerEnd::Returned:
      return "returned";
  }
  return "?";
}

Board::Board(Persistent& persist) : m_persist(persist), m_world(persist.get<WorldState>("world")), m_gpio(*this) {
  if (g_board && !g_several) {
    fprintf(stderr, "sim: only one virtual board per process\n");
    abort();
  }
  if (!g_board) g_board = this;
  m_boot = m_world.now;
  m_i2c[0] = std::make_unique<I2cBus>(*this, wiring::kI2cSda, wiring::kI2cScl);
  m_i2c[1] = std::make_unique<I2cBus>(*this, 2, 3);
  m_uart[0] = std::make_unique<Uart>(*this, 0, kUart0Irq, wiring::kUart0Tx, wiring::kUart0Rx);
  m_uart[1] = std::make_unique<Uart>(*this, 1, kUart1Irq, wiring::kUart1Tx, wiring::kUart1Rx);
  m_spi[0] = std::make_unique<SpiBus>(*this, 0, wiring::kSpiMiso, wiring::kSpiMosi, wiring::kSpiSck);
  m_spi[1] = std::make_unique<SpiBus>(*this, 1, 12, 15, 14);
  m_gpio.reevaluate_all();
}

Board::~Board() {
  if (g_board == this) g_board = nullptr;
}

void Board::allow_several() { g_several = true; }

void Board::make_current() { g_board = this; }

void Board::settle() {
  usec since = since_boot();
  m_uart[0]->update(since);
  m_uart[1]->update(since);
  m_nvic.dispatch();
}

void Board::poll() { advance_to(m_world.now); }

void Board::advance_to(usec t) {
  if (t < m_world.now) t = m_world.now;
  for (;;) {
    settle();
    // A byte that finishes leaving a UART reaches its sinks at its time,
    // also inside a long wait (a listener answers the console as it speaks).
    usec tx = ~0ull;
    for (const auto& u : m_uart) {
      usec done = 0;
      if (u->next_tx_done(&done) && m_boot + done < tx) tx = m_boot + done;
    }
    bool event = !m_events.empty() && m_events.next_time() <= t;
    if (tx <= t && (!event || tx < m_events.next_time())) {
      if (tx > m_world.now) {
        if (m_realtime) pace(tx);
        m_world.now = tx;
      }
      continue;
    }
    if (!event) break;
    usec at;
    EventQueue::Action a = m_events.pop(&at);
    if (at > m_world.now) {
      if (m_realtime) pace(at);
      m_world.now = at;
    }
    a();
  }
  if (t > m_world.now) {
    if (m_realtime) pace(t);
    m_world.now = t;
    settle();
  }
}

void Board::set_realtime(bool on) {
  m_realtime = on;
  m_rt_virtual = m_world.now;
  m_rt_wall = wall_us();
}

void Board::pace(usec target) {
  // Waits in steps of at most 1 ms so that live inputs are read as they come.
  for (;;) {
    int64_t due = m_rt_wall + static_cast<int64_t>(target - m_rt_virtual);
    int64_t left = due - wall_us();
    for (auto& p : m_pollers) p();
    if (left <= 0) return;
    timespec ts{0, static_cast<long>((left > 1000 ? 1000 : left) * 1000)};
    nanosleep(&ts, nullptr);
  }
}

bool Board::signal(const std::string& name) const {
  auto it = m_signals.find(name);
  return it != m_signals.end() && it->second;
}

void Board::set_signal(const std::string& name, bool on) {
  bool was = signal(name);
  m_signals[name] = on;
  if (was == on) return;
  auto range = m_signal_fns.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) it->second(on);
}

void Board::on_signal(const std::string& name, std::function<void(bool)> fn) {
  m_signal_fns.emplace(name, std::move(fn));
}

void Board::power_on(WakeReason why) {
  if (m_powered) {
    fprintf(stderr, "sim: the board is already on\n");
    abort();
  }
  m_powered = true;
  m_reason = why;
  m_boot = m_world.now;
  ++m_world.power_ups;
  if (m_realtime) set_realtime(true);
  for (auto& h : m_power_on_hooks) h();
}

void Board::lose_power(PowerEnd how) {
  if (!m_losing_power) {
    m_losing_power = true;  // a hook that ends the power itself does not start again
    // What left the UARTs' wires before the power went reaches the far end;
    // an event (the PMU's power-off, a time limit) can end the power before
    // the board has settled at its time.
    usec since = since_boot();
    m_uart[0]->update(since);
    m_uart[1]->update(since);
    for (auto& h : m_power_loss_hooks) h(how);
  }
  if (m_power_loss) m_power_loss(how);
  fprintf(stderr, "sim: the board lost power (%s) outside a power-up\n", to_string(how));
  abort();
}

bool Board::next_wake(usec* world_t) const {
  bool any = false;
  for (const auto& s : m_wake_sources) {
    usec t;
    if (s(&t) && (!any || t < *world_t)) {
      *world_t = t;
      any = true;
    }
  }
  return any;
}

}  // namespace sim
