#include "world/living.h"

#include <algorithm>
#include <cmath>

#include "contract/axp2101.h"

namespace world {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;
constexpr double kSolarConstant = 1353.0;  // W/m2, as Meinel's formula takes it
constexpr double kDiffuseShare = 0.1;      // of the direct normal irradiance, on a horizontal plane
constexpr double kVbusGoodV = 4.0;         // the panel's open-circuit voltage the PMU takes as an input

// The day of the year (from 1) and the UTC hour of an instant.
void day_and_hour(int64_t epoch_us, int* doy, double* hour, int* days_in_year) {
  int64_t s = epoch_us / 1000000;
  if (epoch_us < 0 && epoch_us % 1000000) --s;
  int64_t days = s / 86400;
  if (s % 86400 < 0) --days;
  *hour = static_cast<double>(s - days * 86400) / 3600.0 + static_cast<double>(epoch_us % 1000000) / 3.6e9;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy_mar = doe - (365 * yoe + yoe / 4 - yoe / 100);  // from 1 March
  int64_t mp = (5 * doy_mar + 2) / 153;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int64_t d = doy_mar - (153 * mp + 2) / 5 + 1;
  *doy = kBefore[m - 1] + static_cast<int>(d) + (leap && m > 2 ? 1 : 0);
  *days_in_year = leap ? 366 : 365;
}

// NOAA's fractional year (radians), equation of time (minutes), declination (radians).
void noaa(int64_t epoch_us, double* eqtime, double* decl, double* hour) {
  int doy = 1, n = 365;
  day_and_hour(epoch_us, &doy, hour, &n);
  double g = 2.0 * kPi / n * (doy - 1 + (*hour - 12.0) / 24.0);
  *eqtime = 229.18 * (0.000075 + 0.001868 * std::cos(g) - 0.032077 * std::sin(g) - 0.014615 * std::cos(2 * g) -
                      0.040849 * std::sin(2 * g));
  *decl = 0.006918 - 0.399912 * std::cos(g) + 0.070257 * std::sin(g) - 0.006758 * std::cos(2 * g) +
          0.000907 * std::sin(2 * g) - 0.002697 * std::cos(3 * g) + 0.00148 * std::sin(3 * g);
}

double interpolate(const std::vector<std::pair<double, double>>& t, double x) {
  if (t.empty()) return 0;
  if (x <= t.front().first) return t.front().second;
  if (x >= t.back().first) return t.back().second;
  for (size_t i = 1; i < t.size(); ++i)
    if (x <= t[i].first) {
      double f = (x - t[i - 1].first) / (t[i].first - t[i - 1].first);
      return t[i - 1].second + f * (t[i].second - t[i - 1].second);
    }
  return t.back().second;
}

}  // namespace

std::vector<std::pair<double, double>> default_ocv() {
  return {{0, 3.00},  {5, 3.45},  {10, 3.60}, {20, 3.69}, {30, 3.74}, {40, 3.78},
          {50, 3.82}, {60, 3.87}, {70, 3.93}, {80, 4.00}, {90, 4.08}, {100, 4.20}};
}

SunPosition sun_position(int64_t epoch_us, double lat, double lon) {
  double eqtime, decl, hour;
  noaa(epoch_us, &eqtime, &decl, &hour);
  double tst = hour * 60.0 + eqtime + 4.0 * lon;  // true solar time, minutes
  double ha = (tst / 4.0 - 180.0) * kRad;
  double phi = lat * kRad;
  double cz = std::sin(phi) * std::sin(decl) + std::cos(phi) * std::cos(decl) * std::cos(ha);
  cz = std::clamp(cz, -1.0, 1.0);
  double zen = std::acos(cz);
  SunPosition p;
  p.elevationDeg = 90.0 - zen / kRad;
  double sz = std::sin(zen);
  if (sz > 1e-9 && std::fabs(std::cos(phi)) > 1e-9) {
    double c = (std::sin(phi) * cz - std::sin(decl)) / (std::cos(phi) * sz);
    double az = 180.0 - std::acos(std::clamp(c, -1.0, 1.0)) / kRad;  // morning: east of south
    p.azimuthDeg = ha > 0 ? 360.0 - az : az;
  }
  return p;
}

double solar_noon_utc_min(int64_t epoch_us, double lon) {
  double eqtime, decl, hour;
  noaa(epoch_us, &eqtime, &decl, &hour);
  return 720.0 - 4.0 * lon - eqtime;
}

double day_length_h(int64_t epoch_us, double lat) {
  double eqtime, decl, hour;
  noaa(epoch_us, &eqtime, &decl, &hour);
  double phi = lat * kRad;
  double c = std::cos(90.833 * kRad) / (std::cos(phi) * std::cos(decl)) - std::tan(phi) * std::tan(decl);
  if (c >= 1) return 0;
  if (c <= -1) return 24;
  return 2.0 * std::acos(c) / kRad / 15.0;
}

double clear_sky_dni(double elevationDeg) {
  if (elevationDeg <= 0) return 0;
  double zen = 90.0 - elevationDeg;
  double am = 1.0 / (std::cos(zen * kRad) + 0.50572 * std::pow(96.07995 - zen, -1.6364));
  return kSolarConstant * std::pow(0.7, std::pow(am, 0.678));
}

double plane_irradiance(const Site& site, const SunPosition& sun) {
  double dni = clear_sky_dni(sun.elevationDeg);
  if (dni <= 0) return 0;
  double el = sun.elevationDeg * kRad, tilt = site.tiltDeg * kRad;
  double cos_inc = std::sin(el) * std::cos(tilt) +
                   std::cos(el) * std::sin(tilt) * std::cos((sun.azimuthDeg - site.azimuthDeg) * kRad);
  double direct = dni * std::max(0.0, cos_inc);
  double diffuse = kDiffuseShare * dni * (1.0 + std::cos(tilt)) / 2.0;
  return direct + diffuse;
}

ChargerSetting charger_setting(uint8_t batfet12, uint8_t ctrl18, uint8_t pre61, uint8_t cc62, uint8_t term63,
                               uint8_t vterm64) {
  ChargerSetting c;
  namespace pmu = contract::axp2101;
  c.enabled = (batfet12 & pmu::kBatFetEnable) && (ctrl18 & pmu::kChargerCellEnable);
  c.targetmA = pmu::chargeCurrentMilliamps(cc62);
  c.prechargemA = 25.0 * (pre61 & pmu::kPreChargeMask);
  c.terminationmA = (term63 & 0x10) ? 25.0 * (term63 & pmu::kTermCurrentMask) : 0.0;
  static const double kVterm[8] = {4.2, 4.0, 4.1, 4.2, 4.35, 4.4, 4.2, 4.2};
  c.terminationV = kVterm[vterm64 & 0x07];
  return c;
}

void Living::weather(int64_t e, double* tC, double* hPct, double* irr, double* elev) const {
  const Site& s = m_c.site;
  SunPosition sun = sun_position(e, s.latitudeDeg, s.longitudeDeg);
  *elev = sun.elevationDeg;
  if (!m_c.series.empty()) {
    const std::vector<WeatherSample>& v = m_c.series;
    auto it = std::lower_bound(v.begin(), v.end(), e,
                               [](const WeatherSample& w, int64_t t) { return w.epoch_us < t; });
    if (it == v.begin() || it == v.end()) {
      const WeatherSample& w = it == v.end() ? v.back() : v.front();
      *tC = w.temperatureC, *hPct = w.humidityPct, *irr = w.irradianceWm2;
    } else {
      const WeatherSample& a = *(it - 1);
      const WeatherSample& b = *it;
      double f = static_cast<double>(e - a.epoch_us) / static_cast<double>(b.epoch_us - a.epoch_us);
      *tC = a.temperatureC + f * (b.temperatureC - a.temperatureC);
      *hPct = a.humidityPct + f * (b.humidityPct - a.humidityPct);
      *irr = a.irradianceWm2 + f * (b.irradianceWm2 - a.irradianceWm2);
    }
    return;
  }
  const Climate& c = m_c.climate;
  int doy = 1, n = 365;
  double hour = 0;
  day_and_hour(e, &doy, &hour, &n);
  double solar_hour = std::fmod(hour + s.longitudeDeg / 15.0 + 48.0, 24.0);
  // The warmest day: late July in the north, late January in the south.
  double warmest = s.latitudeDeg >= 0 ? 200.0 : 200.0 - 182.5;
  double yearly = std::cos(2.0 * kPi * (doy - warmest) / n);
  double daily = std::cos(2.0 * kPi * (solar_hour - c.hottestHour) / 24.0);
  double swing = c.dailySwingC;
  *irr = plane_irradiance(s, sun);
  if (m_sky) {
    // Clouds dim the day and narrow its temperature range about its mean.
    swing *= temperature_range_share(m_sky->day_index_at(e));
    *irr *= m_sky->clear_sky_index(e);
  }
  *tC = c.meanC + c.yearlySwingC / 2.0 * yearly + swing / 2.0 * daily;
  *hPct = std::clamp(c.humidityMeanPct - c.humidityDailySwingPct / 2.0 * daily, 0.0, 100.0);
}

void Living::irradiance(sim::usec t, double* weather_Wm2, double* clear_Wm2) const {
  double tC, hPct, elev;
  weather(epoch(t), &tC, &hPct, weather_Wm2, &elev);
  *clear_Wm2 = plane_irradiance(m_c.site, sun_position(epoch(t), m_c.site.latitudeDeg, m_c.site.longitudeDeg));
}

double Living::ocv(double soc) const {
  const std::vector<std::pair<double, double>>& t = m_c.battery.ocv.empty() ? default_ocv() : m_c.battery.ocv;
  return interpolate(t, soc);
}

Moment Living::at(sim::usec t, double charge_mAh, const ChargerSetting& ch, double load_mA, bool done) const {
  Moment m;
  const BatteryModel& b = m_c.battery;
  double irr = 0;
  weather(epoch(t), &m.temperatureC, &m.humidityPct, &irr, &m.elevationDeg);
  m.irradianceWm2 = irr;
  m.solarW = m_c.site.peakW * irr / 1000.0 * (1.0 - m_c.site.shading);
  double vmp = m_c.site.vmpV;
  double g = irr * (1.0 - m_c.site.shading);
  m.panelOpenV = g > 1.0 ? std::max(0.0, 1.2 * vmp * (1.0 + 0.05 * std::log(g / 1000.0))) : 0.0;
  m.vbus = m.panelOpenV >= kVbusGoodV && m.solarW > 0.01;
  m.socPct = std::clamp(soc_pct(charge_mAh), 0.0, 100.0);
  double ocv_v = ocv(m.socPct);
  m.loadmA = load_mA;
  m.chargeStatus = 5;  // not charging
  if (m.vbus && ch.enabled) {
    double input_mA = std::min(m.solarW / 5.0 * 1000.0, b.inputLimitmA);
    double available = input_mA * 5.0 * b.chargerEfficiency / std::max(ocv_v, 2.5);
    double want = ocv_v < 3.0 ? ch.prechargemA : ch.targetmA;
    double headroom = (ch.terminationV - ocv_v) / b.internalOhm * 1000.0;
    double i = std::max(0.0, std::min({want, available, headroom}));
    // Done when the voltage holds the current below the termination current.
    bool cv = headroom < std::min(want, available);
    if (done || (cv && headroom < ch.terminationmA)) {
      m.chargeStatus = 4;  // done
      i = 0;
    } else if (i > 0) {
      m.chargeStatus = ocv_v < 3.0 ? 1 : (cv ? 3 : 2);
    }
    m.chargemA = i;
    m.solarmA = m.panelOpenV > 0 && i > 0 ? i * ocv_v / b.chargerEfficiency / vmp : 0.0;
  }
  double net = m.chargemA - m.loadmA;
  m.batteryV = ocv_v + net * b.internalOhm / 1000.0;
  m.panelLoadedV = m.solarmA > 0 ? vmp : m.panelOpenV;
  return m;
}

bool Living::advance(BatteryState* s, sim::usec t, const ChargerSetting& ch, double load_mA, sim::usec step) const {
  const BatteryModel& b = m_c.battery;
  double self_per_us = b.selfDischargePctPerMonth / 100.0 / (30.0 * 86400.0 * 1e6);
  while (static_cast<sim::usec>(s->at_us) < t) {
    sim::usec now = static_cast<sim::usec>(s->at_us);
    sim::usec dt = std::min(step, t - now);
    Moment m = at(now + dt / 2, s->charge_mAh, ch, load_mA, s->done != 0);
    double h = static_cast<double>(dt) / 3.6e9;
    double delta = (m.chargemA - load_mA) * h - s->charge_mAh * self_per_us * static_cast<double>(dt);
    if (s->charge_mAh + delta <= 0 && delta < 0) {
      // The moment it runs out, within the step.
      double f = s->charge_mAh / -delta;
      s->at_us = static_cast<int64_t>(now + static_cast<sim::usec>(f * static_cast<double>(dt)));
      s->charge_mAh = 0;
      s->empty = 1;
      return true;
    }
    s->charge_mAh = std::min(b.capacitymAh, s->charge_mAh + delta);
    if (m.chargeStatus == 4) s->done = 1;
    if (s->done && soc_pct(s->charge_mAh) < 95.0) s->done = 0;
    s->at_us = static_cast<int64_t>(now + dt);
  }
  return false;
}

bool Living::recover(BatteryState* s, sim::usec limit, const ChargerSetting& ch) const {
  constexpr sim::usec kStep = 60 * sim::kSecond;
  while (static_cast<sim::usec>(s->at_us) < limit) {
    if (ocv(soc_pct(s->charge_mAh)) > m_c.battery.powerOnV) {
      s->empty = 0;
      return true;
    }
    sim::usec to = std::min(limit, static_cast<sim::usec>(s->at_us) + kStep);
    if (advance(s, to, ch, 0.0, kStep)) s->at_us = static_cast<int64_t>(to);
  }
  return false;
}

}  // namespace world
