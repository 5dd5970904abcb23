#include "sim/chips/aht10.h"

#include <cmath>

namespace sim {

namespace {

constexpr double kScale = 1048576.0;  // 2^20
constexpr uint32_t kMaxCode = 0xFFFFF;

uint32_t nearest_code(double fraction) {
  double c = std::round(fraction * kScale);
  if (!(c > 0)) return 0;  // NaN included
  if (c > kMaxCode) return kMaxCode;
  return static_cast<uint32_t>(c);
}

bool is_init(uint8_t cmd) { return cmd == 0xBE || cmd == 0xE1; }

}  // namespace

Aht10::Aht10(Board& board) : m_board(board) {
  board.i2c(0).attach(kAddress, this);
  board.on_power_on([this] { power_on(); });
}

uint32_t Aht10::humidity_code(double pct) { return nearest_code(pct / 100.0); }
uint32_t Aht10::temperature_code(double celsius) { return nearest_code((celsius + 50.0) / 200.0); }
double Aht10::temperature_of(uint32_t code) { return code * 200.0 / kScale - 50.0; }

void Aht10::power_on() {
  m_calibrated = false;
  m_busy_until = 0;
  m_result_pending = false;
  for (uint8_t& b : m_record) b = 0;
  m_command.clear();
  m_writing = false;
  m_measurements = 0;
  apply_chip_faults(m_board.i2c(0), kAddress, m_config.faults);
}

bool Aht10::busy() const { return m_board.since_boot() < m_busy_until; }

void Aht10::settle() {
  if (!m_result_pending || busy()) return;
  m_result_pending = false;
  m_record[1] = static_cast<uint8_t>(m_pending_h >> 12);
  m_record[2] = static_cast<uint8_t>(m_pending_h >> 4);
  m_record[3] = static_cast<uint8_t>(((m_pending_h & 0x0F) << 4) | (m_pending_t >> 16));
  m_record[4] = static_cast<uint8_t>(m_pending_t >> 8);
  m_record[5] = static_cast<uint8_t>(m_pending_t);
}

uint8_t Aht10::status() const { return static_cast<uint8_t>((busy() ? 0x80 : 0) | (m_calibrated ? 0x08 : 0)); }

bool Aht10::i2c_start(bool read) {
  settle();
  m_writing = !read;
  m_command.clear();
  m_read_index = 0;
  return true;
}

bool Aht10::i2c_write(uint8_t byte) {
  if (m_command.empty() && is_init(byte)) {
    Aht10InitForms f = m_config.initForms;
    bool taken = f == Aht10InitForms::Both || (byte == 0xBE && f == Aht10InitForms::OnlyBE) ||
                 (byte == 0xE1 && f == Aht10InitForms::OnlyE1);
    if (!taken) return false;
  }
  m_command.push_back(byte);
  return true;
}

uint8_t Aht10::i2c_read(bool) {
  settle();
  unsigned i = m_read_index++;
  if (i == 0) return status();
  return i < 6 ? m_record[i] : 0xFF;
}

void Aht10::i2c_stop() {
  if (m_writing) execute();
  m_writing = false;
  m_command.clear();
}

void Aht10::execute() {
  const std::vector<uint8_t>& c = m_command;
  if (c.size() == 1 && c[0] == 0xBA) {
    m_busy_until = m_board.since_boot() + kResetUs;
    m_result_pending = false;
    m_calibrated = m_config.calibratedAfterReset;
  } else if (c.size() == 3 && is_init(c[0]) && c[1] == 0x08 && c[2] == 0x00) {
    m_calibrated = true;
  } else if (c.size() == 3 && c[0] == 0xAC && c[1] == 0x33 && c[2] == 0x00) {
    m_busy_until = m_board.since_boot() + kMeasureUs;
    if (m_config.refresh) m_config.refresh(m_config);
    m_pending_h = humidity_code(m_config.humidityPct);
    m_pending_t = temperature_code(m_config.temperatureC);
    m_result_pending = true;
    ++m_measurements;
  }
}

}  // namespace sim
