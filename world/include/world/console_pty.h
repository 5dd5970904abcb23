// The service console (the board's UART0) as a pseudo-terminal a serial tool
// opens as it opens /dev/ttyUSB0; see sim/console/pty.h.
#pragma once

#include <string>

#include "sim/console/pty.h"

namespace world {

class World;

class ConsolePty {
 public:
  // Creates the terminal; false, with *error set, when the system has none
  // to give.
  bool open(std::string* error) { return m_pty.open(error); }
  const std::string& path() const { return m_pty.path(); }
  // Joins the terminal to the world's console UART and switches the board
  // to real-time pacing.
  void attach(World& w);
  // Drops what was typed while the board was off.
  void discard_input() { m_pty.discard_input(); }

 private:
  sim::UartPty m_pty;
};

}  // namespace world
