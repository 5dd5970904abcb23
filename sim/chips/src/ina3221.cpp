#include "sim/chips/ina3221.h"

#include <cmath>

namespace sim {

namespace {

constexpr usec kConversionUs[8] = {140, 204, 332, 588, 1100, 2116, 4156, 8244};
constexpr unsigned kAverages[8] = {1, 4, 16, 64, 128, 256, 512, 1024};

// A signed 13-bit step count into the register's upper bits.
int16_t to_register(double steps) {
  double s = std::round(steps);
  if (std::isnan(s)) s = 0;
  if (s > 4095) s = 4095;
  if (s < -4096) s = -4096;
  return static_cast<int16_t>(static_cast<int>(s) * 8);
}

}  // namespace

Ina3221::Ina3221(Board& board) : m_board(board) {
  board.i2c(0).attach(kAddress, this);
  board.on_power_on([this] { power_on(); });
}

int16_t Ina3221::shunt_register(double millivolts) { return to_register(millivolts / 0.04); }
int16_t Ina3221::bus_register(double volts) { return to_register(volts / 0.008); }

usec Ina3221::cycle_us(uint16_t config) {
  unsigned mode = config & 0x07;
  bool shunt = mode & 0x01, bus = mode & 0x02;
  unsigned channels = ((config >> 14) & 1) + ((config >> 13) & 1) + ((config >> 12) & 1);
  usec per_channel = (shunt ? kConversionUs[(config >> 3) & 7] : 0) + (bus ? kConversionUs[(config >> 6) & 7] : 0);
  return per_channel * channels * kAverages[(config >> 9) & 7];
}

void Ina3221::power_on() {
  m_config_reg = kResetConfig;
  for (uint16_t& r : m_result) r = 0;
  m_ready_at = m_board.since_boot() + cycle_us(m_config_reg);
  m_ptr = 0;
  apply_chip_faults(m_board.i2c(0), kAddress, m_config.faults);
}

void Ina3221::update() {
  if (m_board.since_boot() < m_ready_at) return;
  if (m_config.refresh) m_config.refresh(m_config);
  unsigned mode = m_config_reg & 0x07;
  for (int c = 0; c < 3; ++c) {
    if (!(m_config_reg & (0x4000 >> c))) continue;
    const Ina3221Channel& env = m_config.channel[c];
    if (mode & 0x01) m_result[2 * c] = static_cast<uint16_t>(shunt_register(env.shuntmV));
    if (mode & 0x02) m_result[2 * c + 1] = static_cast<uint16_t>(bus_register(env.busV));
  }
}

uint16_t Ina3221::read(uint8_t reg) {
  update();
  if (reg == 0x00) return m_config_reg;
  if (reg >= 0x01 && reg <= 0x06) return m_result[reg - 1];
  if (reg == 0xFE) return 0x5449;
  if (reg == 0xFF) return 0x3220;
  return 0;
}

void Ina3221::write(uint8_t reg, uint16_t value) {
  if (reg != 0x00) return;
  update();
  if (value & 0x8000) {
    m_config_reg = kResetConfig;
    for (uint16_t& r : m_result) r = 0;
  } else {
    m_config_reg = value;
  }
  m_ready_at = m_board.since_boot() + cycle_us(m_config_reg);
}

bool Ina3221::i2c_start(bool) {
  m_write_index = 0;
  m_read_index = 0;
  return true;
}

bool Ina3221::i2c_write(uint8_t byte) {
  unsigned i = m_write_index++;
  if (i == 0) {
    m_ptr = byte;
  } else if (i % 2 == 1) {
    m_write_msb = byte;
  } else {
    write(m_ptr, static_cast<uint16_t>((m_write_msb << 8) | byte));
  }
  return true;
}

uint8_t Ina3221::i2c_read(bool) {
  if (m_read_index++ % 2 == 0) {
    m_read_value = read(m_ptr);  // both bytes from one value
    return static_cast<uint8_t>(m_read_value >> 8);
  }
  return static_cast<uint8_t>(m_read_value);
}

}  // namespace sim
