#include "sim/eeprom.h"

#include <cstdio>

#include "sim/board.h"

namespace sim {

Eeprom24xx256::Eeprom24xx256(Board& board, uint8_t addr)
    : m_board(board), m_addr(addr), m_bytes(SharedRegion::anonymous(kSize, 0xFF)) {
  attach_wear();
}

Eeprom24xx256::Eeprom24xx256(Board& board, const std::string& path, uint8_t addr)
    : m_board(board), m_addr(addr), m_bytes(SharedRegion::file(path, kSize, 0xFF, &m_error)) {
  if (valid()) attach_wear();
}

Eeprom24xx256::~Eeprom24xx256() {
  if (m_wear && m_board.i2c(0).device(m_addr) == this) m_board.i2c(0).detach(m_addr);
}

void Eeprom24xx256::attach_wear() {
  char name[40];
  snprintf(name, sizeof name, "eeprom.0x%02X.wear", m_addr);
  m_wear = &m_board.persistent().get<Wear>(name);
  m_board.i2c(0).attach(m_addr, this);
}

void Eeprom24xx256::set_address(uint8_t addr) {
  if (m_board.i2c(0).device(m_addr) == this) m_board.i2c(0).detach(m_addr);
  m_addr = addr;
  m_board.i2c(0).attach(m_addr, this);
}

bool Eeprom24xx256::busy() const { return m_board.now() < m_busy_until; }

bool Eeprom24xx256::in(const std::vector<Range>& ranges, uint32_t a) {
  for (const Range& r : ranges)
    if (r.contains(a)) return true;
  return false;
}

bool Eeprom24xx256::i2c_start(bool read) {
  // A (repeated) START ends any write not yet closed by a STOP: without the
  // STOP the part discards it.
  m_pending.clear();
  m_mode = Mode::Idle;
  if (m_faults.nack_first > 0) {
    --m_faults.nack_first;
    return false;
  }
  if (busy()) return false;  // acknowledge polling: silent during the write cycle
  if (read) {
    if (in(m_faults.fail_read, m_ptr)) return false;
    m_mode = Mode::Read;
  } else {
    m_mode = Mode::Write;
    m_addr_bytes = 0;
    m_write_failing = false;
  }
  return true;
}

bool Eeprom24xx256::i2c_write(uint8_t byte) {
  if (m_mode != Mode::Write) return false;
  if (m_addr_bytes == 0) {
    m_addr_hi = byte & 0x7F;  // the top address bit is not used by a 32 KB part
    m_addr_bytes = 1;
    return true;
  }
  if (m_addr_bytes == 1) {
    m_ptr = static_cast<uint32_t>(m_addr_hi) << 8 | byte;
    m_write_start = m_ptr;
    m_addr_bytes = 2;
    return true;
  }
  if (m_pending.empty() && (m_faults.fail_writes || in(m_faults.fail_write, m_write_start))) m_write_failing = true;
  if (m_write_failing) return false;
  m_pending.emplace_back(m_ptr, byte);
  // The page buffer: the low six address bits roll over inside the page.
  m_ptr = (m_ptr & ~(kPageSize - 1)) | ((m_ptr + 1) & (kPageSize - 1));
  return true;
}

uint8_t Eeprom24xx256::i2c_read(bool) {
  if (m_mode != Mode::Read) return 0xFF;
  uint8_t b = m_bytes.data()[m_ptr];
  m_ptr = (m_ptr + 1) % kSize;
  return b;
}

void Eeprom24xx256::commit(size_t n) {
  for (size_t i = 0; i < n && i < m_pending.size(); ++i) m_bytes.data()[m_pending[i].first] = m_pending[i].second;
}

void Eeprom24xx256::i2c_stop() {
  Mode mode = m_mode;
  m_mode = Mode::Idle;
  if (mode != Mode::Write || m_pending.empty() || m_write_failing) {
    m_pending.clear();
    return;
  }
  ++m_write_count;
  ++m_wear->cycles[m_write_start / kPageSize];
  m_writes.push_back({m_write_start, static_cast<uint32_t>(m_pending.size())});
  if (m_faults.cut_at_write == m_write_count) {
    switch (m_faults.cut) {
      case Cut::Complete:
        commit(m_pending.size());
        break;
      case Cut::Untouched:
        break;
      case Cut::Torn:
        commit(m_faults.torn_bytes);
        break;
    }
    m_pending.clear();
    m_bytes.sync();
    m_board.lose_power(PowerEnd::PowerCut);
  }
  commit(m_pending.size());
  m_pending.clear();
  m_busy_until = m_board.now() + m_cycle_us;
}

}  // namespace sim
