#include "sim/i2c.h"

#include "sim/board.h"

namespace sim {

I2cBus::I2cBus(Board& board, unsigned sda_pin, unsigned scl_pin)
    : m_board(board), m_sda_pin(sda_pin), m_scl_pin(scl_pin) {
  Gpio& g = m_board.gpio();
  // In the I2C function the pads carry the bus lines; under software control
  // they still read them (open drain: a pad driven low pulls its line low).
  g.add_level_source([this](unsigned pin, bool* level) {
    if (pin == m_sda_pin) return *level = sda(), true;
    if (pin == m_scl_pin) return *level = scl(), true;
    return false;
  });
  g.add_listener([this](unsigned pin, bool level) { on_pin(pin, level); });
}

void I2cBus::attach(uint8_t addr, I2cDevice* dev) { m_devices[addr] = dev; }
void I2cBus::detach(uint8_t addr) { m_devices.erase(addr); }

I2cDevice* I2cBus::device(uint8_t addr) const {
  auto it = m_devices.find(addr);
  return it == m_devices.end() ? nullptr : it->second;
}

void I2cBus::stick_sda(int pulses) {
  m_hold_left = pulses;
  m_board.gpio().reevaluate(m_sda_pin);
}

usec I2cBus::byte_time_us() const {
  uint32_t hz = m_rate ? m_rate : 100000;
  return (9ull * 1000000 + hz - 1) / hz;
}

bool I2cBus::connected() const {
  const Gpio& g = m_board.gpio();
  return g.function(m_sda_pin) == PinFunction::I2c && g.function(m_scl_pin) == PinFunction::I2c;
}

bool I2cBus::sda() const {
  const Gpio& g = m_board.gpio();
  if (m_hold_left > 0 || g.sio_drives_low(m_sda_pin)) return false;
  return g.pulled_up(m_sda_pin);
}

bool I2cBus::scl() const {
  const Gpio& g = m_board.gpio();
  if (g.sio_drives_low(m_scl_pin)) return false;
  return g.pulled_up(m_scl_pin);
}

bool I2cBus::lines_high() const { return sda() && scl(); }

void I2cBus::on_pin(unsigned pin, bool level) {
  if (pin != m_sda_pin && pin != m_scl_pin) return;
  bool sda_now = m_board.gpio().level(m_sda_pin);
  bool scl_now = m_board.gpio().level(m_scl_pin);
  m_log.push_back({m_board.since_boot(), sda_now, scl_now});
  if (pin == m_scl_pin && level && !m_last_scl && m_hold_left > 0) {
    // A clock pulse completes on SCL's rising edge; the stuck slave shifts
    // out one more bit and lets go after the last.
    if (--m_hold_left == 0) m_board.gpio().reevaluate(m_sda_pin);
  }
  if (pin == m_sda_pin && level && !m_last_sda && scl_now) {
    // STOP condition: SDA rises while SCL is high.
    if (m_active) m_active->i2c_stop();
    m_active = nullptr;
    m_held = false;
  }
  m_last_scl = scl_now;
  m_last_sda = sda_now;
}

void I2cBus::wait(usec us) {
  if (m_bus_time) m_board.advance(us);
}

bool I2cBus::start(uint8_t addr, bool read) {
  I2cDevice* addressed = device(addr);
  usec stretch = addressed ? addressed->i2c_stretch_us() + m_faults[addr].stretch_us : 0;
  wait(byte_time_us() + stretch);  // (repeated) START and the address byte
  m_transfers.push_back({addr, read, false, {}});
  m_data_index = 0;
  m_active = nullptr;
  I2cFaults& f = m_faults[addr];
  I2cDevice* dev = addressed;
  bool ack = false;
  if (connected() && lines_high() && dev && !f.absent) {
    if (f.nack_first > 0) {
      --f.nack_first;
    } else {
      ack = dev->i2c_start(read);
    }
  }
  m_held = true;  // the controller owns the bus until stop()
  if (ack) {
    m_active = dev;
    m_active_addr = addr;
  }
  m_transfers.back().acked = ack;
  return ack;
}

bool I2cBus::write(uint8_t byte) {
  usec stretch = m_active ? m_active->i2c_stretch_us() + m_faults[m_active_addr].stretch_us : 0;
  wait(byte_time_us() + stretch);
  if (!m_transfers.empty()) m_transfers.back().bytes.push_back(byte);
  if (!m_active) return false;
  int idx = m_data_index++;
  bool ack = m_active->i2c_write(byte);
  if (idx == m_faults[m_active_addr].nack_data_byte) ack = false;
  return ack;
}

uint8_t I2cBus::read(bool ack) {
  usec stretch = m_active ? m_active->i2c_stretch_us() + m_faults[m_active_addr].stretch_us : 0;
  wait(byte_time_us() + stretch);
  uint8_t b = m_active ? m_active->i2c_read(ack) : 0xFF;  // nobody drives: pulled-up SDA
  if (!m_transfers.empty()) m_transfers.back().bytes.push_back(b);
  return b;
}

void I2cBus::stop() {
  wait((byte_time_us() + 8) / 9);  // one bit time
  if (m_active) m_active->i2c_stop();
  m_active = nullptr;
  m_held = false;
}

struct I2cTap::Proxy : I2cDevice {
  I2cTap* tap = nullptr;
  I2cDevice* inner = nullptr;
  uint8_t addr = 0;
  bool writing = false;
  std::vector<uint8_t> acked;  // bytes written and acknowledged in this transfer
  bool i2c_start(bool read) override {
    if (tap->m_start) tap->m_start(addr, read);
    writing = !read;
    acked.clear();
    return inner->i2c_start(read);
  }
  bool i2c_write(uint8_t byte) override {
    bool ack = inner->i2c_write(byte);
    if (ack) acked.push_back(byte);
    return ack;
  }
  uint8_t i2c_read(bool ack) override { return inner->i2c_read(ack); }
  void i2c_stop() override {
    inner->i2c_stop();
    if (writing && !acked.empty() && tap->m_write) tap->m_write(addr, acked);
    writing = false;
  }
  usec i2c_stretch_us() override { return inner->i2c_stretch_us(); }
};

I2cTap::I2cTap(I2cBus& bus, Start on_start, Write on_write)
    : m_bus(bus), m_start(std::move(on_start)), m_write(std::move(on_write)) {
  for (unsigned a = 0; a < 128; ++a) {
    I2cDevice* d = bus.device(static_cast<uint8_t>(a));
    if (!d) continue;
    auto p = std::make_unique<Proxy>();
    p->tap = this;
    p->inner = d;
    p->addr = static_cast<uint8_t>(a);
    bus.attach(p->addr, p.get());
    m_proxies.push_back(std::move(p));
  }
}

I2cTap::~I2cTap() {
  for (const auto& p : m_proxies)
    if (m_bus.device(p->addr) == p.get()) m_bus.attach(p->addr, p->inner);
}

}  // namespace sim
