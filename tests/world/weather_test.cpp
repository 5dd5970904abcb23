// The sky's model against the published library it draws from: each
// matrix's months keep a mean clearness index in the matrix's class, the
// spells of dull days last as the published transition probabilities say,
// the same seed gives the same weather wherever a run starts, the day keeps
// its energy through the hours, and the air's daily range narrows under
// overcast as measured climatology has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "world/living.h"
#include "world/weather.h"

namespace {

constexpr int64_t kDayUs = 86400ll * 1000000;
constexpr int64_t k2026 = 20454;  // 2026-01-01, days since 1970-01-01

world::SkyModel flat(double kt, uint64_t seed = 1) {
  world::SkyModel m;
  m.monthlyKt.fill(kt);
  m.seed = seed;
  return m;
}

TEST(SkyLibrary, MatricesAreStochasticAndTheirClassesTileTheRange) {
  const auto& lib = world::transition_library();
  double lo = 0.0;
  for (const world::TransitionMatrix& m : lib) {
    SCOPED_TRACE(m.ktMeanHi);
    EXPECT_DOUBLE_EQ(m.ktMeanLo, lo);
    lo = m.ktMeanHi;
    EXPECT_LT(m.ktMin, m.ktMax);
    // The published rows sum to one within their three decimals' rounding.
    for (const auto& row : m.p) {
      double sum = 0;
      for (double p : row) {
        EXPECT_GE(p, 0.0);
        sum += p;
      }
      EXPECT_NEAR(sum, 1.0, 0.0035);
    }
  }
  EXPECT_DOUBLE_EQ(lo, 1.0);
  EXPECT_EQ(&world::transition_matrix(0.33), &lib[1]);
  EXPECT_EQ(&world::transition_matrix(0.35), &lib[1]) << "a class includes its upper bound";
  EXPECT_EQ(&world::transition_matrix(0.9), &lib[9]);
}

// The library's matrix for months of mean clearness index in (lo, hi]
// makes months of that mean: a hundred simulated years of each.
TEST(SkyLibrary, EachMatrixKeepsTheMeanClearnessOfItsClass) {
  for (const world::TransitionMatrix& m : world::transition_library()) {
    const double lo = std::max(m.ktMeanLo, 0.2), hi = std::min(m.ktMeanHi, 0.75);
    SCOPED_TRACE(m.ktMeanHi);
    world::Sky sky(flat((lo + hi) / 2.0), 48.0, 11.0);
    double sum = 0;
    const int days = 36500;
    for (int d = 0; d < days; ++d) sum += sky.daily_kt(d);
    double mean = sum / days;
    EXPECT_GT(mean, lo - 0.01);
    EXPECT_LE(mean, hi + 0.01);
  }
}

// Dull days (the three lowest states of the matrix for months of mean 0.30
// to 0.35, a central European winter): the share of spells that last at
// least n days from the published probabilities (the chain's flow into the
// dull states, then its steps among them), against 400 simulated years.
TEST(SkyLibrary, SpellsOfDullDaysLastAsThePublishedMatrixSays) {
  const world::TransitionMatrix& m = world::transition_library()[1];
  constexpr int kDull = 3;
  double P[10][10];
  for (int i = 0; i < 10; ++i) {
    double sum = 0;
    for (double p : m.p[i]) sum += p;
    for (int j = 0; j < 10; ++j) P[i][j] = m.p[i][j] / sum;
  }
  std::vector<double> pi(10, 0.1);
  for (int k = 0; k < 500; ++k) {
    std::vector<double> next(10, 0.0);
    for (int i = 0; i < 10; ++i)
      for (int j = 0; j < 10; ++j) next[j] += pi[i] * P[i][j];
    pi = next;
  }
  std::vector<double> entry(kDull, 0.0);
  double total = 0;
  for (int i = kDull; i < 10; ++i)
    for (int j = 0; j < kDull; ++j) entry[j] += pi[i] * P[i][j], total += pi[i] * P[i][j];
  for (double& e : entry) e /= total;
  std::vector<double> expected;  // P(a spell lasts at least n days), n from 1
  std::vector<double> v = entry;
  for (int n = 1; n <= 6; ++n) {
    double s = 0;
    for (double x : v) s += x;
    expected.push_back(s);
    std::vector<double> next(kDull, 0.0);
    for (int i = 0; i < kDull; ++i)
      for (int j = 0; j < kDull; ++j) next[j] += v[i] * P[i][j];
    v = next;
  }

  world::Sky sky(flat(0.33, 7), 48.0, 11.0);
  const double limit = m.ktMin + kDull * (m.ktMax - m.ktMin) / 10.0;
  std::map<int, int> spells;  // length: count
  int run = 0, count = 0;
  for (int d = 0; d < 400 * 365; ++d) {
    if (sky.daily_kt(d) < limit) {
      ++run;
    } else if (run > 0) {
      ++spells[run], ++count, run = 0;
    }
  }
  ASSERT_GT(count, 5000);
  for (int n = 1; n <= 6; ++n) {
    int at_least = 0;
    for (const auto& [len, k] : spells)
      if (len >= n) at_least += k;
    SCOPED_TRACE(n);
    EXPECT_NEAR(static_cast<double>(at_least) / count, expected[static_cast<size_t>(n - 1)], 0.02);
  }
}

TEST(Sky, TheSameSeedGivesTheSameWeatherWhereverARunStarts) {
  world::SkyModel model;
  model.monthlyKt = world::default_monthly_kt(48.1);
  model.seed = 42;
  world::Sky a(model, 48.1, 11.6), b(model, 48.1, 11.6);
  // b is asked about a later year first: its answers for earlier days are
  // the same.
  const int64_t t0 = (k2026 + 300) * kDayUs;
  double later = b.clear_sky_index(t0 + 400 * kDayUs);
  bool differs = false;
  world::SkyModel other = model;
  other.seed = 43;
  world::Sky c(other, 48.1, 11.6);
  for (int i = 0; i < 24 * 30; ++i) {
    int64_t t = t0 + i * 3600ll * 1000000;
    EXPECT_EQ(a.clear_sky_index(t), b.clear_sky_index(t));
    differs = differs || c.clear_sky_index(t) != a.clear_sky_index(t);
  }
  EXPECT_EQ(a.clear_sky_index(t0 + 400 * kDayUs), later);
  EXPECT_TRUE(differs) << "another seed, other weather";

  // Two nodes at the site whose runs started on other days: the same light.
  world::LivingConfig cfg;
  cfg.site.latitudeDeg = 48.1;
  cfg.site.longitudeDeg = 11.6;
  cfg.sky = model;
  const int64_t start1 = (k2026 + 10) * kDayUs, start2 = (k2026 + 200) * kDayUs;
  world::Living n1(cfg, start1), n2(cfg, start2);
  for (int i = 0; i < 48; ++i) {
    int64_t at = start2 + 5 * kDayUs + i * 1800ll * 1000000;
    double g1, c1, g2, c2;
    n1.irradiance(static_cast<sim::usec>(at - start1), &g1, &c1);
    n2.irradiance(static_cast<sim::usec>(at - start2), &g2, &c2);
    EXPECT_EQ(g1, g2);
    EXPECT_EQ(c1, c2);
  }
}

// Through the hours the day keeps its share of the clear sky's energy, and
// the hours vary about it (more on a broken-cloud day than on a clear one).
TEST(Sky, TheHoursVaryAndTheDayKeepsItsEnergy) {
  world::SkyModel model;
  model.monthlyKt = world::default_monthly_kt(48.1);
  world::Sky sky(model, 48.1, 11.6);
  world::Site site;
  site.latitudeDeg = 48.1;
  site.longitudeDeg = 11.6;
  site.tiltDeg = 0;
  double worst = 0;
  int varied = 0;
  for (int64_t d = k2026; d < k2026 + 365; ++d) {
    const int64_t midnight = d * kDayUs - static_cast<int64_t>(11.6 / 15.0 * 3600e6);
    double clear = 0, got = 0, lo = 2, hi = -1;
    for (int i = 0; i < 288; ++i) {
      int64_t t = midnight + (2 * i + 1) * kDayUs / 576;
      double c = world::plane_irradiance(site, world::sun_position(t, site.latitudeDeg, site.longitudeDeg));
      if (c <= 0) continue;
      double k = sky.clear_sky_index(t);
      clear += c, got += c * k;
      lo = std::min(lo, k), hi = std::max(hi, k);
    }
    const double day = sky.day_index(d);
    if (day < 0.95) worst = std::max(worst, std::fabs(got / clear - day));
    varied += hi - lo > 0.1;
  }
  EXPECT_LT(worst, 0.12) << "a day's energy within 0.12 of its index";
  EXPECT_GT(varied, 100) << "days whose hours differ";
}

TEST(Sky, DefaultsFollowTheSeasonOnEitherSide) {
  for (double lat : {-60.0, -48.0, -10.0, 0.0, 20.0, 35.0, 48.1, 70.0}) {
    SCOPED_TRACE(lat);
    std::array<double, 12> kt = world::default_monthly_kt(lat);
    for (double k : kt) {
      EXPECT_GE(k, 0.2);
      EXPECT_LE(k, 0.7);
    }
    if (std::fabs(lat) >= 40) {
      const bool north = lat > 0;
      EXPECT_LT(kt[north ? 11 : 5], kt[north ? 5 : 11]) << "a darker winter";
    }
  }
  // Central Europe (48° N): a winter month in the matrix of 0.30 to 0.35,
  // June in that of 0.45 to 0.50.
  EXPECT_EQ(&world::transition_matrix(world::default_monthly_kt(48.1)[11]), &world::transition_library()[1]);
  EXPECT_EQ(&world::transition_matrix(world::default_monthly_kt(48.1)[5]), &world::transition_library()[4]);
}

// Dai, Trenberth and Karl (1999): clouds reduce the daily temperature range
// by 25 to 50 % against clear days; the daily mean stays.
TEST(Sky, TheDailyTemperatureRangeNarrowsUnderOvercast) {
  world::LivingConfig clear, cloudy;
  clear.site.latitudeDeg = cloudy.site.latitudeDeg = 48.1;
  clear.site.longitudeDeg = cloudy.site.longitudeDeg = 0.0;
  clear.climate.dailySwingC = cloudy.climate.dailySwingC = 10.0;
  clear.climate.yearlySwingC = cloudy.climate.yearlySwingC = 0.0;
  cloudy.sky = flat(0.45, 3);
  const int64_t start = k2026 * kDayUs;
  world::Living a(clear, start), b(cloudy, start);
  int dull = 0, bright = 0;
  world::ChargerSetting off;
  world::Sky sky(*cloudy.sky, 48.1, 0.0);
  for (int d = 1; d < 365; ++d) {
    double amin = 1e9, amax = -1e9, bmin = 1e9, bmax = -1e9, asum = 0, bsum = 0;
    for (int h = 0; h < 48; ++h) {
      sim::usec t = static_cast<sim::usec>(d * kDayUs + h * 1800ll * 1000000);
      double ta = a.at(t, 500, off, 0, false).temperatureC, tb = b.at(t, 500, off, 0, false).temperatureC;
      amin = std::min(amin, ta), amax = std::max(amax, ta), bmin = std::min(bmin, tb), bmax = std::max(bmax, tb);
      asum += ta, bsum += tb;
    }
    EXPECT_NEAR(bsum / 48, asum / 48, 0.2) << "day " << d << ": the mean stays";
    // Whole days alike, so that the blend between days does not blur them.
    const double prev = sky.day_index(k2026 + d - 1), here = sky.day_index(k2026 + d), next = sky.day_index(k2026 + d + 1);
    const double range = (bmax - bmin) / (amax - amin);
    if (std::max({prev, here, next}) < 0.34) {
      ++dull;
      EXPECT_LT(range, 0.68) << "day " << d;
      EXPECT_GT(range, 0.5) << "day " << d;
    }
    if (std::min({prev, here, next}) > 0.97) {
      ++bright;
      EXPECT_GT(range, 0.97) << "day " << d;
    }
  }
  EXPECT_GT(dull, 3);
  EXPECT_GT(bright, 3);
}

// A year at 48° N, a 50 mW panel and a board that draws 1.5 mA on average: the same site
// under the cloudy sky reaches a lower lowest charge than under the clear one.
TEST(Sky, ACloudyYearEmptiesTheBatteryFurtherThanAClearOne) {
  world::LivingConfig c;
  c.site.latitudeDeg = 48.1;
  c.site.longitudeDeg = 11.6;
  c.site.tiltDeg = 40;
  c.site.peakW = 0.05;
  c.climate.meanC = 12.0;  // never below freezing: the charger is the only limit
  c.climate.yearlySwingC = 10.0;
  c.climate.dailySwingC = 6.0;
  c.battery.capacitymAh = 1000;
  world::ChargerSetting charger;
  charger.enabled = true;
  charger.targetmA = 200, charger.prechargemA = 25, charger.terminationmA = 25, charger.terminationV = 4.2;
  auto lowest = [&](const world::LivingConfig& cfg) {
    world::Living l(cfg, k2026 * kDayUs);
    world::BatteryState s{};
    s.charge_mAh = 1000;
    double low = 100;
    for (int d = 0; d < 365; ++d) {
      l.advance(&s, static_cast<sim::usec>((d + 1) * kDayUs), charger, 1.5, 10 * 60 * sim::kSecond);
      low = std::min(low, l.soc_pct(s.charge_mAh));
      if (s.empty) break;
    }
    return low;
  };
  world::LivingConfig cloudy = c;
  cloudy.sky = world::SkyModel{world::default_monthly_kt(48.1), 1};
  const double clear_low = lowest(c), cloudy_low = lowest(cloudy);
  EXPECT_LT(cloudy_low, clear_low - 10.0) << "clear " << clear_low << " %, cloudy " << cloudy_low << " %";
}

TEST(Sky, WithoutOneTheSkyIsClearAsBefore) {
  world::LivingConfig c;
  world::Living l(c, k2026 * kDayUs);
  EXPECT_EQ(l.sky(), nullptr);
  for (int h = 0; h < 24; ++h) {
    sim::usec t = static_cast<sim::usec>((170 * 24 + h) * 3600ll * 1000000);
    double g, clear;
    l.irradiance(t, &g, &clear);
    EXPECT_EQ(g, clear);
    EXPECT_EQ(clear, world::plane_irradiance(c.site, world::sun_position(k2026 * kDayUs + static_cast<int64_t>(t),
                                                                         c.site.latitudeDeg, c.site.longitudeDeg)));
  }
}

}  // namespace
