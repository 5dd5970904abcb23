// The RP2040's 30 user GPIOs: function select, the SIO output latch and
// output enable, pad pulls, external drivers (chip outputs, the scenario's
// inputs), edge-interrupt latches, and listeners for models that watch a line.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class Board;

// Values of the RP2040's function select.
enum class PinFunction : uint8_t {
  Xip = 0,
  Spi = 1,
  Uart = 2,
  I2c = 3,
  Pwm = 4,
  Sio = 5,
  Pio0 = 6,
  Pio1 = 7,
  Null = 0x1f
};

enum class Drive : uint8_t { None, Low, High };

class Gpio {
 public:
  static constexpr unsigned kPins = 30;
  static constexpr unsigned kIrqBank0 = 13;  // IO_IRQ_BANK0
  static constexpr uint32_t kLevelLow = 1, kLevelHigh = 2, kEdgeFall = 4, kEdgeRise = 8;

  explicit Gpio(Board& board);

  // Firmware side (the SDK stand-in).
  void set_function(unsigned pin, PinFunction f);
  PinFunction function(unsigned pin) const { return m_pin[pin].func; }
  void set_output_enable(unsigned pin, bool oe);
  bool output_enable(unsigned pin) const { return m_pin[pin].oe; }
  void set_output(unsigned pin, bool level);
  bool output(unsigned pin) const { return m_pin[pin].out; }
  void set_pulls(unsigned pin, bool up, bool down);
  bool pulled_up(unsigned pin) const { return m_pin[pin].pull_up; }
  bool pulled_down(unsigned pin) const { return m_pin[pin].pull_down; }
  // The pad's input level.
  bool level(unsigned pin) const;
  // True when the firmware drives the pin low in software (SIO, output on, 0).
  bool sio_drives_low(unsigned pin) const;

  // Edge and level interrupt enables and the edge latches (INTR).
  void set_irq_enabled(unsigned pin, uint32_t events, bool on);
  uint32_t irq_enabled(unsigned pin) const { return m_pin[pin].irq_mask; }
  // Events pending for the pin (latched edges, current levels), masked by the enables.
  uint32_t irq_status(unsigned pin) const;
  void acknowledge(unsigned pin, uint32_t events);

  // World side: a chip output or a scenario input driving the pad.
  void drive(unsigned pin, Drive d);
  Drive external(unsigned pin) const { return m_pin[pin].ext; }

  // Something that feeds the pad's level (a peripheral line such as I2C SDA);
  // call reevaluate() when what it returns changes.
  using LevelSource = std::function<bool(unsigned pin, bool* level)>;
  void add_level_source(LevelSource src) { m_sources.push_back(std::move(src)); }

  // Called with (pin, new level) on every change of a pad's level.
  using Listener = std::function<void(unsigned pin, bool level)>;
  void add_listener(Listener l) { m_listeners.push_back(std::move(l)); }

  // Recomputes the level of `pin` (or every pin) and reports an edge.
  void reevaluate(unsigned pin);
  void reevaluate_all();

 private:
  struct Pin {
    PinFunction func = PinFunction::Null;
    bool oe = false, out = false;
    bool pull_up = false, pull_down = true;  // pads reset with the pull-down on
    Drive ext = Drive::None;
    uint32_t irq_mask = 0;
    uint32_t latched = 0;
    bool last = false;
  };
  bool compute(unsigned pin) const;
  void update_irq_line();
  Board& m_board;
  Pin m_pin[kPins];
  std::vector<LevelSource> m_sources;
  std::vector<Listener> m_listeners;
};

}  // namespace sim
