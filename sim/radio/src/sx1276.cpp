#include "sim/sx1276.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim/board.h"

namespace sim {

namespace {
constexpr uint8_t REG_FIFO = 0x00, REG_OP_MODE = 0x01, REG_FIFO_ADDR_PTR = 0x0D, REG_FIFO_TX_BASE = 0x0E,
                  REG_FIFO_RX_BASE = 0x0F, REG_FIFO_RX_CURRENT = 0x10, REG_IRQ_MASK = 0x11, REG_IRQ_FLAGS = 0x12,
                  REG_RX_NB_BYTES = 0x13, REG_MODEM_STAT = 0x18, REG_PKT_SNR = 0x19, REG_PKT_RSSI = 0x1A,
                  REG_RSSI = 0x1B, REG_HOP_CHANNEL = 0x1C, REG_MODEM_CONFIG_1 = 0x1D, REG_MODEM_CONFIG_2 = 0x1E,
                  REG_SYMB_TIMEOUT_LSB = 0x1F, REG_PREAMBLE_MSB = 0x20, REG_PREAMBLE_LSB = 0x21,
                  REG_PAYLOAD_LENGTH = 0x22, REG_FIFO_RX_BYTE_ADDR = 0x25, REG_MODEM_CONFIG_3 = 0x26,
                  REG_RSSI_WIDEBAND = 0x2C, REG_INVERT_IQ = 0x33, REG_INVERT_IQ2 = 0x3B, REG_SYNC_WORD = 0x39,
                  REG_DIO_MAPPING_1 = 0x40, REG_VERSION = 0x42,
                  REG_PA_CONFIG = 0x09, REG_PA_DAC = 0x4D;

constexpr uint8_t IRQ_RX_TIMEOUT = 0x80, IRQ_RX_DONE = 0x40, IRQ_VALID_HEADER = 0x10, IRQ_TX_DONE = 0x08,
                  IRQ_CAD_DONE = 0x04, IRQ_FHSS = 0x02, IRQ_CAD_DETECTED = 0x01;

// RegInvertIQ2 (0x3B) goes with the receive path's polarity: 0x19 with
// RegInvertIQ's receive bit (bit 6) set, 0x1D with it clear (SX1276
// datasheet, LoRa register map, RegInvertIQ2). A receiver whose two registers
// disagree demodulates neither polarity.
constexpr uint8_t kInvertIq2On = 0x19, kInvertIq2Off = 0x1D;

// Preamble symbols the LoRa modem needs to detect a preamble. Its detection
// restarts periodically, so it also locks on a preamble that began before it
// listened while this many up-chirps remain (SX1276 datasheet, LoRa modem:
// Preamble, and Receiver Timeout Operation, where a single receive's time-out
// of RegSymbTimeout symbols is 4 at the least).
constexpr unsigned kPreambleDetectSymbols = 4;

constexpr uint32_t kBandwidthHz[10] = {7800, 10400, 15600, 20800, 31250, 41700, 62500, 125000, 250000, 500000};

struct ResetValue {
  uint8_t addr, value;
};
// Shared registers (both modems).
constexpr ResetValue kCommonReset[] = {
    {0x01, 0x09}, {0x02, 0x1A}, {0x03, 0x0B}, {0x04, 0x00}, {0x05, 0x52}, {0x06, 0x6C}, {0x07, 0x80}, {0x08, 0x00},
    {0x09, 0x4F}, {0x0A, 0x09}, {0x0B, 0x2B}, {0x0C, 0x20}, {0x40, 0x00}, {0x41, 0x00}, {0x42, 0x12}, {0x44, 0x2D},
    {0x4B, 0x09}, {0x4D, 0x84}, {0x61, 0x13}, {0x62, 0x0E}, {0x63, 0x5B}, {0x64, 0xDB}, {0x70, 0xD0}};
// The LoRa page.
constexpr ResetValue kLoraReset[] = {{0x0D, 0x00}, {0x0E, 0x80}, {0x0F, 0x00}, {0x1D, 0x72}, {0x1E, 0x70},
                                     {0x1F, 0x64}, {0x20, 0x00}, {0x21, 0x08}, {0x22, 0x01}, {0x23, 0xFF},
                                     {0x24, 0x00}, {0x26, 0x04}, {0x31, 0xC3}, {0x32, 0x27}, {0x33, 0x27},
                                     {0x37, 0x0A}, {0x39, 0x12}, {0x3B, 0x1D}};

bool lora_read_only(uint8_t a) {
  return a == REG_FIFO_RX_CURRENT || (a >= 0x13 && a <= 0x1C) || a == REG_FIFO_RX_BYTE_ADDR || (a >= 0x28 && a <= 0x2C);
}
}  // namespace

Sx1276::Sx1276(Board& board, Air& air) : Sx1276(board, air, Wiring{}) {}

Sx1276::Sx1276(Board& board, Air& air, Wiring w) : m_board(board), m_air(air), m_w(std::move(w)) {
  chip_reset();
  Gpio& g = m_board.gpio();
  // NRESET has a pull-up inside the chip: released by the board, it reads high.
  g.add_level_source([this](unsigned pin, bool* level) {
    if (pin != m_w.reset || !m_powered) return false;
    const Gpio& gp = m_board.gpio();
    if (gp.function(pin) == PinFunction::Sio && gp.output_enable(pin)) return false;
    *level = true;
    return true;
  });
  g.add_listener([this](unsigned pin, bool level) {
    if (pin != m_w.reset || !m_powered) return;
    if (!level && !m_in_reset) {
      m_in_reset = true;
      chip_reset();
    } else if (level && m_in_reset) {
      m_in_reset = false;
      m_ready_at = m_board.now() + kResetUs;
    }
  });
  m_board.spi(m_w.spi).attach(m_w.cs, this);
  m_air.attach(this);
  m_board.on_signal(m_w.supply, [this](bool on) { power(on); });
  power(m_board.signal(m_w.supply));
}

Sx1276::~Sx1276() { m_air.detach(this); }

void Sx1276::set_absent(bool absent) { m_absent = absent; }

bool Sx1276::answering() const { return m_powered && !m_absent && !m_in_reset && m_board.now() >= m_ready_at; }

// ---- power and reset -------------------------------------------------------------

void Sx1276::power(bool on) {
  if (on == m_powered) return;
  Gpio& g = m_board.gpio();
  if (!on) {
    chip_reset();
    m_powered = false;
    m_in_reset = false;
    g.drive(m_w.dio0, Drive::None);
    g.drive(m_w.dio1, Drive::None);
    g.reevaluate(m_w.reset);
    notify();
    return;
  }
  m_powered = true;
  // The receiver's noise: the same for the same power-up of the world
  // whatever drives the chip and whenever it asks (splitmix64 of the count).
  m_noise = m_board.power_ups() + 0x9E3779B97F4A7C15ull;
  m_noise = (m_noise ^ (m_noise >> 30)) * 0xBF58476D1CE4E5B9ull;
  m_noise = (m_noise ^ (m_noise >> 27)) * 0x94D049BB133111EBull;
  m_noise ^= m_noise >> 31;
  if (m_noise == 0) m_noise = 1;
  chip_reset();
  g.reevaluate(m_w.reset);
  m_in_reset = !g.level(m_w.reset);
  m_ready_at = m_board.now() + kPowerOnUs;
  update_dio();
  notify();
}

void Sx1276::cancel_events() {
  if (m_tx_event) m_board.cancel(m_tx_event);
  if (m_timeout_event) m_board.cancel(m_timeout_event);
  m_tx_event = m_timeout_event = 0;
}

void Sx1276::chip_reset() {
  cancel_events();
  if (m_tx_frame) m_air.cut(m_tx_frame);
  m_tx_frame = 0;
  m_locked = 0;
  std::memset(m_common, 0, sizeof m_common);
  std::memset(m_lora, 0, sizeof m_lora);
  std::memset(m_fsk, 0, sizeof m_fsk);
  std::memset(m_fifo, 0, sizeof m_fifo);
  for (const ResetValue& r : kCommonReset) m_common[r.addr] = r.value;
  for (const ResetValue& r : kLoraReset) m_lora[r.addr] = r.value;
  m_pos = 0;
  update_dio();
  notify();
}

// ---- SPI -------------------------------------------------------------------------

void Sx1276::spi_select(bool selected) {
  m_selected = selected;
  m_pos = 0;
}

uint8_t Sx1276::spi_transfer(uint8_t mosi) {
  if (!m_selected || !answering()) return 0x00;
  if (m_pos++ == 0) {
    m_addr = mosi & 0x7F;
    m_write = (mosi & 0x80) != 0;
    return 0x00;
  }
  uint8_t out = 0x00;
  if (m_write)
    write(m_addr, mosi);
  else
    out = read(m_addr);
  // Bursts move on to the next register; at the FIFO, to the next FIFO byte.
  if (m_addr != REG_FIFO) m_addr = (m_addr + 1) & 0x7F;
  return out;
}

uint8_t Sx1276::reg(uint8_t addr) const {
  addr &= 0x7F;
  if (shared(addr)) return m_common[addr];
  return lora() ? m_lora[addr] : m_fsk[addr];
}

uint8_t Sx1276::read(uint8_t addr) {
  if (addr == REG_FIFO) {
    if (!lora()) return m_fsk[0];
    if (mode() == Sleep) return 0x00;  // the FIFO is not reachable in sleep
    return m_fifo[m_lora[REG_FIFO_ADDR_PTR]++];
  }
  if (lora() && addr == REG_MODEM_STAT) return m_locked ? 0x0B : 0x10;
  if (lora() && addr == REG_RSSI_WIDEBAND) {
    // Measured while receiving; its least significant bit is noise.
    if (mode() != RxContinuous && mode() != RxSingle) return 0x00;
    m_noise ^= m_noise << 13;
    m_noise ^= m_noise >> 7;
    m_noise ^= m_noise << 17;
    return static_cast<uint8_t>(0x20 | (m_noise >> 40 & 0x01));
  }
  if (lora() && addr == REG_RSSI) {
    // Noise floor of the channel, or the frame being received.
    double rssi = -120.0;
    for (const AirFrame* f : m_air.on_air())
      if (f->id == m_locked) rssi = f->rssi_dbm;
    int v = static_cast<int>(std::lround(rssi - (freq_hz() < 525000000u ? -164 : -157)));
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
  }
  return reg(addr);
}

void Sx1276::write(uint8_t addr, uint8_t v) {
  if (addr == REG_OP_MODE) return write_op_mode(v);
  if (addr == REG_VERSION) return;
  if (addr == REG_FIFO) {
    if (!lora())
      m_fsk[0] = v;
    else if (mode() != Sleep)
      m_fifo[m_lora[REG_FIFO_ADDR_PTR]++] = v;
    return;
  }
  if (shared(addr)) {
    m_common[addr] = v;
    if (addr == REG_DIO_MAPPING_1 || addr == 0x41) update_dio();
    return;
  }
  if (!lora()) {
    m_fsk[addr] = v;
    return;
  }
  if (lora_read_only(addr)) return;
  if (addr == REG_IRQ_FLAGS) {
    m_lora[REG_IRQ_FLAGS] &= static_cast<uint8_t>(~v);  // a 1 clears the flag
    update_dio();
    return;
  }
  m_lora[addr] = v;
}

// ---- modes -----------------------------------------------------------------------

void Sx1276::write_op_mode(uint8_t v) {
  uint8_t old = m_common[REG_OP_MODE];
  Mode old_mode = static_cast<Mode>(old & 0x07);
  // LongRangeMode can only change in sleep.
  uint8_t long_range = old_mode == Sleep ? (v & 0x80) : (old & 0x80);
  m_common[REG_OP_MODE] = static_cast<uint8_t>(long_range | (v & 0x48) | (v & 0x07));
  bool modem_changed = (old & 0x80) != long_range;
  Mode m = static_cast<Mode>(v & 0x07);
  if (m == old_mode && !modem_changed) return;
  leave_mode(old_mode);
  enter_mode(m);
  update_dio();
  notify();
}

void Sx1276::leave_mode(Mode old_mode) {
  if (old_mode == Tx && m_tx_frame) {
    if (m_tx_event) m_board.cancel(m_tx_event);
    m_tx_event = 0;
    uint64_t id = m_tx_frame;
    m_tx_frame = 0;
    m_air.cut(id);
  }
  if (old_mode == RxSingle || old_mode == RxContinuous) {
    if (m_timeout_event) m_board.cancel(m_timeout_event);
    m_timeout_event = 0;
    m_locked = 0;
  }
}

void Sx1276::enter_mode(Mode m) {
  if (!lora()) return;
  switch (m) {
    case Sleep:
      std::memset(m_fifo, 0, sizeof m_fifo);
      break;
    case Tx:
      start_tx();
      break;
    case RxContinuous:
    case RxSingle: {
      m_listen_from = m_board.now();
      m_rx_write = m_lora[REG_FIFO_RX_BASE];
      m_locked = 0;
      lock_on_air();
      if (m != RxSingle || m_locked) break;
      unsigned symbols = ((m_lora[REG_MODEM_CONFIG_2] & 0x03u) << 8) | m_lora[REG_SYMB_TIMEOUT_LSB];
      uint32_t bw = bw_hz();
      if (!bw) break;
      // Listens for `symbols` symbol times for a preamble.
      usec window = ((static_cast<usec>(symbols) * 1000000ull << sf()) + bw - 1) / bw;
      m_listen_until = m_board.now() + window;
      m_timeout_event = m_board.at(m_listen_until, [this] {
        m_timeout_event = 0;
        if (m_locked || mode() != RxSingle) return;
        m_common[REG_OP_MODE] = static_cast<uint8_t>((m_common[REG_OP_MODE] & ~0x07) | Standby);
        raise(IRQ_RX_TIMEOUT);
        notify();
      });
      break;
    }
    default:
      break;  // standby, frequency synthesis; CAD is not modelled
  }
}

uint32_t Sx1276::freq_hz() const {
  uint32_t frf =
      (static_cast<uint32_t>(m_common[0x06]) << 16) | (static_cast<uint32_t>(m_common[0x07]) << 8) | m_common[0x08];
  return static_cast<uint32_t>(std::llround(frf * 32e6 / 524288.0));
}

uint32_t Sx1276::bw_hz() const {
  unsigned code = m_lora[REG_MODEM_CONFIG_1] >> 4;
  return code < 10 ? kBandwidthHz[code] : 0;
}

int Sx1276::power_dbm() const {
  uint8_t pa = m_common[REG_PA_CONFIG];
  int op = pa & 0x0F;
  if (pa & 0x80) return (m_common[REG_PA_DAC] & 0x07) == 0x07 ? 5 + op : 2 + op;  // PA_BOOST
  double pmax = 10.8 + 0.6 * ((pa >> 4) & 0x07);                                  // RFO
  return static_cast<int>(std::lround(pmax - (15 - op)));
}

AirRxSettings Sx1276::rx_settings() const {
  AirRxSettings rx;
  rx.freq_hz = freq_hz();
  rx.sf = sf();
  rx.bw_hz = bw_hz();
  rx.cr = static_cast<uint8_t>(((m_lora[REG_MODEM_CONFIG_1] >> 1) & 0x07) + 4);
  rx.iq_inverted = (m_lora[REG_INVERT_IQ] & 0x40) != 0;
  rx.sync_word = m_lora[REG_SYNC_WORD];
  rx.implicit_header = (m_lora[REG_MODEM_CONFIG_1] & 0x01) != 0;
  rx.ldro = (m_lora[REG_MODEM_CONFIG_3] & 0x08) != 0;
  return rx;
}

void Sx1276::start_tx() {
  AirFrame f;
  f.t_us = m_board.now();
  f.freq_hz = freq_hz();
  f.sf = sf();
  f.bw_hz = bw_hz();
  f.cr = static_cast<uint8_t>(((m_lora[REG_MODEM_CONFIG_1] >> 1) & 0x07) + 4);
  f.iq_inverted = (m_lora[REG_INVERT_IQ] & 0x01) == 0;  // TX path inverted with bit 0 clear
  f.sync_word = m_lora[REG_SYNC_WORD];
  f.crc = (m_lora[REG_MODEM_CONFIG_2] & 0x04) != 0;
  f.implicit_header = (m_lora[REG_MODEM_CONFIG_1] & 0x01) != 0;
  f.ldro = (m_lora[REG_MODEM_CONFIG_3] & 0x08) != 0;
  f.preamble = static_cast<uint16_t>((m_lora[REG_PREAMBLE_MSB] << 8) | m_lora[REG_PREAMBLE_LSB]);
  f.power_dbm = power_dbm();
  f.dir = AirDir::Up;
  f.rssi_dbm = f.power_dbm - m_air.path_loss_db();
  f.snr_db = m_air.path_snr_db();
  f.sender = this;
  if (f.sf < 6 || f.sf > 12 || f.bw_hz == 0 || f.cr < 5 || f.cr > 8) return;  // reserved settings: nothing goes out
  uint8_t len = m_lora[REG_PAYLOAD_LENGTH];
  uint8_t addr = m_lora[REG_FIFO_TX_BASE];
  for (unsigned i = 0; i < len; ++i) f.phy.push_back(m_fifo[static_cast<uint8_t>(addr + i)]);
  f.airtime_us = lora_airtime_us(f.sf, f.bw_hz, f.cr, f.preamble, len, f.crc, f.implicit_header, f.ldro);
  usec end = f.t_us + f.airtime_us;
  m_tx_frame = m_air.transmit(f);
  m_tx_event = m_board.at(end, [this] {
    m_tx_event = 0;
    m_tx_frame = 0;
    m_common[REG_OP_MODE] = static_cast<uint8_t>((m_common[REG_OP_MODE] & ~0x07) | Standby);
    raise(IRQ_TX_DONE);
    notify();
  });
}

// ---- interrupts ------------------------------------------------------------------

void Sx1276::raise(uint8_t flags) {
  flags &= static_cast<uint8_t>(~m_lora[REG_IRQ_MASK]);
  m_lora[REG_IRQ_FLAGS] |= flags;
  update_dio();
}

void Sx1276::update_dio() {
  Gpio& g = m_board.gpio();
  if (!m_powered) return;
  bool d0 = false, d1 = false;
  if (lora()) {
    uint8_t irq = m_lora[REG_IRQ_FLAGS];
    uint8_t map = m_common[REG_DIO_MAPPING_1];
    static constexpr uint8_t kDio0[4] = {IRQ_RX_DONE, IRQ_TX_DONE, IRQ_CAD_DONE, 0};
    static constexpr uint8_t kDio1[4] = {IRQ_RX_TIMEOUT, IRQ_FHSS, IRQ_CAD_DETECTED, 0};
    d0 = (irq & kDio0[(map >> 6) & 3]) != 0;
    d1 = (irq & kDio1[(map >> 4) & 3]) != 0;
  }
  g.drive(m_w.dio0, d0 ? Drive::High : Drive::Low);
  g.drive(m_w.dio1, d1 ? Drive::High : Drive::Low);
}

// ---- the air ---------------------------------------------------------------------

bool Sx1276::iq_settings_agree() const {
  bool inverted = (m_lora[REG_INVERT_IQ] & 0x40) != 0;
  return m_lora[REG_INVERT_IQ2] == (inverted ? kInvertIq2On : kInvertIq2Off);
}

void Sx1276::lock_on_air() {
  for (const AirFrame* f : m_air.on_air()) {
    if (f->sender == this || !iq_settings_agree() || !air_hears(rx_settings(), *f)) continue;
    // Up-chirps of the preamble still to come.
    double left = static_cast<double>(f->t_us) + f->preamble * lora_symbol_us(f->sf, f->bw_hz) -
                  static_cast<double>(m_board.now());
    if (left < kPreambleDetectSymbols * lora_symbol_us(f->sf, f->bw_hz)) continue;
    m_locked = f->id;
    return;
  }
}

void Sx1276::on_frame_start(const AirFrame& f) {
  if (f.sender == this || !m_powered || m_in_reset || !lora() || m_locked) return;
  Mode m = mode();
  if (m != RxContinuous && m != RxSingle) return;
  // A single receive detects preambles that begin before its time-out.
  if (m == RxSingle && m_board.now() >= m_listen_until) return;
  if (!iq_settings_agree() || !air_hears(rx_settings(), f)) return;
  m_locked = f.id;
  if (m_timeout_event) m_board.cancel(m_timeout_event);
  m_timeout_event = 0;
}

bool Sx1276::on_frame_end(const AirFrame& f) {
  if (f.sender == this || f.id != m_locked || !m_locked) return false;
  m_locked = 0;
  Mode m = mode();
  if (m != RxContinuous && m != RxSingle) return false;
  if (f.truncated) {
    // The signal went away: back to listening for what is left of the window.
    if (m == RxSingle) {
      auto timeout = [this] {
        m_timeout_event = 0;
        if (m_locked || mode() != RxSingle) return;
        m_common[REG_OP_MODE] = static_cast<uint8_t>((m_common[REG_OP_MODE] & ~0x07) | Standby);
        raise(IRQ_RX_TIMEOUT);
        notify();
      };
      if (m_board.now() >= m_listen_until)
        timeout();
      else
        m_timeout_event = m_board.at(m_listen_until, timeout);
    }
    return false;
  }
  bool implicit = (m_lora[REG_MODEM_CONFIG_1] & 0x01) != 0;
  size_t len = implicit ? m_lora[REG_PAYLOAD_LENGTH] : std::min<size_t>(f.phy.size(), 255);
  uint8_t start = m_rx_write;
  for (size_t i = 0; i < len; ++i) m_fifo[static_cast<uint8_t>(start + i)] = i < f.phy.size() ? f.phy[i] : 0x00;
  m_rx_write = static_cast<uint8_t>(start + len);
  m_lora[REG_FIFO_RX_CURRENT] = start;
  m_lora[REG_RX_NB_BYTES] = static_cast<uint8_t>(len);
  m_lora[REG_FIFO_RX_BYTE_ADDR] = m_rx_write;
  int snr4 = static_cast<int>(std::lround(f.snr_db * 4));
  m_lora[REG_PKT_SNR] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(snr4, -128, 127)));
  // Packet strength = offset + PktRssiValue (+ SNR when negative).
  int offset = freq_hz() < 525000000u ? -164 : -157;
  double snr = std::clamp(snr4, -128, 127) / 4.0;
  int raw = static_cast<int>(std::lround(f.rssi_dbm - offset - (snr < 0 ? snr : 0)));
  m_lora[REG_PKT_RSSI] = static_cast<uint8_t>(std::clamp(raw, 0, 255));
  m_lora[REG_HOP_CHANNEL] = static_cast<uint8_t>((m_lora[REG_HOP_CHANNEL] & ~0x40) | (f.crc ? 0x40 : 0));
  // Header and packet counters (RegRxHeaderCnt, RegRxPacketCnt).
  uint16_t headers = static_cast<uint16_t>(((m_lora[0x14] << 8) | m_lora[0x15]) + 1);
  uint16_t packets = static_cast<uint16_t>(((m_lora[0x16] << 8) | m_lora[0x17]) + 1);
  m_lora[0x14] = static_cast<uint8_t>(headers >> 8), m_lora[0x15] = static_cast<uint8_t>(headers);
  m_lora[0x16] = static_cast<uint8_t>(packets >> 8), m_lora[0x17] = static_cast<uint8_t>(packets);
  if (m == RxSingle) m_common[REG_OP_MODE] = static_cast<uint8_t>((m_common[REG_OP_MODE] & ~0x07) | Standby);
  raise(IRQ_VALID_HEADER | IRQ_RX_DONE);
  if (m == RxSingle) notify();
  return true;
}

}  // namespace sim
