// An I2C bus with chip models attached by 7-bit address. The controller (the
// SDK stand-in) drives it in byte-level steps that take bus time; the bus's
// SDA and SCL lines are also the pads of the pins that carry them, so a
// firmware that takes the pins over in software is seen pulse by pulse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "sim/time.h"

namespace sim {

class Board;

// What a chip model implements: the byte-level view of the bus.
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // START or repeated START addressed to this device; true acknowledges.
  virtual bool i2c_start(bool read) = 0;
  // A byte written by the controller; true acknowledges.
  virtual bool i2c_write(uint8_t byte) = 0;
  // A byte the controller reads; `ack` is the controller's acknowledge of it
  // (false for the last byte of a read).
  virtual uint8_t i2c_read(bool ack) = 0;
  virtual void i2c_stop() = 0;
  // Clock stretching per byte (a slow device).
  virtual usec i2c_stretch_us() { return 0; }
};

// Faults injected between the controller and one address.
struct I2cFaults {
  bool absent = false;      // never acknowledges its address
  int nack_first = 0;       // the first n transfers from now on are not acknowledged
  int nack_data_byte = -1;  // the n-th written data byte (from 0) of each transfer is not acknowledged
  usec stretch_us = 0;      // extra clock stretching per byte
};

class I2cBus {
 public:
  // The bus wired to the given pads (the board: I2C0 on GPIO 4 and 5).
  I2cBus(Board& board, unsigned sda_pin, unsigned scl_pin);

  void attach(uint8_t addr, I2cDevice* dev);
  void detach(uint8_t addr);
  I2cDevice* device(uint8_t addr) const;
  I2cFaults& faults(uint8_t addr) { return m_faults[addr]; }
  // A stuck slave: holds SDA low until it has seen `pulses` SCL pulses.
  void stick_sda(int pulses);

  // Controller side. Each step advances the board's time by its bus time,
  // unless bus time is off: a controller outside the board (an emulated
  // chip) whose steps arrive at the time they complete.
  void set_bus_time(bool on) { m_bus_time = on; }
  void set_rate(uint32_t hz) { m_rate = hz; }
  uint32_t rate() const { return m_rate; }
  usec byte_time_us() const;            // 9 bit times
  bool held() const { return m_held; }  // no STOP after the last transfer
  // Whether the controller reaches the lines (both pins in the I2C function).
  bool connected() const;
  bool lines_high() const;
  // START (or repeated START when held) and the address byte; true on ACK.
  bool start(uint8_t addr, bool read);
  bool write(uint8_t byte);
  uint8_t read(bool ack);
  void stop();

  // Line levels: wired AND of the pads' software drive, devices holding SDA,
  // and the pull-ups.
  bool sda() const;
  bool scl() const;
  unsigned sda_pin() const { return m_sda_pin; }
  unsigned scl_pin() const { return m_scl_pin; }

  // Record of line changes while the pins are under software control.
  struct LineEvent {
    usec t;  // time since boot
    bool sda, scl;
  };
  const std::vector<LineEvent>& line_log() const { return m_log; }
  void clear_line_log() { m_log.clear(); }

  // Transactions seen, for tests: address, direction, bytes.
  struct Transfer {
    uint8_t addr;
    bool read;
    bool acked;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Transfer>& transfers() const { return m_transfers; }
  void clear_transfers() { m_transfers.clear(); }

 private:
  void on_pin(unsigned pin, bool level);
  void wait(usec us);
  Board& m_board;
  unsigned m_sda_pin, m_scl_pin;
  uint32_t m_rate = 100000;
  bool m_bus_time = true;
  std::map<uint8_t, I2cDevice*> m_devices;
  std::map<uint8_t, I2cFaults> m_faults;
  I2cDevice* m_active = nullptr;
  uint8_t m_active_addr = 0;
  int m_data_index = 0;
  bool m_held = false;
  int m_hold_left = 0;  // pulses still needed before a stuck device lets go
  bool m_last_scl = true, m_last_sda = true;
  std::vector<LineEvent> m_log;
  std::vector<Transfer> m_transfers;
};

// Watches the transfers that reach the chips of a bus: stands between the
// bus and every chip attached when it is made, until it is destroyed. Told
// of each transfer's start (the chip addressed) and, at its STOP, of the
// bytes a write transfer had acknowledged.
class I2cTap {
 public:
  using Start = std::function<void(uint8_t addr, bool read)>;
  using Write = std::function<void(uint8_t addr, const std::vector<uint8_t>& acked)>;
  I2cTap(I2cBus& bus, Start on_start, Write on_write);
  ~I2cTap();
  I2cTap(const I2cTap&) = delete;
  I2cTap& operator=(const I2cTap&) = delete;

 private:
  struct Proxy;
  I2cBus& m_bus;
  Start m_start;
  Write m_write;
  std::vector<std::unique_ptr<Proxy>> m_proxies;
};

}  // namespace sim
