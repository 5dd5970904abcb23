// The waits that this firmware's steps prescribe in one power-up, as the
// models see the steps happen (its transfers on the I2C bus, its radio, the
// supply it switches, the bytes on its service console, its inputs): with
// the radio's time (sim::energy::Report::radio_us) they make the awake
// time's floor. The firmware's console text is not read.
//
//   radio supply switched on         500 ms
//   AHT10 soft reset                 490 ms (reset, status request, one poll),
//                                    1 s more before each retry
//   AHT10 initialisation             380 ms with 0xBE, 10 ms with 0xE1
//   AHT10 measurement                80 ms
//   INA3221 configuration            5 ms
//   EEPROM page write                5 ms
//   PMU off request, first           100 ms before it and the PMU's 2 ms
//   PMU off request the board        2 s each
//     outlived by 2 s
//   join request whose windows       60 s (the activation's retry)
//     brought the node no downlink
//   configuration input high as the  30 s (the loop's idle time-out), then
//     wake's countdown is started      250 ms per command frame received
//   service reply frame sent         600 ms (the pauses around it)
//   presence input high when the     1 s per step until it falls
//     report's radio work is over
//   a watchdog reboot                the quiet time before it, in whole
//                                    minutes (the fallback wait)
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/board.h"

namespace sim {
class Air;
class Eeprom24xx256;
class I2cTap;
class Sx1276;
}  // namespace sim

namespace world {

class FirmwareWaits {
 public:
  FirmwareWaits(sim::Board& board, sim::Eeprom24xx256& eeprom, sim::Air& air, sim::Sx1276& radio);
  ~FirmwareWaits();
  FirmwareWaits(const FirmwareWaits&) = delete;
  FirmwareWaits& operator=(const FirmwareWaits&) = delete;

  // The waits of the power-up so far (from power-on to now), for a power-up
  // that ends as `how`.
  sim::usec total(sim::PowerEnd how) const;

 private:
  void start();
  void on_write(uint8_t addr, const std::vector<uint8_t>& bytes);
  void on_tx(uint8_t byte);
  void on_rx(uint8_t byte);

  sim::Board& m_board;
  sim::Eeprom24xx256& m_eeprom;
  sim::Air& m_air;
  sim::Sx1276& m_radio;
  std::unique_ptr<sim::I2cTap> m_tap;
  size_t m_radio_observer = 0;

  // This power-up.
  sim::usec m_on = 0;
  size_t m_first_frame = 0;
  sim::usec m_fixed = 0;  // the waits known as their step happens
  unsigned m_aht_resets = 0;
  bool m_off_seen = false;
  std::vector<sim::usec> m_off_requests;  // PMU off requests
  std::vector<sim::usec> m_irq_clears;    // PMU interrupt flags cleared
  std::vector<sim::usec> m_radio_changes;
  struct Edge {
    sim::usec t;
    bool high;
  };
  std::vector<Edge> m_presence;  // the presence input's changes; its level at power-on first
  bool m_countdown_started = false;
  bool m_config_mode = false;
  unsigned m_commands = 0;
  unsigned m_rx_frame = 0;  // bytes of a command frame received so far
  bool m_rx_after_aa = false;
  bool m_tx_after_aa = false;
  sim::usec m_last_activity = 0;  // the last transfer or console byte
};

}  // namespace world
