// Semtech SX1276 transceiver on the board's SPI bus: the LoRa registers the
// driver uses with their reset values, the modes (sleep, standby, transmit,
// continuous and single receive), the 256-byte FIFO and its pointers, the
// interrupt flags and their mapping onto DIO0 and DIO1. Transmissions go on
// the air; receptions come from it. Unpowered, held in reset or still
// starting, the chip does not answer: reads give 0x00, writes are lost.
// FSK mode is not modelled: its registers hold what is written, nothing is
// sent or received in it; nor is CAD. A transmission starts with the
// RegOpMode write (no ramp-up) and lasts the frame's time on air. A receiver
// takes a frame when RegInvertIQ and RegInvertIQ2 agree on its polarity and
// it detects the preamble: one that began while it listened, or one it joins
// with at least 4 up-chirps still to come. A model
// lives as long as its board, which keeps pointers to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/air.h"
#include "sim/spi.h"
#include "sim/time.h"
#include "sim/wiring.h"

namespace sim {

class Board;

class Sx1276 : public SpiDevice, public AirStation {
 public:
  struct Wiring {
    unsigned spi = 0;
    unsigned cs = wiring::kRadioCs, reset = wiring::kRadioReset, dio0 = wiring::kRadioDio0, dio1 = wiring::kRadioDio1;
    std::string supply = wiring::kRadioSupply;  // board signal of the chip's supply
  };
  // LoRa modes of RegOpMode.
  enum Mode : uint8_t { Sleep = 0, Standby = 1, FsTx = 2, Tx = 3, FsRx = 4, RxContinuous = 5, RxSingle = 6, Cad = 7 };

  static constexpr usec kPowerOnUs = 10 * kMs;  // from supply on to the first access
  static constexpr usec kResetUs = 5 * kMs;     // from reset released to the first access

  // On the board's wiring (sim/wiring.h).
  Sx1276(Board& board, Air& air);
  Sx1276(Board& board, Air& air, Wiring w);
  ~Sx1276() override;

  // The chip is missing from the board (a fault): it never answers.
  void set_absent(bool absent);

  // Inspection.
  bool powered() const { return m_powered; }
  bool answering() const;
  bool lora() const { return (m_common[0x01] & 0x80) != 0; }
  Mode mode() const { return static_cast<Mode>(m_common[0x01] & 0x07); }
  uint8_t reg(uint8_t addr) const;
  const uint8_t* fifo() const { return m_fifo; }
  // Output power programmed in RegPaConfig (dBm) and whether it goes out on
  // PA_BOOST (else RFO).
  int tx_power_dbm() const { return power_dbm(); }
  bool pa_boost() const { return (m_common[0x09] & 0x80) != 0; }
  // The carrier frequency programmed in RegFrf (Hz).
  uint32_t frequency_hz() const { return freq_hz(); }
  // Called after every change of supply, reset or mode, whatever caused it
  // (a meter following the chip's supply current). The number returned
  // takes the observer off again.
  size_t add_state_observer(std::function<void()> fn) {
    m_state_fns.push_back(std::move(fn));
    return m_state_fns.size() - 1;
  }
  void remove_state_observer(size_t n) { m_state_fns.at(n) = nullptr; }

  // SpiDevice
  void spi_select(bool selected) override;
  uint8_t spi_transfer(uint8_t mosi) override;
  // AirStation
  void on_frame_start(const AirFrame& f) override;
  bool on_frame_end(const AirFrame& f) override;

 private:
  // RegInvertIQ and RegInvertIQ2 set for the same receive polarity.
  bool iq_settings_agree() const;
  // Entering receive: locks on a frame on the air whose preamble has enough
  // symbols left to be detected.
  void lock_on_air();
  bool shared(uint8_t addr) const { return addr <= 0x0C || addr >= 0x40; }
  uint8_t read(uint8_t addr);
  void write(uint8_t addr, uint8_t v);
  void write_op_mode(uint8_t v);
  void enter_mode(Mode m);
  void leave_mode(Mode old_mode);
  void start_tx();
  void raise(uint8_t flags);
  void update_dio();
  void power(bool on);
  void chip_reset();
  void cancel_events();
  void notify() {
    for (const auto& fn : m_state_fns)
      if (fn) fn();
  }
  AirRxSettings rx_settings() const;
  uint32_t freq_hz() const;
  uint8_t sf() const { return m_lora[0x1E] >> 4; }
  uint32_t bw_hz() const;
  int power_dbm() const;

  Board& m_board;
  Air& m_air;
  Wiring m_w;
  bool m_powered = false, m_absent = false, m_in_reset = false;
  usec m_ready_at = 0;  // world time
  // Registers: the shared ones (0x01-0x0C, 0x40-0x7F) and the LoRa and FSK pages.
  uint8_t m_common[0x80] = {};
  uint8_t m_lora[0x80] = {};
  uint8_t m_fsk[0x80] = {};
  uint8_t m_fifo[256] = {};
  // SPI transaction.
  bool m_selected = false;
  int m_pos = 0;
  uint8_t m_addr = 0;
  bool m_write = false;
  // Radio activity.
  uint64_t m_tx_frame = 0;
  EventQueue::Id m_tx_event = 0, m_timeout_event = 0;
  usec m_listen_from = 0, m_listen_until = 0;  // world time; single receive only has an end
  uint64_t m_locked = 0;                       // frame being received
  uint8_t m_rx_write = 0;                      // FIFO address of the next packet received
  uint64_t m_noise = 0;                        // the wideband RSSI's noise, this power of the chip
  std::vector<std::function<void()>> m_state_fns;
};

}  // namespace sim
