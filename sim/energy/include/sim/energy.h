// The board's energy meter: the supply current of each power-up integrated
// from the states the models know (processor awake, the transceiver's mode
// and output power, the climate sensor measuring, the power monitor
// converting, the EEPROM in its write cycle, the parts that draw their
// quiescent current throughout), with the parts' datasheet figures kept in
// one table (figures()). The charge is split by what the board was doing
// (transmitting, receive windows, waiting between a transmission and its
// windows, waiting for sensors, the rest) and by part.
//
// The meter is built over the models before the first power-up and starts
// anew at every power-on; report() is the power-up so far, in whichever
// process runs the board.
//
// Beside the charge, the radio's time: each transmission from its start to
// the end of its last receive window (the time on air, the receive delays
// and the windows).
//
// Decided here: the parts' currents are summed as the battery's current (no
// converter losses, the rails taken one for one); the processor draws its
// run current except in the SDK's sleeps (WFE, the core's clock gated), and
// the QSPI flash it runs from its read current while it runs (every fetch
// taken as a miss of the XIP cache: an upper bound), its standby current
// while it waits; a figure given as a maximum only is used as it is.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/time.h"

namespace sim {

class Board;
class Chips;
class Eeprom24xx256;
class Sx1276;

namespace energy {

// The parts' figures, one entry each.
enum class Fig : uint8_t {
  Rp2040Run,
  Rp2040Wait,
  FlashRead,
  FlashStandby,
  Sx1276Sleep,
  Sx1276Standby,
  Sx1276Synth,
  Sx1276RxHf,
  Sx1276RxLf,
  Sx1276TxRfo7,
  Sx1276TxRfo13,
  Sx1276TxBoost17,
  Sx1276TxBoost20,
  Aht10Sleep,
  Aht10Measure,
  Ina3221Active,
  Ina3221PowerDown,
  EepromStandby,
  EepromWrite,
  Axp2101On,
  Axp2101Off,
  Pcf8563,
  Lsm6dsoUlp,
  kCount
};

struct Figure {
  Fig id;
  const char* what;
  double mA;
  const char* source;  // datasheet and its table / parameter
};
std::span<const Figure> figures();
double mA(Fig f);

// Transmit current at an output power (dBm), on PA_BOOST or RFO.
double tx_mA(int dbm, bool pa_boost);
// Receive current at a carrier frequency: the figure of the datasheet's
// band that holds it (the nearest band outside them all).
double rx_mA(uint32_t frequency_hz);
// The board's current while it is off (the PMU off, the clock counting,
// the motion sensor watching).
double off_mA();

enum class Phase : uint8_t { Transmit, ReceiveWindows, ReceiveDelays, Sensors, Rest, kCount };
enum class Part : uint8_t { Processor, Flash, Radio, Climate, PowerMonitor, Eeprom, Quiescent, kCount };
const char* to_string(Phase p);  // "transmit", "rx_windows", "rx_delays", "sensors", "rest"
const char* to_string(Part p);   // "processor", "flash", "radio", "aht10", "ina3221", "eeprom", "quiescent"

struct Report {
  double charge_mC = 0;
  std::array<double, static_cast<size_t>(Phase::kCount)> phase_mC{};
  std::array<double, static_cast<size_t>(Part::kCount)> part_mC{};
  usec awake_us = 0;
  usec radio_us = 0;  // transmissions up to the end of their last receive window
  double phase(Phase p) const { return phase_mC[static_cast<size_t>(p)]; }
  double part(Part p) const { return part_mC[static_cast<size_t>(p)]; }
  std::string encode() const;
  static bool decode(const std::string& s, Report* out);
};

// A piece of the power-up at a constant current, for one part.
struct Segment {
  usec t0, t1;  // world time
  double mA;
  Part part;
};
// A span of the power-up doing one thing. Where spans overlap, the earlier
// phase in Phase's order wins.
struct Span {
  usec t0, t1;
  Phase phase;
};
// Integrates the segments over [t0, t1], split by the spans (time outside
// every span is Phase::Rest).
Report integrate(const std::vector<Segment>& segments, const std::vector<Span>& spans, usec t0, usec t1);

class Meter {
 public:
  // Follows the models of `board` (they must outlive the meter).
  Meter(Board& board, Sx1276& radio, Chips& chips, Eeprom24xx256& eeprom);
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // The power-up so far (from power-on to now).
  Report report() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

// A run's charge: the power-ups' own, plus the board off between them.
struct RunEnergy {
  double total_mC = 0;
  double span_s = 0;  // from the first power-on to the run's end
  double mC_per_day = 0;
  double battery_days = 0;  // for the capacity given; 0 when none
};
// Sums a run's power-ups as they end (in order, world time), in constant
// space however long the run.
class RunTally {
 public:
  void add(usec start_us, usec awake_us, double charge_mC);
  bool empty() const { return !m_any; }
  // `end_us`: the run's end (the next power-on if known; an earlier value
  // means the last power-up's end).
  RunEnergy result(usec end_us, double capacity_mAh) const;

 private:
  bool m_any = false;
  usec m_first = 0, m_last_end = 0;
  double m_off_s = 0, m_mC = 0;
};

}  // namespace energy
}  // namespace sim
