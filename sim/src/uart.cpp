#include "sim/uart.h"

#include "sim/board.h"

namespace sim {

Uart::Uart(Board& board, unsigned index, unsigned irq, unsigned tx_pin, unsigned rx_pin)
    : m_board(board), m_index(index), m_irq(irq), m_tx_pin(tx_pin), m_rx_pin(rx_pin) {}

void Uart::reset() {
  m_enabled = false;
  m_fifo = false;
  m_rx_irq = false;
  m_rx.clear();
  m_tx.clear();
  m_busy_until = m_board.since_boot();
  update_irq();
}

void Uart::enable(uint32_t baud) {
  m_baud = baud;
  m_enabled = true;
}

void Uart::set_format(unsigned data_bits, unsigned stop_bits, unsigned parity) {
  m_data_bits = data_bits;
  m_stop_bits = stop_bits;
  m_parity = parity;
}

void Uart::set_fifo_enabled(bool on) {
  m_fifo = on;
  while (m_rx.size() > (m_fifo ? kFifoDepth : 1)) m_rx.pop_front();
  update_irq();
}

void Uart::set_irq_enables(bool rx, bool /*tx*/) {
  m_rx_irq = rx;
  update_irq();
}

usec Uart::byte_time_us() const {
  unsigned bits = 1 + m_data_bits + m_stop_bits + (m_parity ? 1 : 0);
  uint32_t baud = m_baud ? m_baud : 115200;
  return (static_cast<usec>(bits) * 1000000 + baud - 1) / baud;
}

bool Uart::pin_connected(unsigned pin) const { return m_board.gpio().function(pin) == PinFunction::Uart; }

uint8_t Uart::getc() {
  if (m_rx.empty()) return 0;
  uint8_t b = m_rx.front();
  m_rx.pop_front();
  update_irq();
  return b;
}

void Uart::receive(uint8_t byte) {
  if (!m_enabled || !pin_connected(m_rx_pin)) return;
  if (m_receiver) {
    m_receiver(byte);
    for (const Sink& s : m_rx_sinks) s(m_board.since_boot(), byte);
    return;
  }
  if (m_rx.size() >= (m_fifo ? kFifoDepth : 1)) {
    ++m_overruns;
    return;
  }
  m_rx.push_back(byte);
  m_last_rx = m_board.now();
  for (const Sink& s : m_rx_sinks) s(m_board.since_boot(), byte);
  // Receive time-out: 32 bit periods without a new byte while data waits.
  usec timeout = (32ull * 1000000 + m_baud - 1) / m_baud;
  m_board.at(m_last_rx + timeout, [this] { update_irq(); });
  update_irq();
}

void Uart::schedule_rx(usec at, const std::vector<uint8_t>& bytes) {
  usec t = at;
  usec step = byte_time_us();
  for (uint8_t b : bytes) {
    t += step;  // a byte is received when its stop bit ends
    m_board.at(m_board.boot_time() + t, [this, b] { receive(b); });
  }
}

void Uart::update_irq() {
  bool level = false;
  if (m_rx_irq && !m_rx.empty()) {
    // The receive interrupt fires at the FIFO's lowest trigger level (1/8,
    // 4 entries) or at once without FIFOs; the receive time-out interrupt
    // fires for anything left below it after 32 idle bit periods.
    size_t trigger = m_fifo ? kFifoDepth / 8 : 1;
    usec timeout = (32ull * 1000000 + m_baud - 1) / m_baud;
    level = m_rx.size() >= trigger || m_board.now() >= m_last_rx + timeout;
  }
  m_board.nvic().set_level(m_irq, level);
}

usec Uart::tx_wait_us() const {
  usec now = m_board.since_boot();
  // Room for one more byte when fewer than depth bytes wait behind the one
  // being shifted out.
  size_t depth = m_fifo ? kFifoDepth : 1;
  if (m_tx.size() <= depth) return 0;
  usec free_at = m_tx[m_tx.size() - 1 - depth].done;
  return free_at > now ? free_at - now : 0;
}

void Uart::putc(uint8_t byte) {
  if (!m_enabled) return;
  usec now = m_board.since_boot();
  usec start = m_busy_until > now ? m_busy_until : now;
  m_busy_until = start + byte_time_us();
  m_tx.push_back({m_busy_until, byte});
}

void Uart::deliver(uint8_t byte) {
  if (!pin_connected(m_tx_pin)) return;
  m_log.push_back(byte);
  usec now = m_board.since_boot();
  for (const auto& s : m_sinks) s(now, byte);
}

void Uart::update_due(usec now_since_boot) {
  while (!m_tx.empty() && m_tx.front().done <= now_since_boot) {
    TxByte b = m_tx.front();
    m_tx.pop_front();
    if (!pin_connected(m_tx_pin)) continue;  // the pad is not the UART's: nothing on the wire
    m_log.push_back(b.byte);
    for (const auto& s : m_sinks) s(b.done, b.byte);
  }
  if (m_rx_irq && !m_rx.empty()) update_irq();
}

}  // namespace sim
