// The changing surroundings' models: the sun against published almanac
// figures, the clear sky against the ASTM G173 reference spectrum, and the
// battery's charge balance.
#include <gtest/gtest.h>

#include <cmath>

#include "world/living.h"

namespace {

// 2026-mm-dd 00:00 UTC in µs since 1970.
int64_t day_2026(int month, int day) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int64_t days = 20454 + kBefore[month - 1] + day - 1;  // 2026-01-01 is day 20454
  return days * 86400ll * 1000000;
}

struct DayCase {
  const char* place;
  double lat, lon;
  int month, day;
  double noon_elevation_deg;  // at solar noon
  double day_length_h;
};

// Noon elevations: 90° - |latitude - declination| with the day's
// declination from the Astronomical Almanac (+23.44° at the June solstice,
// -23.44° in December, 0° at the equinox). Day lengths: published sunrise
// and sunset tables (timeanddate.com for 2026), the standard refraction of
// 0.833° included.
const DayCase kDays[] = {
    {"London, June solstice", 51.5074, -0.1278, 6, 21, 61.93, 16.0 + 38.0 / 60},
    {"London, December solstice", 51.5074, -0.1278, 12, 21, 15.05, 7.0 + 50.0 / 60},
    {"Munich, June solstice", 48.137, 11.575, 6, 21, 65.30, 16.0 + 1.0 / 60},
    {"Quito, March equinox", -0.18, -78.47, 3, 20, 89.8, 12.0 + 7.0 / 60},
    {"Tromso, midnight sun", 69.65, 18.96, 6, 21, 43.79, 24.0},
    {"Tromso, polar night", 69.65, 18.96, 12, 21, -3.09, 0.0},
};

TEST(Sun, NoonElevationAndDayLengthMatchPublishedFigures) {
  for (const DayCase& c : kDays) {
    SCOPED_TRACE(c.place);
    int64_t midnight = day_2026(c.month, c.day);
    double noon_min = world::solar_noon_utc_min(midnight + 12ll * 3600 * 1000000, c.lon);
    int64_t noon = midnight + static_cast<int64_t>(noon_min * 60e6);
    world::SunPosition p = world::sun_position(noon, c.lat, c.lon);
    EXPECT_NEAR(p.elevationDeg, c.noon_elevation_deg, 0.35);
    EXPECT_NEAR(world::day_length_h(noon, c.lat), c.day_length_h, 4.0 / 60);
    if (c.lat > 0 && p.elevationDeg > 0) {
      EXPECT_NEAR(p.azimuthDeg, 180.0, 1.0) << "due south at noon";
    }
  }
}

// The equation of time at its extremes (Astronomical Almanac): solar noon at
// Greenwich about 12:14 UTC in mid-February, 11:44 UTC early in November.
TEST(Sun, SolarNoonFollowsTheEquationOfTime) {
  EXPECT_NEAR(world::solar_noon_utc_min(day_2026(2, 11) + 43200ll * 1000000, 0.0), 12 * 60 + 14.2, 1.0);
  EXPECT_NEAR(world::solar_noon_utc_min(day_2026(11, 3) + 43200ll * 1000000, 0.0), 11 * 60 + 43.6, 1.0);
  // A degree of longitude east: four minutes earlier.
  EXPECT_NEAR(world::solar_noon_utc_min(day_2026(2, 11), 0.0) - world::solar_noon_utc_min(day_2026(2, 11), 15.0),
              60.0, 0.01);
}

TEST(Sun, ClearSkyIsWithinTenPercentOfTheReferenceAtAirMassOnePointFive) {
  // ASTM G173-03, direct and circumsolar: 900.1 W/m2 at air mass 1.5
  // (zenith angle 48.19°).
  EXPECT_NEAR(world::clear_sky_dni(90.0 - 48.19), 900.1, 90.0);
  EXPECT_EQ(world::clear_sky_dni(-1.0), 0.0);
  // A panel facing the sun takes the direct beam whole.
  world::Site s;
  s.tiltDeg = 90.0 - 41.81;
  s.azimuthDeg = 180.0;
  world::SunPosition sun{41.81, 180.0};
  double dni = world::clear_sky_dni(41.81);
  EXPECT_GT(world::plane_irradiance(s, sun), dni);
  EXPECT_LT(world::plane_irradiance(s, sun), dni * 1.1);
}

// A day at a known charge current (the charger's 300 mA, in full sun for
// twelve hours with a panel far larger than it needs) and a known load
// (50 mA): the charge in equals the charge out plus the change of charge.
TEST(Battery, ChargeInEqualsChargeOutPlusTheChangeOfChargeOverADay) {
  world::LivingConfig c;
  c.site.peakW = 20;
  c.battery.capacitymAh = 10000;
  c.battery.initialPct = 20;
  c.battery.selfDischargePctPerMonth = 0;
  const int64_t start = day_2026(6, 1);
  const int64_t hour = 3600ll * 1000000;
  c.series = {{start, 20, 50, 1000}, {start + 12 * hour - 1000000, 20, 50, 1000}, {start + 12 * hour, 20, 50, 0},
              {start + 24 * hour, 20, 50, 0}};
  world::Living living(c, start);
  world::ChargerSetting ch = world::charger_setting(0x08, 0x02, 0x04, 9, 0x14, 3);
  ASSERT_EQ(ch.targetmA, 300.0);
  world::BatteryState s{};
  s.charge_mAh = 2000;
  ASSERT_FALSE(living.advance(&s, 24 * hour, ch, 50.0));
  const double in_mAh = 300.0 * 12, out_mAh = 50.0 * 24;
  EXPECT_NEAR(in_mAh, out_mAh + (s.charge_mAh - 2000), 1.0) << "within 1 mAh of 3600 (the ramp's second)";
  EXPECT_NEAR(living.soc_pct(s.charge_mAh), 44.0, 0.01);

  // The same night without the sun drains it empty at the load's rate:
  // 2000 mAh at 50 mA last 40 hours.
  world::BatteryState e{};
  e.charge_mAh = 2000;
  e.at_us = 12 * hour;
  c.series = {{start, 20, 50, 0}, {start + 100 * hour, 20, 50, 0}};
  world::Living dark(c, start);
  ASSERT_TRUE(dark.advance(&e, 100 * hour, ch, 50.0));
  EXPECT_NEAR(static_cast<double>(e.at_us) / hour, 52.0, 0.01);
  EXPECT_EQ(e.empty, 1);
}

// The charger's three stages against the cell's voltage: constant current
// below the termination voltage, the current falling as the cell nears it,
// done below the termination current; nothing with charging disabled.
TEST(Battery, ChargerStagesFollowTheCellAndTheRegisters) {
  world::LivingConfig c;
  c.site.peakW = 20;
  c.battery.inputLimitmA = 3000;
  const int64_t start = day_2026(6, 1);
  c.series = {{start, 20, 50, 1000}, {start + 86400ll * 1000000, 20, 50, 1000}};
  world::Living living(c, start);
  world::ChargerSetting on = world::charger_setting(0x08, 0x02, 0x04, 16, 0x14, 3);
  world::Moment half = living.at(0, 500, on, 0, false);
  EXPECT_EQ(half.chargeStatus, 2);
  EXPECT_NEAR(half.chargemA, 1000.0, 1e-9) << "the panel and the input give more than the 1000 mA target";
  c.battery.inputLimitmA = 500;
  world::Living limited(c, start);
  // 2.5 W at the input, 85 % of it into a cell at 3.82 V.
  EXPECT_NEAR(limited.at(0, 500, on, 0, false).chargemA, 2500 * 0.85 / 3.82, 0.5);
  world::Moment near_full = living.at(0, 960, on, 0, false);
  EXPECT_EQ(near_full.chargeStatus, 3);
  EXPECT_LT(near_full.chargemA, 1000.0);
  world::Moment full = living.at(0, 1000, on, 0, false);
  EXPECT_EQ(full.chargeStatus, 4);
  EXPECT_EQ(full.chargemA, 0.0);
  world::ChargerSetting fet_off = world::charger_setting(0x00, 0x02, 0x04, 16, 0x14, 3);
  EXPECT_EQ(living.at(0, 500, fet_off, 0, false).chargemA, 0.0);
  world::ChargerSetting disabled = world::charger_setting(0x08, 0x00, 0x04, 16, 0x14, 3);
  EXPECT_EQ(living.at(0, 500, disabled, 0, false).chargeStatus, 5);
}

}  // namespace
