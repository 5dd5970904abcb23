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
#include <memory>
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

class PipeReader;

class PowerUpRunner {
 public:
  explicit PowerUpRunner(Board& board);
  ~PowerUpRunner();
  PowerUpRunner(const PowerUpRunner&) = delete;
  PowerUpRunner& operator=(const PowerUpRunner&) = delete;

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
  PowerUpResult run(WakeReason why, const std::function<void()>& firmware, const std::function<void()>& setup = {},
                    const std::string& request = {});

  // A fork server: forks, once, a process that holds the board as it is
  // now and from then on forks every power-up's child itself (run()'s
  // `firmware` and `setup` are then these); `prepare` runs there before each
  // power-up with run()'s `request`. This process then only answers the
  // children's messages: none of its pages is shared with a power-up, and
  // the process that forks them is as small as it was here. The server
  // ignores interrupts and ends with this runner.
  void start_server(std::function<void()> firmware, std::function<void()> setup,
                    std::function<void(const std::string& request)> prepare);
  bool serving() const { return m_server_pid > 0; }

 private:
  [[noreturn]] void child(WakeReason why, int to_parent, int from_parent, const std::function<void()>& firmware,
                          const std::function<void()>& setup);
  bool serve(PipeReader& in, int reply_fd, PowerUpResult* r, bool until_exited);
  Board& m_board;
  int m_server_pid = 0;
  int m_control = -1, m_up = -1, m_down = -1;
  std::unique_ptr<PipeReader> m_reader;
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
