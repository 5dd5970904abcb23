#include "sim/energy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "sim/board.h"
#include "sim/chips/chips.h"
#include "sim/eeprom.h"
#include "sim/sx1276.h"
#include "sim/wiring.h"

namespace sim::energy {

namespace {

// The parts' supply currents. Typical values where the datasheet gives one,
// else its maximum (marked "max").
constexpr Figure kFigures[] = {
    {Fig::Rp2040Run, "RP2040 running at 125 MHz", 28.4,
     "RP2040 Datasheet (Raspberry Pi), 5.4 Power Consumption, Table 637: typical average DVDD 10.9 mA, 'Popcorn' "
     "(VGA, I2S audio, SD card) at clk_sys 48 MHz, typical part, room temperature, DVDD 1.1 V; scaled to 125 MHz by "
     "the clock"},
    {Fig::Rp2040Wait, "RP2040 in WFE at 125 MHz (the SDK's sleeps)", 23.4,
     "RP2040 Datasheet (Raspberry Pi), 5.4 Power Consumption, Table 637: typical average DVDD 9.0 mA, BOOTSEL "
     "mode without USB activity (cores waiting for interrupts, USB on) at clk_sys 48 MHz, typical part, room "
     "temperature, DVDD 1.1 V; scaled to 125 MHz by the clock"},
    {Fig::FlashRead, "W25Q16JV QSPI flash reading (Fast Read Quad I/O, continuous read)", 4.0,
     "W25Q16BV/W25Q16JV datasheets (Winbond), 1 General Description: 'current consumption as low as 4 mA "
     "active' (W25Q16BV; the W25Q16JV's gives only its power-down figure); not at the SSI's 31.25 MHz"},
    {Fig::FlashStandby, "W25Q16JV QSPI flash deselected (/CS high)", 0.001,
     "W25Q16JV datasheet (Winbond), 1 General Descriptions: 'as low as 1 uA for power-down'; no standby figure "
     "available, power-down's taken (below the standby current)"},
    {Fig::Sx1276Sleep, "SX1276 sleep", 0.0002, "SX1276/77/78/79 datasheet (Semtech), Table 6 Power Consumption: IDDSL"},
    {Fig::Sx1276Standby, "SX1276 standby (crystal on)", 1.6,
     "SX1276/77/78/79 datasheet (Semtech), Table 6 Power Consumption: IDDST"},
    {Fig::Sx1276Synth, "SX1276 synthesizer (FSTX/FSRX)", 5.8,
     "SX1276/77/78/79 datasheet (Semtech), Table 6 Power Consumption: IDDFS"},
    {Fig::Sx1276RxHf, "SX1276 receive, band 1 (862-1020 MHz, LnaBoost off)", 10.8,
     "SX1276/77/78/79 datasheet (Semtech), Table 6 Power Consumption: IDDR, LnaBoost off, band 1"},
    {Fig::Sx1276RxLf, "SX1276 receive, bands 2 and 3 (137-525 MHz, LnaBoost off)", 9.9,
     "SX1276/77/78/79 datasheet (Semtech), page 1 (key product features): 'Low RX current of 9.9 mA', the "
     "datasheet's lowest receive figure, below band 1's: taken as the low-frequency port's (bands 2 and 3) at "
     "125 kHz"},
    {Fig::Sx1276TxRfo7, "SX1276 transmit +7 dBm on RFO_HF", 20.0,
     "SX1276/77/78/79 datasheet (Semtech), Table 6 Power Consumption: IDDT, RFOP = +7 dBm on RFO_HF"},
    {Fig::Sx1276TxRfo13, "SX1276 transmit +13 dBm on RFO_HF", 29.0,
     "SX1276/77/78/79 datasheet (Semtech), Table 6 Power Consumption: IDDT, RFOP = +13 dBm on RFO_HF"},
    {Fig::Sx1276TxBoost17, "SX1276 transmit +17 dBm on PA_BOOST", 87.0,
     "SX1276/77/78/79 datasheet (Semtech), Table 6 Power Consumption: IDDT, RFOP = +17 dBm on PA_BOOST"},
    {Fig::Sx1276TxBoost20, "SX1276 transmit +20 dBm on PA_BOOST", 120.0,
     "SX1276/77/78/79 datasheet (Semtech), Table 6 Power Consumption: IDDT, RFOP = +20 dBm on PA_BOOST"},
    {Fig::Aht10Sleep, "AHT10 sleep", 0.00025,
     "AHT10 datasheet (ASAIR), Electrical characteristics: supply current, sleep"},
    {Fig::Aht10Measure, "AHT10 measuring", 0.023,
     "AHT10 datasheet (ASAIR), Electrical characteristics: supply current, measuring"},
    {Fig::Ina3221Active, "INA3221 converting", 0.35,
     "INA3221 datasheet (TI SBOS576), Electrical Characteristics: IQ quiescent current"},
    {Fig::Ina3221PowerDown, "INA3221 power-down", 0.0005,
     "INA3221 datasheet (TI SBOS576), Electrical Characteristics: IQ quiescent current, power-down mode"},
    {Fig::EepromStandby, "24LC256 standby", 0.001,
     "24AA256/24LC256/24FC256 datasheet (Microchip DS21203), DC Characteristics: ICCS standby current (max)"},
    {Fig::EepromWrite, "24LC256 write cycle", 3.0,
     "24AA256/24LC256/24FC256 datasheet (Microchip DS21203), DC Characteristics: ICC write (max)"},
    {Fig::Axp2101On, "AXP2101 on (DC-DC and LDOs enabled, no load)", 0.06,
     "AXP2101 datasheet (X-Powers), Electrical Characteristics: quiescent current, DCDC1 on"},
    {Fig::Axp2101Off, "AXP2101 off (battery only)", 0.01,
     "AXP2101 datasheet (X-Powers), Electrical Characteristics: shutdown current"},
    {Fig::Pcf8563, "PCF8563 counting, interface idle", 0.00025,
     "PCF8563 data sheet (NXP), Static characteristics: IDD, fSCL = 0 Hz, CLKOUT disabled, VDD = 3.0 V"},
    {Fig::Lsm6dsoUlp, "LSM6DSO accelerometer ultra-low-power, gyroscope off", 0.0044,
     "LSM6DSO datasheet (ST DS12140), Electrical characteristics: accelerometer current in ultra-low-power mode"},
};
static_assert(std::size(kFigures) == static_cast<size_t>(Fig::kCount));

constexpr bool table_in_order() {
  for (size_t i = 0; i < std::size(kFigures); ++i)
    if (static_cast<size_t>(kFigures[i].id) != i) return false;
  return true;
}
static_assert(table_in_order(), "kFigures is indexed by Fig");

constexpr uint8_t kAht10 = wiring::kClimateAddress, kIna3221 = wiring::kPowerMonitorAddress;

double lerp_db(int dbm, int d0, double i0, int d1, double i1) {
  return i0 + (i1 - i0) * (dbm - d0) / static_cast<double>(d1 - d0);
}

}  // namespace

std::span<const Figure> figures() { return kFigures; }
double mA(Fig f) { return kFigures[static_cast<size_t>(f)].mA; }

// Between and beyond the datasheet's points the current is taken as linear
// in dBm through the two points of that amplifier (decided here), and never
// below the standby current.
double tx_mA(int dbm, bool pa_boost) {
  double i = pa_boost ? lerp_db(dbm, 17, mA(Fig::Sx1276TxBoost17), 20, mA(Fig::Sx1276TxBoost20))
                      : lerp_db(dbm, 7, mA(Fig::Sx1276TxRfo7), 13, mA(Fig::Sx1276TxRfo13));
  return std::max(i, mA(Fig::Sx1276Standby));
}

// The SX1276's frequency bands (datasheet, 2.5 Electrical Specifications):
// band 1 on the high-frequency port, bands 2 and 3 on the low-frequency one.
namespace {
struct RxBand {
  uint32_t from_hz, to_hz;
  Fig figure;
};
constexpr RxBand kRxBands[] = {
    {137000000, 175000000, Fig::Sx1276RxLf},   // band 3
    {410000000, 525000000, Fig::Sx1276RxLf},   // band 2
    {862000000, 1020000000, Fig::Sx1276RxHf},  // band 1
};
}  // namespace

double rx_mA(uint32_t frequency_hz) {
  const RxBand* best = &kRxBands[0];
  uint32_t best_off = UINT32_MAX;
  for (const RxBand& b : kRxBands) {
    uint32_t off = frequency_hz < b.from_hz ? b.from_hz - frequency_hz : frequency_hz > b.to_hz ? frequency_hz - b.to_hz : 0;
    if (off < best_off) best = &b, best_off = off;
  }
  return mA(best->figure);
}

double off_mA() { return mA(Fig::Axp2101Off) + mA(Fig::Pcf8563) + mA(Fig::Lsm6dsoUlp); }

const char* to_string(Phase p) {
  switch (p) {
    case Phase::Transmit:
      return "transmit";
    case Phase::ReceiveWindows:
      return "rx_windows";
    case Phase::ReceiveDelays:
      return "rx_delays";
    case Phase::Sensors:
      return "sensors";
    default:
      return "rest";
  }
}

const char* to_string(Part p) {
  switch (p) {
    case Part::Processor:
      return "processor";
    case Part::Flash:
      return "flash";
    case Part::Radio:
      return "radio";
    case Part::Climate:
      return "aht10";
    case Part::PowerMonitor:
      return "ina3221";
    case Part::Eeprom:
      return "eeprom";
    default:
      return "quiescent";
  }
}

// The report crosses from a power-up's child to its parent, the same
// program: its bytes as they lie in memory.
static_assert(std::is_trivially_copyable_v<Report>, "the report is sent as its bytes");

std::string Report::encode() const { return std::string(reinterpret_cast<const char*>(this), sizeof(Report)); }

bool Report::decode(const std::string& s, Report* out) {
  if (s.size() != sizeof(Report)) return false;
  memcpy(out, s.data(), sizeof(Report));
  return true;
}

Report integrate(const std::vector<Segment>& segments, const std::vector<Span>& spans, usec t0, usec t1) {
  Report r;
  r.awake_us = t1 - t0;
  // A sweep over the boundaries: kind 0 a segment, 1 a span; +1 start, -1 end.
  struct Edge {
    usec t;
    int kind, sign;
    size_t index;
  };
  std::vector<Edge> edges;
  edges.reserve(2 * (segments.size() + spans.size()));
  auto clip = [&](usec a, usec b, int kind, size_t i) {
    a = std::max(a, t0), b = std::min(b, t1);
    if (a >= b) return;
    edges.push_back({a, kind, +1, i});
    edges.push_back({b, kind, -1, i});
  };
  for (size_t i = 0; i < segments.size(); ++i) clip(segments[i].t0, segments[i].t1, 0, i);
  for (size_t i = 0; i < spans.size(); ++i) clip(spans[i].t0, spans[i].t1, 1, i);
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.t < b.t; });
  std::array<double, static_cast<size_t>(Part::kCount)> current{};
  std::array<int, static_cast<size_t>(Phase::kCount)> open{};
  usec at = t0;
  for (const Edge& e : edges) {
    if (e.t > at) {
      double dt_s = static_cast<double>(e.t - at) / 1e6;
      size_t phase = static_cast<size_t>(Phase::Rest);
      for (size_t p = 0; p < open.size(); ++p)
        if (open[p] > 0) {
          phase = p;
          break;
        }
      double total = 0;
      for (size_t p = 0; p < current.size(); ++p) {
        r.part_mC[p] += current[p] * dt_s;
        total += current[p];
      }
      r.phase_mC[phase] += total * dt_s;
      at = e.t;
    }
    if (e.kind == 0)
      current[static_cast<size_t>(segments[e.index].part)] += e.sign * segments[e.index].mA;
    else
      open[static_cast<size_t>(spans[e.index].phase)] += e.sign;
  }
  for (double v : r.part_mC) r.charge_mC += v;
  return r;
}

// ---- the meter -------------------------------------------------------------------

struct Meter::Impl {
  Impl(Board& b, Sx1276& r, Chips& c, Eeprom24xx256& e) : board(b), radio(r), chips(c), eep(e) {}

  // A part's current as a run of constant pieces: set() closes the piece
  // open and starts another; pulse() is a known-length rise (a write
  // cycle, a measurement) over the base current.
  struct Track {
    Part part;
    usec t0 = 0;
    double mA = 0;
    void set(std::vector<Segment>& out, usec t, double now_mA) {
      if (t > t0 && mA > 0) out.push_back({t0, t, mA, part});
      t0 = t, mA = now_mA;
    }
  };

  void start() {
    on = board.now();
    processor = Track{Part::Processor, on, 0};
    flash = Track{Part::Flash, on, 0};
    processor_waiting(board.signal(wiring::kProcessorWaiting));
    segments.clear();
    spans.clear();
    tx.clear();
    rx.clear();
    sensor_open = false;
    ina = Track{Part::PowerMonitor, on, mA(Fig::Ina3221Active)};
    radio_track = Track{Part::Radio, on, 0};
    radio_span_open = false;
    radio_changed();
  }

  // The core waits (WFE) or runs; the flash it runs from is read while it
  // runs and deselected while it waits.
  void processor_waiting(bool waiting) {
    usec t = board.now();
    processor.set(segments, t, mA(waiting ? Fig::Rp2040Wait : Fig::Rp2040Run));
    flash.set(segments, t, mA(waiting ? Fig::FlashStandby : Fig::FlashRead));
  }

  double radio_mA() const {
    if (!radio.powered()) return 0;
    switch (radio.mode()) {
      case Sx1276::Sleep:
        return mA(Fig::Sx1276Sleep);
      case Sx1276::Standby:
        return mA(Fig::Sx1276Standby);
      case Sx1276::FsTx:
      case Sx1276::FsRx:
        return mA(Fig::Sx1276Synth);
      case Sx1276::Tx:
        return tx_mA(radio.tx_power_dbm(), radio.pa_boost());
      default:
        return rx_mA(radio.frequency_hz());  // receive, CAD
    }
  }

  void radio_changed() {
    if (!board.powered()) return;
    usec t = board.now();
    close_sensors(t);
    radio_track.set(segments, t, radio_mA());
    bool transmitting = radio.powered() && radio.mode() == Sx1276::Tx;
    bool receiving = radio.powered() && (radio.mode() == Sx1276::RxSingle || radio.mode() == Sx1276::RxContinuous);
    Phase p = transmitting ? Phase::Transmit : Phase::ReceiveWindows;
    bool open_now = transmitting || receiving;
    if (radio_span_open && (!open_now || p != radio_phase)) {
      if (t > radio_from) {
        spans.push_back({radio_from, t, radio_phase});
        (radio_phase == Phase::Transmit ? tx : rx).push_back({radio_from, t});
      }
      radio_span_open = false;
    }
    if (open_now && !radio_span_open) {
      radio_span_open = true;
      radio_phase = p;
      radio_from = t;
    }
  }

  void close_sensors(usec t) {
    if (!sensor_open) return;
    sensor_open = false;
    if (t > sensor_from) spans.push_back({sensor_from, t, Phase::Sensors});
  }

  void on_start(uint8_t addr) {
    usec t = board.now();
    if (addr == kAht10 || addr == kIna3221) {
      if (!sensor_open) sensor_open = true, sensor_from = t;
    } else {
      close_sensors(t);
    }
  }

  void pulse(Part part, usec t, usec len, double mA_) {
    // A new rise cuts short one still running.
    for (auto it = segments.rbegin(); it != segments.rend(); ++it)
      if (it->part == part) {
        if (it->t1 > t) it->t1 = t;
        break;
      }
    segments.push_back({t, t + len, mA_, part});
  }

  void on_write(uint8_t addr, const std::vector<uint8_t>& c) {
    usec t = board.now();
    if (addr == kAht10) {
      if (c.size() == 1 && c[0] == 0xBA) {
        pulse(Part::Climate, t, Aht10::kResetUs, mA(Fig::Aht10Measure) - mA(Fig::Aht10Sleep));
      } else if (c.size() == 3 && c[0] == 0xAC && c[1] == 0x33 && c[2] == 0x00) {
        pulse(Part::Climate, t, Aht10::kMeasureUs, mA(Fig::Aht10Measure) - mA(Fig::Aht10Sleep));
      }
    } else if (addr == kIna3221) {
      if (c.size() >= 3 && c[0] == 0x00) {
        unsigned mode = chips.ina3221.configuration() & 0x07;
        ina.set(segments, t, mode == 0 || mode == 4 ? mA(Fig::Ina3221PowerDown) : mA(Fig::Ina3221Active));
      }
    } else if (addr == eep.address()) {
      if (eep.busy()) pulse(Part::Eeprom, t, eep.write_cycle_us(), mA(Fig::EepromWrite) - mA(Fig::EepromStandby));
    }
  }

  Report report() const {
    usec t = board.now();
    std::vector<Segment> segs = segments;
    std::vector<Span> sp = spans;
    auto all = [&](Part p, double i) { segs.push_back({on, t, i, p}); };
    for (const Track* k : {&processor, &flash})
      if (t > k->t0) segs.push_back({k->t0, t, k->mA, k->part});
    all(Part::Quiescent, mA(Fig::Axp2101On) + mA(Fig::Pcf8563) + mA(Fig::Lsm6dsoUlp));
    all(Part::Climate, mA(Fig::Aht10Sleep));
    all(Part::Eeprom, mA(Fig::EepromStandby));
    if (ina.mA > 0 && t > ina.t0) segs.push_back({ina.t0, t, ina.mA, Part::PowerMonitor});
    if (radio_track.mA > 0 && t > radio_track.t0) segs.push_back({radio_track.t0, t, radio_track.mA, Part::Radio});
    std::vector<std::pair<usec, usec>> txs = tx, rxs = rx;
    if (radio_span_open && t > radio_from) {
      sp.push_back({radio_from, t, radio_phase});
      (radio_phase == Phase::Transmit ? txs : rxs).push_back({radio_from, t});
    }
    if (sensor_open && t > sensor_from) sp.push_back({sensor_from, t, Phase::Sensors});
    // Each transmission with its receive delays and windows: up to the end of
    // the last window before the next transmission.
    usec radio_us = 0;
    for (size_t i = 0; i < txs.size(); ++i) {
      usec next = i + 1 < txs.size() ? txs[i + 1].first : t;
      usec end = txs[i].second;
      for (const auto& w : rxs)
        if (w.first >= txs[i].second && w.first < next) end = std::max(end, w.second);
      if (end > txs[i].second) sp.push_back({txs[i].second, end, Phase::ReceiveDelays});
      radio_us += end - txs[i].first;
    }
    Report r = integrate(segs, sp, on, t);
    r.radio_us = radio_us;
    return r;
  }

  Board& board;
  Sx1276& radio;
  Chips& chips;
  Eeprom24xx256& eep;
  std::unique_ptr<I2cTap> tap;
  size_t radio_observer = 0;

  // This power-up.
  usec on = 0;
  std::vector<Segment> segments;
  std::vector<Span> spans;
  std::vector<std::pair<usec, usec>> tx, rx;
  Track ina{Part::PowerMonitor}, radio_track{Part::Radio}, processor{Part::Processor}, flash{Part::Flash};
  bool radio_span_open = false;
  Phase radio_phase = Phase::Rest;
  usec radio_from = 0;
  bool sensor_open = false;
  usec sensor_from = 0;
};

Meter::Meter(Board& board, Sx1276& radio, Chips& chips, Eeprom24xx256& eeprom)
    : m(std::make_unique<Impl>(board, radio, chips, eeprom)) {
  m->tap = std::make_unique<I2cTap>(
      board.i2c(0), [this](uint8_t addr, bool) { m->on_start(addr); },
      [this](uint8_t addr, const std::vector<uint8_t>& c) { m->on_write(addr, c); });
  m->radio_observer = radio.add_state_observer([this] { m->radio_changed(); });
  board.on_signal(wiring::kProcessorWaiting, [this](bool waiting) {
    if (m->board.powered()) m->processor_waiting(waiting);
  });
  board.on_power_on([this] { m->start(); });
  if (board.powered()) m->start();
}

Meter::~Meter() {
  m->tap.reset();
  m->radio.remove_state_observer(m->radio_observer);
}

Report Meter::report() const { return m->report(); }

void RunTally::add(usec start_us, usec awake_us, double charge_mC) {
  if (!m_any) m_first = start_us;
  if (m_any && start_us > m_last_end) m_off_s += static_cast<double>(start_us - m_last_end) / 1e6;
  m_any = true;
  m_last_end = start_us + awake_us;
  m_mC += charge_mC;
}

RunEnergy RunTally::result(usec end_us, double capacity_mAh) const {
  RunEnergy e;
  if (!m_any) return e;
  usec end = std::max(end_us, m_last_end);
  double off_s = m_off_s + static_cast<double>(end - m_last_end) / 1e6;
  e.total_mC = m_mC + off_mA() * off_s;
  e.span_s = static_cast<double>(end - m_first) / 1e6;
  if (e.span_s > 0) e.mC_per_day = e.total_mC / e.span_s * 86400.0;
  if (capacity_mAh > 0 && e.mC_per_day > 0) e.battery_days = capacity_mAh * 3600.0 / e.mC_per_day;
  return e;
}

}  // namespace sim::energy
