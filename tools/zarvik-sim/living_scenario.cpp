#include "living_scenario.h"

#include "strict_input.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "scenario.h"

namespace zsim {

using nlohmann::json;

namespace {

struct Field {
  const char* name;
  double* out;
  double lo, hi;
  bool lo_open;  // the value must be above lo
};

// A month's mean clearness index, as the measured extremes bound it.
constexpr double kMinMonthlyKt = 0.1, kMaxMonthlyKt = 0.85;
// A seed fits a JSON number exactly.
constexpr uint64_t kMaxSeed = 9007199254740991ull;

bool fail(std::string* error, const std::string& path, const std::string& why) {
  *error = path + ": " + why;
  return false;
}

std::string range(const Field& f) {
  char b[96];
  if (f.lo_open) snprintf(b, sizeof b, "expected a number above %g, at most %g", f.lo, f.hi);
  else snprintf(b, sizeof b, "expected a number from %g to %g", f.lo, f.hi);
  return b;
}

// Every key of `j` one of `fields` (or `extra`), each a number in its range.
bool numbers(const json& j, const std::string& path, std::initializer_list<Field> fields,
             std::initializer_list<const char*> extra, std::string* error) {
  if (!j.is_object()) return fail(error, path, "expected an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* e : extra) known = known || it.key() == e;
    for (const Field& f : fields) {
      if (it.key() != f.name) continue;
      known = true;
      const json& v = it.value();
      std::string p = path + "." + f.name;
      if (!v.is_number() || !std::isfinite(v.get<double>())) return fail(error, p, "expected a number");
      double x = v.get<double>();
      if ((f.lo_open ? !(x > f.lo) : x < f.lo) || x > f.hi) return fail(error, p, range(f));
      *f.out = x;
    }
    if (!known) return fail(error, path + "." + it.key(), "unknown field");
  }
  return true;
}

bool parse_ocv(const json& j, std::vector<std::pair<double, double>>* out, std::string* error) {
  const std::string p = "battery.ocv";
  if (!j.is_array() || j.size() < 2) return fail(error, p, "expected at least two [percent, volts] pairs");
  out->clear();
  for (size_t i = 0; i < j.size(); ++i) {
    std::string q = p + "[" + std::to_string(i) + "]";
    const json& e = j[i];
    if (!e.is_array() || e.size() != 2 || !e[0].is_number() || !e[1].is_number())
      return fail(error, q, "expected [percent, volts]");
    double pct = e[0].get<double>(), v = e[1].get<double>();
    if (!(pct >= 0 && pct <= 100)) return fail(error, q + "[0]", "expected a percentage from 0 to 100");
    if (!(v > 0 && v <= 5)) return fail(error, q + "[1]", "expected volts above 0, at most 5");
    if (!out->empty() && (pct <= out->back().first || v < out->back().second))
      return fail(error, q, "percentages must rise and voltages must not fall");
    out->emplace_back(pct, v);
  }
  if (out->front().first != 0 || out->back().first != 100) return fail(error, p, "expected from 0 to 100 percent");
  return true;
}

// `site.sky`: "clear" (none), "cloudy" (the model's defaults for the
// latitude) or an object with the model's parameters.
bool parse_sky(const json& j, double latitudeDeg, std::optional<world::SkyModel>* out, std::string* error) {
  const std::string p = "site.sky";
  out->reset();
  if (j.is_string()) {
    const std::string& v = j.get_ref<const std::string&>();
    if (v == "clear") return true;
    if (v != "cloudy") return fail(error, p, "expected \"clear\", \"cloudy\" or an object with monthlyKt and seed");
  } else if (!j.is_object()) {
    return fail(error, p, "expected \"clear\", \"cloudy\" or an object with monthlyKt and seed");
  }
  world::SkyModel m;
  m.monthlyKt = world::default_monthly_kt(latitudeDeg);
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string q = p + "." + it.key();
      const json& v = it.value();
      if (it.key() == "seed") {
        if (!v.is_number_integer() || (v.is_number_unsigned() ? v.get<uint64_t>() > kMaxSeed : v.get<int64_t>() < 0))
          return fail(error, q, "expected a whole number from 0 to 9007199254740991");
        m.seed = v.get<uint64_t>();
      } else if (it.key() == "monthlyKt") {
        if (!v.is_array() || v.size() != 12)
          return fail(error, q, "expected 12 mean daily clearness indices, January first");
        for (size_t i = 0; i < 12; ++i) {
          const std::string r = q + "[" + std::to_string(i) + "]";
          if (!v[i].is_number() || !std::isfinite(v[i].get<double>())) return fail(error, r, "expected a number");
          double kt = v[i].get<double>();
          if (kt < kMinMonthlyKt || kt > kMaxMonthlyKt) return fail(error, r, "expected a clearness index from 0.1 to 0.85");
          m.monthlyKt[i] = kt;
        }
      } else {
        return fail(error, q, "unknown field");
      }
    }
  }
  *out = m;
  return true;
}

}  // namespace

bool is_living_battery_field(const std::string& key) {
  for (const char* k : {"initialPct", "internalOhm", "selfDischargePctPerMonth", "powerOnV", "inputLimitmA",
                        "chargerEfficiency", "ocv"})
    if (key == k) return true;
  return false;
}

bool parse_weather_csv(const std::string& text, const std::string& name, std::vector<world::WeatherSample>* out,
                       std::string* error) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  out->clear();
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string where = name + " line " + std::to_string(n);
    if (n == 1) {
      if (line != "time,temperature,humidity,irradiance")
        return fail(error, where, "expected the header time,temperature,humidity,irradiance");
      continue;
    }
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) cells.push_back(cell);
    if (cells.size() != 4) return fail(error, where, "expected 4 fields, found " + std::to_string(cells.size()));
    world::WeatherSample w;
    if (!parse_iso8601_utc(cells[0], &w.epoch_us)) return fail(error, where, "'" + cells[0] + "' is not an ISO 8601 UTC time");
    double* vals[3] = {&w.temperatureC, &w.humidityPct, &w.irradianceWm2};
    const char* names[3] = {"temperature", "humidity", "irradiance"};
    for (int k = 0; k < 3; ++k) {
      char* end = nullptr;
      *vals[k] = strtod(cells[k + 1].c_str(), &end);
      if (cells[k + 1].empty() || *end || !std::isfinite(*vals[k]))
        return fail(error, where, std::string(names[k]) + ": '" + cells[k + 1] + "' is not a number");
    }
    if (w.temperatureC < -80 || w.temperatureC > 100) return fail(error, where, "temperature: expected -80 to 100 °C");
    if (w.humidityPct < 0 || w.humidityPct > 100) return fail(error, where, "humidity: expected 0 to 100 %");
    if (w.irradianceWm2 < 0 || w.irradianceWm2 > 2000) return fail(error, where, "irradiance: expected 0 to 2000 W/m2");
    if (!out->empty() && w.epoch_us <= out->back().epoch_us) return fail(error, where, "times must rise");
    out->push_back(w);
  }
  if (out->empty()) return fail(error, name, "no rows");
  return true;
}

bool parse_living(const json& j, const std::string& base_dir, std::optional<world::LivingConfig>* out,
                  std::string* error) {
  out->reset();
  world::LivingConfig c;
  if (j.contains("battery")) {
    world::BatteryModel& b = c.battery;
    const json& bj = j["battery"];
    if (!numbers(bj, "battery",
                 {{"capacitymAh", &b.capacitymAh, 0, 1e6, true},
                  {"initialPct", &b.initialPct, 0, 100, false},
                  {"internalOhm", &b.internalOhm, 0, 10, true},
                  {"selfDischargePctPerMonth", &b.selfDischargePctPerMonth, 0, 100, false},
                  {"powerOnV", &b.powerOnV, 2, 5, false},
                  {"inputLimitmA", &b.inputLimitmA, 0, 5000, true},
                  {"chargerEfficiency", &b.chargerEfficiency, 0, 1, true}},
                 {"ocv"}, error))
      return false;
    if (bj.contains("ocv") && !parse_ocv(bj["ocv"], &b.ocv, error)) return false;
    if (!j.contains("site")) {
      for (auto it = bj.begin(); it != bj.end(); ++it)
        if (is_living_battery_field(it.key())) return fail(error, "battery." + it.key(), "needs a site");
    }
  }
  if (!j.contains("site")) return true;
  const json& sj = j["site"];
  world::Site& s = c.site;
  if (!numbers(sj, "site",
               {{"latitudeDeg", &s.latitudeDeg, -89.9, 89.9, false},
                {"longitudeDeg", &s.longitudeDeg, -180, 180, false},
                {"tiltDeg", &s.tiltDeg, 0, 90, false},
                {"azimuthDeg", &s.azimuthDeg, 0, 360, false},
                {"peakW", &s.peakW, 0, 1000, false},
                {"vmpV", &s.vmpV, 0, 100, true},
                {"shading", &s.shading, 0, 1, false},
                {"dullBelow", &c.dullShare, 0, 1, true}},
               {"climate", "weather", "sky"}, error))
    return false;
  if (sj.contains("sky") && !parse_sky(sj["sky"], s.latitudeDeg, &c.sky, error)) return false;
  if (sj.contains("climate")) {
    world::Climate& k = c.climate;
    if (!numbers(sj["climate"], "site.climate",
                 {{"meanC", &k.meanC, -60, 60, false},
                  {"dailySwingC", &k.dailySwingC, 0, 60, false},
                  {"yearlySwingC", &k.yearlySwingC, 0, 80, false},
                  {"hottestHour", &k.hottestHour, 0, 24, false},
                  {"humidityPct", &k.humidityMeanPct, 0, 100, false},
                  {"humidityDailySwingPct", &k.humidityDailySwingPct, 0, 100, false}},
                 {}, error))
      return false;
  }
  if (sj.contains("weather")) {
    if (!sj["weather"].is_string() || sj["weather"].get<std::string>().empty())
      return fail(error, "site.weather", "expected the path of a CSV file");
    std::string path = sj["weather"].get<std::string>();
    if (path[0] != '/' && !base_dir.empty()) path = base_dir + "/" + path;
    std::string text, why;
    if (!ztool::read_text_file(path, &text, &why)) return fail(error, "site.weather", why);
    if (!parse_weather_csv(text, path, &c.series, error)) {
      *error = "site.weather: " + *error;
      return false;
    }
  }
  *out = std::move(c);
  return true;
}

}  // namespace zsim
