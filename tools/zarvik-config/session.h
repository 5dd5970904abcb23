// A serial port set up for the node's console (115200 8N1, raw) and one
// command/reply exchange over it at a time.
#pragma once

#include <cstdio>
#include <string>

#include "protocol.h"

namespace zarvik_config {

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens `path` (a USB serial adapter or the simulator's pseudo-terminal),
  // sets it raw at 115200 8N1 without flow control and drops whatever waited
  // in it from before.
  bool open(const std::string& path, std::string* error);
  bool write_all(const Bytes& b, std::string* error);
  // Appends what arrives within `timeout_ms` (at least one byte, or none on
  // time-out); false on a read error.
  bool read_some(int timeout_ms, Bytes* out, std::string* error);

 private:
  int m_fd = -1;
};

enum class Status { Ok, NoAnswer, Unexpected, IoError };

struct Result {
  Status status = Status::Ok;
  Bytes payload;
  std::string message;  // what went wrong
};

class Session {
 public:
  // `reply_timeout_ms`: how long a reply may take after the command is sent.
  // With `console`, the node's text lines are printed on `console_out`.
  Session(SerialPort& port, int reply_timeout_ms, bool console, FILE* console_out)
      : m_port(port), m_timeout_ms(reply_timeout_ms), m_console(console), m_out(console_out) {}

  // Sends one command and waits for its reply frame and the node's "Ready!"
  // after it. Unexpected: a reply to another command, a "Ready!" without a
  // reply (the node refused the command), or an error line from the node.
  Result exchange(uint8_t rw, uint8_t code, const Bytes& data);

 private:
  void show_line(const std::string& line);
  SerialPort& m_port;
  int m_timeout_ms;
  bool m_console;
  FILE* m_out;
  ReplyScanner m_scanner;
};

}  // namespace zarvik_config
