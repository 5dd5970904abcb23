// A run in changing surroundings: the battery carried through the board's
// off time (hour by hour), brown-outs and the wakes they cost, the time
// series (--timeseries) and its plot (--plot).
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "simulation.h"
#include "world/world.h"

namespace zsim {

class LivingTrack {
 public:
  LivingTrack(const Options& o, int64_t epoch_us) : m_o(o), m_epoch(epoch_us) {}
  ~LivingTrack();
  LivingTrack(const LivingTrack&) = delete;
  LivingTrack& operator=(const LivingTrack&) = delete;

  // Opens the series; `resumed`: the state folder goes on from an earlier
  // run, and an existing --timeseries file of it is appended to (the plot
  // then covers it whole).
  bool open(bool resumed, std::string* error);
  bool appending() const { return m_appending; }

  enum class Off { Ready, Missed, Restored, Ended };
  // The board off until `next`: the battery on to its time. When the cell
  // runs empty first: the wake the clock asked for is missed (*missed is
  // its row), and `next` becomes the power-restored power-up once the sun
  // has charged the cell (Ended: not before `limit`). After a power-up that
  // the cell's brown-out ended, no wake is missed (Restored, or Ended with
  // *missed untouched).
  Off pass_off(world::World& w, world::NextPowerUp* next, sim::usec limit, PowerUpRow* missed);
  // A power-up ran: the battery through it, its row in the series.
  void after(world::World& w, const world::PowerUpRecord& r, const PowerUpRow& row);
  // Closes the series; writes the plot. False with *error when it cannot.
  bool finish(const world::World& w, std::string* error);

  int missed() const { return m_missed; }
  double start_soc() const { return m_start_soc; }

  // The run's sky and battery in a line: the lowest state of charge and
  // when, the dull days (the panel's energy below the site's dullBelow share
  // of the clear sky's) and their longest spell. Rates the run's whole days
  // (local solar days at the site); the plot shades their spells.
  std::string report(const world::World& w);

  // A spell of dull days: the first (local solar day since 1970-01-01) and
  // how many.
  struct Spell {
    int64_t first_day = 0;
    int days = 0;
  };
  const std::vector<Spell>& dull_spells() const { return m_spells; }
  // The share of its clear-sky energy each whole day of world::World's span
  // [from, to) had, by local solar day.
  static std::vector<std::pair<int64_t, double>> day_shares(const world::Living& l, sim::usec from, sim::usec to);

 private:
  void write(const world::World& w, sim::usec t, double load_mA, const char* outcome, const char* event);
  void write(sim::usec t, const world::Moment& m, const char* outcome, const char* event);
  bool plot(std::string* error);
  bool decimate(const std::string& to, std::string* error) const;
  bool resume_series(std::string* error);

  const Options& m_o;
  int64_t m_epoch;
  std::FILE* m_csv = nullptr;
  std::string m_csv_path;
  bool m_csv_temporary = false;
  bool m_appending = false;
  int m_missed = 0;
  bool m_cut_by_brown_out = false;  // the last power-up ended with the cell empty
  double m_start_soc = -1;
  int64_t m_first_t = -1, m_last_t = 0;  // world time of the series' first and last rows
  size_t m_rows = 0;
  int64_t m_span_first = -1, m_span_last = 0;  // world time of the run's first and last rows, series or not
  double m_low_soc = -1;
  int64_t m_low_t = 0;
  std::vector<Spell> m_spells;
  int64_t m_solar_shift = 0;  // local solar time ahead of UTC, µs
  double m_dull_share = 0.5;
};

// What a plot's file name asks for: a PNG (".png"), an SVG (".svg"), or
// neither (refused).
enum class PlotFormat { Png, Svg, Unknown };
PlotFormat plot_format(const std::string& path);

}  // namespace zsim
