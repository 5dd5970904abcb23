// The sky over a site, day by day and hour by hour: a seeded stochastic
// model of the clouds that scales the clear-sky irradiance, and the air's
// daily temperature range that narrows under them.
//
// Daily: the clearness index Kt (the day's global horizontal irradiation
// over the extraterrestrial one) as a first-order Markov chain, with the
// library of ten transition matrices of Aguiar, Collares-Pereira and Conde,
// "Simple procedure for generating sequences of daily radiation values
// using a library of Markov transition matrices", Solar Energy 40 (1988):
// the month's mean clearness index picks the matrix; its ten states split
// the matrix's range of Kt evenly; today's state is drawn from yesterday's
// row, today's Kt uniformly within the state.
// Within the day: the hourly clearness index's mean by the sun's height and
// its first-order autoregressive, Gaussian deviation, as Aguiar and
// Collares-Pereira's TAG model gives them ("TAG: a time-dependent,
// autoregressive, Gaussian model for generating synthetic hourly
// radiation", Solar Energy 49, 1992), as a factor on the day's share of the
// clear sky, normalised so that the day keeps its energy.
//
// Everything is a pure function of the site, the model's parameters, the
// seed and the time: the chain runs from 1970-01-01 with numbers drawn from
// a hash of (seed, day, draw), so nodes at one site with the same sky see
// the same weather whatever their runs' starts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace world {

// One matrix of the library: for months whose mean clearness index is in
// (ktMeanLo, ktMeanHi], states of Kt in ten even steps from ktMin to ktMax.
struct TransitionMatrix {
  double ktMeanLo, ktMeanHi;
  double ktMin, ktMax;
  double p[10][10];  // p[yesterday's state][today's state], rows as published
};
// The ten matrices, by rising mean clearness index.
const std::array<TransitionMatrix, 10>& transition_library();
// The matrix for a month of mean clearness index `kt`.
const TransitionMatrix& transition_matrix(double kt);

struct SkyModel {
  // Mean daily clearness index of each calendar month, January first.
  std::array<double, 12> monthlyKt{};
  uint64_t seed = 1;
};

// The model's defaults for a latitude (see docs/energy.md): a seasonal
// cosine between a winter and a summer mean clearness index by the
// latitude's band, the winter in July south of the equator.
std::array<double, 12> default_monthly_kt(double latitudeDeg);

// The daily temperature range's share of a clear day's under a day whose
// clear-sky index (its energy over the clear sky's) is `day_index`, 0 to 1.
double temperature_range_share(double day_index);

class Sky {
 public:
  Sky(const SkyModel& model, double latitudeDeg, double longitudeDeg);
  const SkyModel& model() const { return m_model; }

  // The local solar day (days since 1970-01-01 at the site's longitude) of an instant.
  int64_t solar_day(int64_t epoch_us) const;
  // Runs the chain through the day of `epoch_us` now (what a process forked
  // later then finds done).
  void prepare(int64_t epoch_us) const;
  // The day's clearness index (the Markov chain's value).
  double daily_kt(int64_t day) const;
  // The day's clear-sky index: its clearness index over the clear sky's, at most 1.
  double day_index(int64_t day) const;
  // The day's clear-sky index at an instant, blended with the next or the
  // previous day's towards the local solar midnight between them (so that
  // what follows it changes without a step).
  double day_index_at(int64_t epoch_us) const;
  // The share of the clear-sky irradiance that reaches the ground at an
  // instant, 0 to 1.
  double clear_sky_index(int64_t epoch_us) const;

 private:
  struct Day {
    int64_t day = INT64_MIN;
    double index = 1.0;               // the day's clear-sky index
    std::array<double, 24> hour{};    // the hour's factor on it, by hour of solar time
    std::array<bool, 24> lit{};
  };
  const Day& day(int64_t d) const;
  double clear_kt(int64_t d) const;  // the clear sky's clearness index over day d

  SkyModel m_model;
  double m_lat, m_lon;
  mutable std::vector<double> m_kt;  // the chain from day 0
  mutable std::array<Day, 4> m_days;  // the last days asked for
  mutable size_t m_next = 0;          // the one to replace next
};

}  // namespace world
