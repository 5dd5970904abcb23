// A PL011-style UART: FIFOs of 32 entries (1 with the FIFOs off), receive and
// receive-time-out interrupts, transmission at the line rate. Transmitted
// bytes go to sinks as they finish leaving the wire; received bytes come from
// a timed script or a live source.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/time.h"

namespace sim {

class Board;

class Uart {
 public:
  static constexpr size_t kFifoDepth = 32;

  Uart(Board& board, unsigned index, unsigned irq, unsigned tx_pin, unsigned rx_pin);

  // Firmware side.
  void reset();  // block reset: disabled, FIFOs emptied, interrupts off
  void enable(uint32_t baud);
  bool enabled() const { return m_enabled; }
  uint32_t baud() const { return m_baud; }
  void set_format(unsigned data_bits, unsigned stop_bits, unsigned parity);
  void set_fifo_enabled(bool on);
  bool fifo_enabled() const { return m_fifo; }
  void set_flow_control(bool cts, bool rts) { m_cts = cts, m_rts = rts; }
  void set_irq_enables(bool rx, bool tx);
  bool rx_irq_enabled() const { return m_rx_irq; }
  bool readable() const { return !m_rx.empty(); }
  uint8_t getc();  // the oldest received byte; 0 when empty
  // Time until the transmit FIFO has room for one more byte (0: room now).
  usec tx_wait_us() const;
  void putc(uint8_t byte);  // caller has waited for room
  usec tx_idle_at() const { return m_busy_until; }  // time since boot the line goes idle
  // Time since boot the oldest byte on the line finishes; false when none is.
  bool next_tx_done(usec* t_since_boot) const {
    if (m_tx.empty()) return false;
    *t_since_boot = m_tx.front().done;
    return true;
  }
  usec byte_time_us() const;

  // World side.
  using Sink = std::function<void(usec t_since_boot, uint8_t byte)>;
  void add_sink(Sink s) { m_sinks.push_back(std::move(s)); }
  // Bytes the UART took off its RX line (into its FIFO), as they come.
  void add_rx_sink(Sink s) { m_rx_sinks.push_back(std::move(s)); }
  // Bytes arriving on RX, the first starting at `at` (time since boot), one
  // after another at the line rate.
  void schedule_rx(usec at, const std::vector<uint8_t>& bytes);
  // A byte arriving now.
  void receive(uint8_t byte);
  // For a UART outside the board (an emulated chip's): bytes arriving on RX
  // go to `fn` instead of the FIFO (none: back to the FIFO), and deliver()
  // hands a byte that finished leaving its TX line now to the log and the
  // sinks.
  void set_receiver(std::function<void(uint8_t)> fn) { m_receiver = std::move(fn); }
  void deliver(uint8_t byte);
  uint64_t rx_overruns() const { return m_overruns; }
  // Everything transmitted since power-on, for tests.
  const std::vector<uint8_t>& transmitted() const { return m_log; }

  // Hands finished bytes to the sinks and updates the interrupt line; the
  // board calls this as time passes (between every two steps of the
  // firmware: an idle UART costs one test).
  void update(usec now_since_boot) {
    if ((!m_tx.empty() && m_tx.front().done <= now_since_boot) || (m_rx_irq && !m_rx.empty()))
      update_due(now_since_boot);
  }

 private:
  bool pin_connected(unsigned pin) const;
  void update_irq();
  void update_due(usec now_since_boot);
  Board& m_board;
  unsigned m_index, m_irq, m_tx_pin, m_rx_pin;
  bool m_enabled = false, m_fifo = false, m_rx_irq = false, m_cts = false, m_rts = false;
  uint32_t m_baud = 115200;
  unsigned m_data_bits = 8, m_stop_bits = 1, m_parity = 0;
  std::deque<uint8_t> m_rx;
  usec m_last_rx = 0;
  uint64_t m_overruns = 0;
  struct TxByte {
    usec done;
    uint8_t byte;
  };
  std::deque<TxByte> m_tx;  // bytes not yet finished on the line
  usec m_busy_until = 0;
  std::vector<Sink> m_sinks, m_rx_sinks;
  std::function<void(uint8_t)> m_receiver;
  std::vector<uint8_t> m_log;
};

}  // namespace sim
