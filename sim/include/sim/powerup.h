// Power-ups. Each power-up of the board runs in a child process forked from
// the parent that holds the world: the child starts from the parent's
// untouched copy of every global (the firmware's freshly constructed, the
// models' at their reset state), while what the hardware keeps lives in
// shared memory (sim::Persistent, the EEPROM's image) and so is there for
// the next power-up. The child reports to the parent over a pipe: the UART
// bytes, how the power-up ended, and any message a model or tool defines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "sim/board.h"

namespace sim {

struct PowerUpResult {
  WakeReason reason = WakeReason::FirstPower;
  PowerEnd end = PowerEnd::Crash;
  usec start_us = 0;    // world time at power-on
  usec awake_us = 0;    // time from power-on to the end
  int exit_status = 0;  // of the child, when it exited
  int signal = 0;       // that ended the child, when one did
  std::string uart[2];  // bytes transmitted on UART0 and UART1
};

class PowerUpRunner {
 public:
  explicit PowerUpRunner(Board& board) : m_board(board) {}

  // A power-up still awake after this long (virtual) is ended: PowerEnd::Limit.
  void set_max_awake(usec t) { m_max_awake = t; }

  // Parent side of a message type from the child (16 to 255). The returned
  // text is the reply for a host::request; it is ignored for a host::post.
  using Handler = std::function<std::string(const std::string& payload)>;
  void on_message(uint8_t type, Handler h) { m_handlers[type] = std::move(h); }
  // UART bytes as they reach the parent (a live console).
  void on_uart(std::function<void(unsigned uart, const std::string& bytes)> fn) { m_uart_fn = std::move(fn); }

  // Powers the board up in a child process, runs `firmware` there, and
  // returns when that power-up has ended. `setup` runs in the child before
  // power-on (e.g. to install sinks).
  PowerUpResult run(WakeReason why, const std::function<void()>& firmware, const std::function<void()>& setup = {});

 private:
  Board& m_board;
  usec m_max_awake = 24ull * 3600 * 1000000;
  std::map<uint8_t, Handler> m_handlers;
  std::function<void(unsigned, const std::string&)> m_uart_fn;
};

// Child side: talking to the parent during a power-up.
namespace host {
// True inside a power-up's child process.
bool in_powerup();
// One-way message to the parent's handler for `type`.
void post(uint8_t type, const std::string& payload);
// Message with a reply from the parent's handler; blocks (no virtual time
// passes).
std::string request(uint8_t type, const std::string& payload);
}  // namespace host

}  // namespace sim
