// A chip of one-byte registers behind a register pointer, as the PMU, the
// clock and the motion sensor are: a write transfer's first byte sets the
// pointer and every further byte is written to the pointed register; a
// read transfer reads from the pointer on. After each data byte the pointer
// advances (when the chip says so) and wraps within its mask. A chip gives
// its registers' read and write behaviour and where it keeps the pointer
// (its persistent state, when the chip outlives the board's power-offs).
#pragma once

#include <cstdint>

#include "sim/i2c.h"

namespace sim {

class RegisterDevice : public I2cDevice {
 public:
  explicit RegisterDevice(uint8_t pointer_mask) : m_mask(pointer_mask) {}

  bool i2c_start(bool read) override {
    m_pointer_byte = !read;
    return true;
  }
  bool i2c_write(uint8_t byte) override {
    if (m_pointer_byte) {
      pointer() = byte & m_mask;
      m_pointer_byte = false;
    } else {
      uint8_t reg = pointer();
      write_register(reg, byte);
      advance(reg);
    }
    return true;
  }
  uint8_t i2c_read(bool) override {
    uint8_t reg = pointer();
    uint8_t v = read_register(reg);
    advance(reg);
    return v;
  }
  void i2c_stop() override {}

 protected:
  // A bus read of `reg`, with the chip's read side effects.
  virtual uint8_t read_register(uint8_t reg) = 0;
  // A bus write to `reg`, with the chip's write semantics.
  virtual void write_register(uint8_t reg, uint8_t value) = 0;
  // Where the chip keeps its register pointer.
  virtual uint8_t& pointer() = 0;
  // Whether the pointer moves on after a byte (always, unless the chip
  // makes it depend on a setting).
  virtual bool auto_increment() const { return true; }

 private:
  void advance(uint8_t reg) {
    if (auto_increment()) pointer() = static_cast<uint8_t>((reg + 1) & m_mask);
  }
  uint8_t m_mask;
  bool m_pointer_byte = false;
};

}  // namespace sim
