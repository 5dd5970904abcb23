// The node's UART0 output as a person reads it: text lines with the CR of
// CR LF removed, and each reply frame of the service protocol as one line of
// hex, its key bytes masked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zsim {

class ConsoleView {
 public:
  using LineFn = std::function<void(const std::string& line)>;
  explicit ConsoleView(LineFn out) : m_out(std::move(out)) {}

  void feed(const std::string& bytes);
  // Ends a power-up: a partial line is printed as it stands.
  void flush();

 private:
  void byte(uint8_t b);
  LineFn m_out;
  std::string m_line;
  enum class State { Text, AfterAA, Command, Payload } m_state = State::Text;
  uint8_t m_command = 0;
  size_t m_left = 0;
  std::string m_frame;
};

}  // namespace zsim
