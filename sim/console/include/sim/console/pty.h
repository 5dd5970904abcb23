// A board UART as a pseudo-terminal: whatever the board transmits can be read
// from the terminal, and what a program writes to the terminal arrives on the
// UART's RX pin while the board runs in real time. A serial tool opens the
// terminal's path (/dev/pts/N) exactly as it opens /dev/ttyUSB0.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace sim {

class Board;

class UartPty {
 public:
  UartPty() = default;
  ~UartPty();
  UartPty(const UartPty&) = delete;
  UartPty& operator=(const UartPty&) = delete;

  // Creates the terminal, raw (no echo, no line editing, no CR/LF rewriting).
  // The simulator keeps its own handle on the terminal's far side, so it stays
  // usable while a tool closes and reopens it. False, with *error set, when
  // the system has no terminal to give.
  bool open(std::string* error);
  const std::string& path() const { return m_path; }

  // Joins the terminal to UART `uart` of `board`: transmitted bytes go out at
  // once (dropped when nobody reads and the terminal's buffer is full);
  // received bytes are fed to the UART during the board's real-time waits, no
  // faster than its receive FIFO takes them. Also switches the board to
  // real-time pacing.
  void attach(Board& board, unsigned uart = 0);

  // Drops what was written to the terminal and not yet handed to the UART
  // (the board being off, nothing receives it).
  void discard_input();

  void close();

 private:
  void poll_input();
  Board* m_board = nullptr;
  unsigned m_uart = 0;
  int m_master = -1;
  int m_slave = -1;
  std::string m_path;
  std::deque<uint8_t> m_pending;
  size_t m_in_fifo = 0;  // bytes handed over since the FIFO was last seen empty
  int64_t m_last_read_us = 0;
  bool m_in_poll = false;
};

}  // namespace sim
