#include "world/technician.h"

#include <cstdio>
#include <cstring>

#include "contract/console.h"
#include "sim/board.h"
#include "sim/powerup.h"

namespace world {

namespace {

// Messages from a power-up's child to the parent's technician.
constexpr uint8_t kMsgExchange = 32;
constexpr uint8_t kMsgState = 33;

// Survives into the power-up's child and is consumed there.
struct TechnicianArming {
  uint8_t armed;
};

const char kEntryLine[] = "### Entered Config mode ###";
const char kTimeoutLine[] = "### Config Timeout. Returning to normal operation. ###";
const char kReadyLine[] = "Ready!";

std::string hex(const uint8_t* p, size_t n, bool masked) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    if (masked) {
      s += "**";
    } else {
      snprintf(b, sizeof b, "%02X", static_cast<unsigned>(p[i]));
      s += b;
    }
  }
  return s;
}

void put_u64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

struct Reader {
  const std::string& s;
  size_t pos = 0;
  bool ok = true;
  uint8_t u8() {
    if (pos >= s.size()) {
      ok = false;
      return 0;
    }
    return static_cast<uint8_t>(s[pos++]);
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(u8()) << (8 * i);
    return v;
  }
  std::string str() {
    size_t n = u8();
    n |= static_cast<size_t>(u8()) << 8;
    if (pos + n > s.size()) {
      ok = false;
      return {};
    }
    std::string out = s.substr(pos, n);
    pos += n;
    return out;
  }
};

std::string serialize(const ServiceExchange& e) {
  std::string s;
  s.push_back(static_cast<char>(e.command.rw));
  s.push_back(static_cast<char>(e.command.code));
  s.append(reinterpret_cast<const char*>(e.command.data.data()), e.command.data.size());
  put_u64(s, e.sent_at);
  s.push_back(e.replied ? 1 : 0);
  put_u64(s, e.reply_at);
  s.push_back(static_cast<char>(e.reply_code));
  s.push_back(static_cast<char>(e.payload.size()));
  s.append(e.payload.begin(), e.payload.end());
  s.push_back(e.ready ? 1 : 0);
  s.push_back(static_cast<char>(e.lines.size() > 255 ? 255 : e.lines.size()));
  for (size_t i = 0; i < e.lines.size() && i < 255; ++i) {
    std::string l = e.lines[i].substr(0, 65535);
    s.push_back(static_cast<char>(l.size() & 0xFF));
    s.push_back(static_cast<char>(l.size() >> 8));
    s += l;
  }
  return s;
}

bool deserialize(const std::string& s, ServiceExchange* e) {
  Reader r{s};
  e->command.rw = r.u8();
  e->command.code = r.u8();
  for (auto& b : e->command.data) b = r.u8();
  e->sent_at = r.u64();
  e->replied = r.u8() != 0;
  e->reply_at = r.u64();
  e->reply_code = r.u8();
  size_t n = r.u8();
  e->payload.clear();
  for (size_t i = 0; i < n; ++i) e->payload.push_back(r.u8());
  e->ready = r.u8() != 0;
  size_t lines = r.u8();
  e->lines.clear();
  for (size_t i = 0; i < lines; ++i) e->lines.push_back(r.str());
  return r.ok;
}

}  // namespace

ServiceCommand ServiceCommand::read(uint8_t code) {
  ServiceCommand c;
  c.rw = contract::console::kRead;
  c.code = code;
  return c;
}

ServiceCommand ServiceCommand::write(uint8_t code, const std::vector<uint8_t>& bytes) {
  ServiceCommand c;
  c.rw = contract::console::kWrite;
  c.code = code;
  for (size_t i = 0; i < bytes.size() && i < c.data.size(); ++i) c.data[i] = bytes[i];
  return c;
}

std::vector<uint8_t> ServiceCommand::frame() const {
  std::vector<uint8_t> f;
  f.reserve(contract::console::kRequestBytes);
  f.push_back(contract::console::kStart[0]);
  f.push_back(contract::console::kStart[1]);
  f.push_back(rw);
  f.push_back(code);
  for (uint8_t b : data) f.push_back(b);
  return f;
}

size_t service_reply_length(uint8_t code) { return contract::console::replyBytes(code); }

bool service_carries_key(uint8_t code) { return contract::console::carriesSecret(code); }

std::string ServiceExchange::describe() const {
  std::string s;
  if (command.rw == 0) {
    s = "(raw)";
  } else {
    char head[16];
    snprintf(head, sizeof head, "%c %u", command.rw >= 0x20 && command.rw < 0x7F ? command.rw : '?',
             static_cast<unsigned>(command.code));
    s = head;
    if (command.rw == contract::console::kWrite) {
      s += ' ';
      s += hex(command.data.data(), command.data.size(), service_carries_key(command.code));
    }
  }
  for (const std::string& l : lines) {
    s += " | ";
    s += l;
  }
  if (replied) {
    char code[8];
    snprintf(code, sizeof code, "%02X", static_cast<unsigned>(reply_code));
    s += std::string(" -> ") + code;
    if (!payload.empty()) {
      s += ' ';
      s += hex(payload.data(), payload.size(), service_carries_key(reply_code));
    }
  } else {
    s += " -> no reply";
  }
  s += ready ? ", Ready!" : ", no Ready!";
  return s;
}

Technician::Technician(sim::Board& board) : m_board(board) {
  board.on_power_on([this] {
    TechnicianArming& a = m_board.persistent().get<TechnicianArming>("console.technician");
    if (!a.armed) return;
    a.armed = 0;
    begin();
  });
  board.uart(0).add_sink([this](sim::usec t, uint8_t b) { on_byte(t, b); });
}

void Technician::arm() {
  if (m_board.powered()) {
    begin();
  } else {
    m_board.persistent().get<TechnicianArming>("console.technician").armed = 1;
  }
}

void Technician::listen(sim::PowerUpRunner& runner) {
  runner.on_message(kMsgExchange, [this](const std::string& p) {
    ServiceExchange e;
    if (deserialize(p, &e)) m_done.push_back(e);
    return std::string();
  });
  runner.on_message(kMsgState, [this](const std::string& p) {
    if (p.size() == 2) {
      m_entered = m_entered || p[0];
      m_left = m_left || p[1];
    }
    return std::string();
  });
}

std::string Technician::transcript() const {
  std::string s;
  for (const ServiceExchange& e : m_done) s += e.describe() + "\n";
  return s;
}

void Technician::begin() {
  m_active = true;
  m_board.gpio().drive(kConfigPin, sim::Drive::High);
  for (const Raw& r : m_raw) m_board.uart(0).schedule_rx(r.at, r.bytes);
}

void Technician::record(const ServiceExchange& e) {
  m_done.push_back(e);
  if (sim::host::in_powerup()) sim::host::post(kMsgExchange, serialize(e));
}

void Technician::report_state() {
  if (sim::host::in_powerup())
    sim::host::post(kMsgState, std::string{static_cast<char>(m_entered), static_cast<char>(m_left)});
}

void Technician::send_next() {
  if (m_next >= m_commands.size()) return;
  m_current = ServiceExchange{};
  m_current.command = m_commands[m_next++];
  m_current.sent_at = m_board.since_boot();
  m_waiting = true;
  m_board.uart(0).schedule_rx(m_current.sent_at, m_current.command.frame());
  uint64_t serial = ++m_serial;
  m_timer = m_board.after(kReadyWait, [this, serial] {
    if (!m_waiting || m_serial != serial) return;
    record(m_current);
    m_waiting = false;
    m_current = ServiceExchange{};
    send_next();
  });
}

// A scripted command is out (m_waiting), or an unrequested reply or error
// line opened an exchange of its own (command.rw 0).
void Technician::finish_current() {
  m_current.ready = true;
  record(m_current);
  bool scripted = m_waiting;
  m_waiting = false;
  m_board.cancel(m_timer);
  m_current = ServiceExchange{};
  if (scripted) send_next();
}

void Technician::on_line(const std::string& line) {
  if (line == kEntryLine) {
    m_entered = true;
    report_state();
    send_next();
    return;
  }
  if (!m_entered) return;
  if (line == kTimeoutLine) {
    m_left = true;
    if (m_waiting || m_current.replied || !m_current.lines.empty()) record(m_current);
    m_waiting = false;
    m_board.cancel(m_timer);
    m_current = ServiceExchange{};
    m_board.gpio().drive(kConfigPin, sim::Drive::None);
    report_state();
    return;
  }
  if (line == kReadyLine) {
    finish_current();
    return;
  }
  m_current.lines.push_back(line);
}

void Technician::on_byte(sim::usec t, uint8_t b) {
  if (!m_active) return;
  auto text = [this](uint8_t c) {
    if (c == '\n') {
      if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
      std::string l;
      l.swap(m_line);
      on_line(l);
    } else {
      m_line.push_back(static_cast<char>(c));
    }
  };
  auto frame_done = [this] {
    m_rx = Rx::Text;
    if (!m_entered) return;
    if (m_current.replied) {
      // A second reply before "Ready!": the first one's exchange is complete.
      record(m_current);
      m_current = ServiceExchange{};
    }
    m_current.replied = true;
    m_current.reply_at = m_frame_start;
    m_current.reply_code = m_code;
    m_current.payload = m_payload;
  };
  switch (m_rx) {
    case Rx::Text:
      if (b == contract::console::kStart[0]) {
        m_rx = Rx::AfterAA;
        m_frame_start = t - m_board.uart(0).byte_time_us();
      } else {
        text(b);
      }
      break;
    case Rx::AfterAA:
      if (b == contract::console::kStart[1]) {
        m_rx = Rx::Code;
      } else if (b == contract::console::kStart[0]) {
        text(contract::console::kStart[0]);
        m_frame_start = t - m_board.uart(0).byte_time_us();
      } else {
        text(contract::console::kStart[0]);
        text(b);
        m_rx = Rx::Text;
      }
      break;
    case Rx::Code:
      m_code = b;
      m_payload.clear();
      m_left_bytes = service_reply_length(b);
      if (m_left_bytes == 0) {
        frame_done();
      } else {
        m_rx = Rx::Payload;
      }
      break;
    case Rx::Payload:
      m_payload.push_back(b);
      if (--m_left_bytes == 0) frame_done();
      break;
  }
}

}  // namespace world
