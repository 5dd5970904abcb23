#include "console_view.h"

#include <cstdio>

#include "contract/console.h"
#include "world/technician.h"

namespace zsim {

namespace {
std::string hex(uint8_t b) {
  char buf[4];
  snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}
}  // namespace

void ConsoleView::feed(const std::string& bytes) {
  for (char c : bytes) byte(static_cast<uint8_t>(c));
}

void ConsoleView::byte(uint8_t b) {
  switch (m_state) {
    case State::Text:
      if (b == contract::console::kStart[0]) {
        m_state = State::AfterAA;
      } else if (b == '\n') {
        m_out(m_line);
        m_line.clear();
      } else if (b != '\r') {
        m_line.push_back(static_cast<char>(b));
      }
      return;
    case State::AfterAA:
      if (b == contract::console::kStart[1]) {
        m_state = State::Command;
      } else {
        // Not a frame: the byte stands as text.
        m_line.push_back(static_cast<char>(contract::console::kStart[0]));
        m_state = State::Text;
        byte(b);
      }
      return;
    case State::Command:
      m_command = b;
      m_left = world::service_reply_length(b);
      m_frame = "AA 55 ";
      m_frame += hex(b);
      m_state = State::Payload;
      if (m_left == 0) byte(0);  // ends at once
      return;
    case State::Payload:
      if (m_left > 0) {
        m_frame += ' ';
        m_frame += world::service_carries_key(m_command) ? std::string("**") : hex(b);
        --m_left;
      }
      if (m_left == 0) {
        if (!m_line.empty()) {
          m_out(m_line);
          m_line.clear();
        }
        m_out("[reply frame] " + m_frame);
        m_state = State::Text;
      }
      return;
  }
}

void ConsoleView::flush() {
  if (m_state == State::Payload) m_out("[reply frame, cut short] " + m_frame);
  m_state = State::Text;
  if (!m_line.empty()) m_out(m_line);
  m_line.clear();
}

}  // namespace zsim
