// The node's surroundings as they change: the sun over the site and the
// panel it lights, the air's temperature and humidity over the day and the
// year (or from a recorded series), and the battery that the PMU's charger
// fills from the panel and the board drains.
//
// Sun: NOAA's general solar position (fractional-year series for the
// declination and the equation of time, hour angle from true solar time).
// Clear sky: direct normal irradiance by Meinel's air-mass formula, with
// the Kasten-Young air mass, and a diffuse part of 10 % of it seen by the
// tilted panel through its sky view factor; the panel's power is its peak
// power scaled by the irradiance on its plane over 1000 W/m2 and by
// (1 - shading). Open-circuit voltage 1.2 times the maximum-power voltage
// in light, falling with the irradiance's logarithm; 0 in the dark.
//
// Battery: charge in mAh; open-circuit voltage by state of charge from a
// table (linear between points); terminal voltage the open-circuit voltage
// plus (charging) or minus (discharging) the current through the internal
// resistance; self-discharge a share of the charge per month.
// Charger (AXP2101 as its registers are programmed): constant current at
// the target (0x62), pre-charge current (0x61) below 3.0 V, constant
// voltage at the termination voltage (0x64) with the current the voltage
// headroom over the internal resistance allows, done below the termination
// current (0x63); only with charging enabled (0x18 bit 1) and the battery
// FET on (0x12 bit 3); never more than the panel gives through the PMU's
// input (its current limit at 5 V, times the charger's efficiency).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/time.h"
#include "world/weather.h"

namespace world {

struct Site {
  double latitudeDeg = 48.0;
  double longitudeDeg = 11.0;
  double tiltDeg = 35.0;      // from horizontal
  double azimuthDeg = 180.0;  // the panel faces this way, clockwise from north
  double peakW = 1.0;         // at 1000 W/m2 on its plane
  double vmpV = 6.0;          // voltage at the maximum power point
  double shading = 0.0;       // share of the light lost to shade and cloud, 0 to 1
};

struct Climate {
  double meanC = 10.0;
  double dailySwingC = 8.0;    // peak to peak over a day
  double yearlySwingC = 16.0;  // peak to peak of the daily means over a year
  double hottestHour = 15.0;   // local solar time
  double humidityMeanPct = 70.0;
  double humidityDailySwingPct = 20.0;  // peak to peak, highest when it is coolest
};

// One row of a recorded series; irradiance in W/m2 on the panel's plane.
struct WeatherSample {
  int64_t epoch_us = 0;
  double temperatureC = 0, humidityPct = 0, irradianceWm2 = 0;
};

struct BatteryModel {
  double capacitymAh = 1000.0;
  // Open-circuit voltage by state of charge (percent, volts), rising.
  std::vector<std::pair<double, double>> ocv;
  double internalOhm = 0.15;
  double selfDischargePctPerMonth = 2.0;
  double initialPct = 60.0;
  double powerOnV = 3.3;             // the PMU switches the board on again above this
  double inputLimitmA = 500.0;       // the PMU's input current limit, at 5 V
  double chargerEfficiency = 0.85;   // panel power to battery power
};

// A single Li-ion cell's open-circuit voltage by state of charge.
std::vector<std::pair<double, double>> default_ocv();

struct LivingConfig {
  Site site;
  Climate climate;
  std::vector<WeatherSample> series;  // when not empty: replaces the climate and the sky
  // Clouds over the clear sky and the daily temperature range they narrow;
  // none: a clear sky every day.
  std::optional<SkyModel> sky;
  // A day whose panel energy is below this share of the clear sky's is dull
  // (the run's report).
  double dullShare = 0.5;
  BatteryModel battery;
};

// The sun as seen from a place at a time.
struct SunPosition {
  double elevationDeg = 0;
  double azimuthDeg = 0;  // clockwise from north
};
SunPosition sun_position(int64_t epoch_us, double latitudeDeg, double longitudeDeg);
// Solar noon (UTC, minutes after midnight) and the day length (hours, sunrise to
// sunset with the standard 0.833° refraction) of the day of `epoch_us`.
double solar_noon_utc_min(int64_t epoch_us, double longitudeDeg);
double day_length_h(int64_t epoch_us, double latitudeDeg);
// Clear-sky direct normal irradiance (W/m2) at a solar elevation.
double clear_sky_dni(double elevationDeg);
// Irradiance on the panel's plane (W/m2) under a clear sky.
double plane_irradiance(const Site& site, const SunPosition& sun);

// The PMU's charger as its registers hold it.
struct ChargerSetting {
  bool enabled = false;  // cell charging on and the battery FET on
  double targetmA = 0, prechargemA = 0, terminationmA = 0, terminationV = 4.2;
};
ChargerSetting charger_setting(uint8_t batfet12, uint8_t ctrl18, uint8_t pre61, uint8_t cc62, uint8_t term63,
                               uint8_t vterm64);

// The charge state kept between power-ups (and runs).
struct BatteryState {
  uint32_t magic;
  double charge_mAh;
  int64_t at_us;  // world time of charge_mAh
  uint8_t empty;  // browned out: the board stays off until powerOnV
  uint8_t done;   // the charger terminated; it starts again below 95 %
};

// Everything at one instant.
struct Moment {
  double elevationDeg = 0;
  double irradianceWm2 = 0;
  double solarW = 0;  // the panel's available power
  double panelOpenV = 0, panelLoadedV = 0;
  double temperatureC = 0, humidityPct = 0;
  double socPct = 0, batteryV = 0;  // terminal voltage
  double chargemA = 0;              // into the cell
  double loadmA = 0;                // the board's, out of the cell
  double solarmA = 0;               // from the panel
  int chargeStatus = 5;             // AXP2101 status 2 bits 2..0
  bool vbus = false;                // the panel's voltage is at the PMU's input
};

class Living {
 public:
  Living(const LivingConfig& config, int64_t start_epoch_us) : m_c(config), m_start(start_epoch_us) {
    if (m_c.sky) {
      m_sky.emplace(*m_c.sky, m_c.site.latitudeDeg, m_c.site.longitudeDeg);
      m_sky->prepare(start_epoch_us + kSkyPrepared);
    }
  }
  const LivingConfig& config() const { return m_c; }
  const Sky* sky() const { return m_sky ? &*m_sky : nullptr; }
  int64_t start_epoch_us() const { return m_start; }

  // The irradiance on the panel's plane at world time `t` (W/m2, before
  // shading): as the weather has it, and under a clear sky.
  void irradiance(sim::usec t, double* weather_Wm2, double* clear_Wm2) const;

  // The world at world time `t` with the charge `charge_mAh` in the cell,
  // the charger as set and the board drawing `load_mA`.
  Moment at(sim::usec t, double charge_mAh, const ChargerSetting& charger, double load_mA, bool done) const;
  double ocv(double soc_pct) const;
  double soc_pct(double charge_mAh) const { return 100.0 * charge_mAh / m_c.battery.capacitymAh; }

  // Moves `s` from its time to `t` (steps of at most `step`); the board
  // draws `load_mA`. Stops early, returning true, when the cell runs empty
  // (s->at_us is then the moment it did).
  bool advance(BatteryState* s, sim::usec t, const ChargerSetting& charger, double load_mA,
               sim::usec step = 60 * sim::kSecond) const;
  // The first time from s's time, up to `limit`, at which the cell's
  // open-circuit voltage is back above powerOnV, the board drawing nothing;
  // moves s there. False when it is not by `limit` (s then at `limit`).
  bool recover(BatteryState* s, sim::usec limit, const ChargerSetting& charger) const;

 private:
  // The sky's days are drawn this far past the start when the world is built.
  static constexpr int64_t kSkyPrepared = 20ll * 366 * 86400 * 1000000;
  int64_t epoch(sim::usec t) const { return m_start + static_cast<int64_t>(t); }
  void weather(int64_t epoch_us, double* tC, double* hPct, double* irr, double* elev) const;
  LivingConfig m_c;
  int64_t m_start;
  std::optional<Sky> m_sky;
};

}  // namespace world
