#include "scenario.h"

#include "contract/regions.h"
#include "living_scenario.h"
#include "netserver/json_input.h"
#include "strict_input.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

namespace zsim {

using nlohmann::json;

namespace {

// "EU868, US915, ..., IN865": the regions for a message.
std::string region_list() {
  std::string s;
  for (const contract::regions::Region& r : contract::regions::kRegions)
    s += std::string(s.empty() ? "" : ", ") + r.name;
  return s;
}

// Defaults of the fields that a power-up may override, field by field.
json default_environment() {
  return json::parse(R"({"temperatureC": 21.5, "humidityPct": 48.0, "batteryPercent": 87,
    "batteryPresent": true, "vbus": false,
    "solar": {"busV": 18.2, "shuntmV": -10.5}, "battery": {"busV": 3.95, "shuntmV": 2.3},
    "output": {"busV": 3.3, "shuntmV": 5.0}})");
}

// The range of each number of the environment and the faults: what the
// chips' registers can report (the climate sensor's codes span -50 to
// 150 °C, the power monitor's 13 bits ±32.76 V and ±163.8 mV) and what the
// faults count.
json environment_limits() {
  json ch = {{"busV", {-32.768, 32.76}}, {"shuntmV", {-163.84, 163.8}}};
  return {{"temperatureC", {-50, 150}}, {"humidityPct", {0, 100}}, {"batteryPercent", {0, 100}},
          {"solar", ch}, {"battery", ch}, {"output", ch}};
}

json fault_limits() {
  json chip = {{"noAckFirst", {0, 1000000}}};
  json f = {{"eeprom", chip}, {"pmu", chip},     {"rtc", chip},  {"aht10", chip},
            {"ina3221", chip}, {"lsm6dso", chip}, {"radio", chip}};
  f["eeprom"]["powerCutAfterWrites"] = {0, 1000000};
  f["eeprom"]["powerCutTornBytes"] = {0, 64};
  return f;
}

json default_faults() {
  json chip = {{"absent", false}, {"noAckFirst", 0}};
  json f = {{"eeprom", chip},  {"pmu", chip},     {"rtc", chip},  {"aht10", chip},
            {"ina3221", chip}, {"lsm6dso", chip}, {"radio", chip}};
  f["pmu"]["ignorePowerOff"] = false;
  f["eeprom"]["powerCutAfterWrites"] = 0;
  f["eeprom"]["powerCutLeaves"] = "complete";
  f["eeprom"]["powerCutTornBytes"] = 0;
  return f;
}

class Checker {
 public:
  explicit Checker(std::string* err) : m_err(err) {}

  bool fail(const std::string& path, const std::string& msg) {
    if (m_err->empty()) *m_err = (path.empty() ? std::string("the document") : path) + ": " + msg;
    return false;
  }

  bool object(const json& j, const std::string& path, std::initializer_list<const char*> keys) {
    if (!j.is_object()) return fail(path, "expected an object");
    std::set<std::string> allowed(keys.begin(), keys.end());
    for (auto it = j.begin(); it != j.end(); ++it)
      if (!allowed.count(it.key())) return fail(join(path, it.key()), "unknown field");
    return true;
  }

  // A field whose value has the same kind as the default it overrides
  // (recursively for objects): used for the environment and the faults.
  // `limits` holds [lowest, highest] for each number (in the same shape).
  bool like(const json& j, const json& model, const std::string& path, const json& limits) {
    if (model.is_object()) {
      if (!j.is_object()) return fail(path, "expected an object");
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!model.contains(it.key())) return fail(join(path, it.key()), "unknown field");
        const json none;
        const json& sub = limits.is_object() && limits.contains(it.key()) ? limits[it.key()] : none;
        if (!like(it.value(), model[it.key()], join(path, it.key()), sub)) return false;
      }
      return true;
    }
    if (model.is_boolean() && !j.is_boolean()) return fail(path, "expected true or false");
    if (model.is_string()) {  // the one text field: what a power cut leaves of an EEPROM write
      std::string v;
      return one_of(j, path, {"complete", "untouched", "torn"}, &v);
    }
    if (model.is_number_integer() && !j.is_number_integer()) return fail(path, "expected a whole number");
    if (model.is_number_float() && !j.is_number()) return fail(path, "expected a number");
    if (j.is_number() && !std::isfinite(j.get<double>())) return fail(path, "expected a finite number");
    if (j.is_number() && limits.is_array()) {
      double v = j.get<double>(), lo = limits[0].get<double>(), hi = limits[1].get<double>();
      if (v < lo || v > hi) return fail(path, "expected " + limits[0].dump() + " to " + limits[1].dump() + ", not " + j.dump());
    }
    return true;
  }

  bool integer(const json& j, const std::string& path, long lo, long hi, long* out) {
    if (!j.is_number_integer()) return fail(path, "expected a whole number");
    long v = j.get<long>();
    if (v < lo || v > hi) return fail(path, "expected " + std::to_string(lo) + " to " + std::to_string(hi));
    *out = v;
    return true;
  }

  bool number(const json& j, const std::string& path, double* out) {
    if (!j.is_number() || !std::isfinite(j.get<double>())) return fail(path, "expected a number");
    *out = j.get<double>();
    return true;
  }

  bool boolean(const json& j, const std::string& path, bool* out) {
    if (!j.is_boolean()) return fail(path, "expected true or false");
    *out = j.get<bool>();
    return true;
  }

  bool hex(const json& j, const std::string& path, size_t min_bytes, size_t max_bytes, std::vector<uint8_t>* out) {
    if (!j.is_string()) return fail(path, "expected a string of hex digits");
    std::string s = j.get<std::string>();
    if (s.size() % 2) return fail(path, "expected an even number of hex digits");
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
      int hi = nibble(s[i]), lo = nibble(s[i + 1]);
      if (hi < 0 || lo < 0) return fail(path, "'" + s + "' is not hex");
      out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    if (out->size() < min_bytes || out->size() > max_bytes) {
      if (min_bytes == max_bytes) return fail(path, "expected " + std::to_string(2 * min_bytes) + " hex digits");
      return fail(path,
                  "expected " + std::to_string(2 * min_bytes) + " to " + std::to_string(2 * max_bytes) + " hex digits");
    }
    return true;
  }

  bool one_of(const json& j, const std::string& path, std::initializer_list<const char*> words, std::string* out) {
    std::string list;
    for (const char* w : words) list += std::string(list.empty() ? "" : ", ") + w;
    if (!j.is_string()) return fail(path, "expected one of " + list);
    for (const char* w : words)
      if (j.get<std::string>() == w) {
        *out = w;
        return true;
      }
    return fail(path, "'" + j.get<std::string>() + "' is not one of " + list);
  }

  static std::string join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }
  static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

 private:
  std::string* m_err;
};

uint64_t be64(const std::vector<uint8_t>& b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

std::array<uint8_t, 16> arr16(const std::vector<uint8_t>& b) {
  std::array<uint8_t, 16> a{};
  for (size_t i = 0; i < b.size() && i < 16; ++i) a[i] = b[i];
  return a;
}

bool parse_device(Checker& c, const json& d, Device* dev) {
  if (!c.object(d, "device", {"devEUI", "joinEUI", "appKey", "nwkKey", "serial", "region", "subBand", "sleepMinutes"}))
    return false;
  for (const char* req : {"devEUI", "joinEUI", "appKey", "region"})
    if (!d.contains(req)) return c.fail(std::string("device.") + req, "required field is missing");
  std::vector<uint8_t> b;
  if (!c.hex(d["devEUI"], "device.devEUI", 8, 8, &b)) return false;
  dev->devEUI = be64(b);
  if (!c.hex(d["joinEUI"], "device.joinEUI", 8, 8, &b)) return false;
  dev->joinEUI = be64(b);
  if (!c.hex(d["appKey"], "device.appKey", 16, 16, &b)) return false;
  dev->appKey = arr16(b);
  if (d.contains("nwkKey")) {
    if (!c.hex(d["nwkKey"], "device.nwkKey", 16, 16, &b)) return false;
    dev->nwkKey = arr16(b);
  }
  if (d.contains("serial")) {
    if (!c.hex(d["serial"], "device.serial", 16, 16, &b)) return false;
    dev->serial = arr16(b);
  }
  const json& r = d["region"];
  if (r.is_string()) {
    if (!region_from_name(r.get<std::string>(), &dev->region))
      return c.fail("device.region", "'" + r.get<std::string>() + "' is not a region (" + region_list() + ")");
  } else {
    long id;
    if (!c.integer(r, "device.region", 0, static_cast<long>(contract::regions::kCount) - 1, &id)) return false;
    dev->region = static_cast<uint8_t>(id);
  }
  long v;
  if (d.contains("subBand")) {
    if (!c.integer(d["subBand"], "device.subBand", 0, 255, &v)) return false;
    dev->subBand = static_cast<uint8_t>(v);
  }
  if (d.contains("sleepMinutes")) {
    if (!c.integer(d["sleepMinutes"], "device.sleepMinutes", 0, 255, &v)) return false;
    dev->sleepMinutes = static_cast<uint8_t>(v);
  }
  return true;
}

bool parse_power_ups(Checker& c, const json& list, const json& env_model, const json& fault_model) {
  const json env_limits = environment_limits(), faults_limits = fault_limits();
  if (!list.is_array()) return c.fail("powerUps", "expected an array");
  for (size_t i = 0; i < list.size(); ++i) {
    const json& e = list[i];
    std::string p = "powerUps[" + std::to_string(i) + "]";
    if (!c.object(e, p, {"n", "pirHighMs", "fall", "environment", "faults", "config", "console"})) return false;
    if (!e.contains("n")) return c.fail(p + ".n", "required field is missing");
    long a, b;
    const json& n = e["n"];
    if (n.is_array()) {
      if (n.size() != 2) return c.fail(p + ".n", "expected a number or [first, last]");
      if (!c.integer(n[0], p + ".n[0]", 1, 1000000000, &a) || !c.integer(n[1], p + ".n[1]", 1, 1000000000, &b))
        return false;
      if (b < a) return c.fail(p + ".n", "last is before first");
    } else if (!c.integer(n, p + ".n", 1, 1000000000, &a)) {
      return false;
    }
    if (e.contains("pirHighMs") && !c.integer(e["pirHighMs"], p + ".pirHighMs", 0, 86400000, &a)) return false;
    bool flag;
    if (e.contains("fall") && !c.boolean(e["fall"], p + ".fall", &flag)) return false;
    if (e.contains("config") && !c.boolean(e["config"], p + ".config", &flag)) return false;
    if (e.contains("environment") && !c.like(e["environment"], env_model, p + ".environment", env_limits))
      return false;
    if (e.contains("faults") && !c.like(e["faults"], fault_model, p + ".faults", faults_limits)) return false;
    if (e.contains("console")) {
      if (!e["console"].is_array()) return c.fail(p + ".console", "expected an array");
      for (size_t k = 0; k < e["console"].size(); ++k) {
        const json& cmd = e["console"][k];
        std::string q = p + ".console[" + std::to_string(k) + "]";
        if (!c.object(cmd, q, {"rw", "command", "data"})) return false;
        if (!cmd.contains("rw")) return c.fail(q + ".rw", "required field is missing");
        if (!cmd.contains("command")) return c.fail(q + ".command", "required field is missing");
        if (!cmd["rw"].is_string() || cmd["rw"].get<std::string>().size() != 1)
          return c.fail(q + ".rw", "expected one character");
        if (!c.integer(cmd["command"], q + ".command", 0, 255, &a)) return false;
        std::vector<uint8_t> data;
        if (cmd.contains("data") && !c.hex(cmd["data"], q + ".data", 0, 16, &data)) return false;
      }
    }
  }
  return true;
}

ChipFaults chip_faults(const json& j) { return {j["absent"].get<bool>(), j["noAckFirst"].get<int>()}; }

ChannelEnv channel(const json& j) { return {j["busV"].get<double>(), j["shuntmV"].get<double>()}; }

}  // namespace

bool region_from_name(const std::string& name, uint8_t* id) {
  const contract::regions::Region* r = contract::regions::byName(name.c_str());
  if (r) *id = r->id;
  return r != nullptr;
}

bool parse_iso8601_utc(const std::string& s, int64_t* epoch_us) {
  int y, mo, d, h = 0, mi = 0;
  double sec = 0;
  char tail[8] = {};
  int n = sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%7s", &y, &mo, &d, &h, &mi, &sec, tail);
  if (n == 6 && s.back() != 'Z') return false;
  if (n == 7 && std::string(tail) != "Z") return false;
  if (n < 6) {
    n = sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d%7s", &y, &mo, &d, &h, &mi, tail);
    if (n != 6 || std::string(tail) != "Z") return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec < 0 || sec >= 61 || y < 1970) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  time_t t = timegm(&tm);
  std::tm back{};
  gmtime_r(&t, &back);
  if (back.tm_mday != d) return false;  // 31 February and the like
  *epoch_us = static_cast<int64_t>(t) * 1000000 + static_cast<int64_t>(std::llround(sec * 1e6));
  return true;
}

std::string format_iso8601_utc(int64_t epoch_us) {
  time_t t = static_cast<time_t>(epoch_us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool Scenario::parse(const std::string& text, Scenario* out, std::string* error) {
  return parse_in(text, "", out, error);
}

bool Scenario::parse_in(const std::string& text, const std::string& base_dir, Scenario* out, std::string* error) {
  error->clear();
  json j;
  if (!netserver::parse_json(text, &j, error)) return false;
  Checker c(error);
  if (!c.object(j, "", {"device", "start", "provision", "environment", "powerUps", "network", "faults", "battery",
                    "site"}))
    return false;
  if (!j.contains("device")) return c.fail("device", "required field is missing");
  Scenario s;
  if (!parse_device(c, j["device"], &s.device)) return false;
  if (j.contains("start")) {
    if (!j["start"].is_string() || !parse_iso8601_utc(j["start"].get<std::string>(), &s.startEpochUs))
      return c.fail("start", "expected an ISO 8601 UTC time such as 2026-01-01T00:00:00Z");
    s.start = j["start"].get<std::string>();
  } else {
    parse_iso8601_utc(s.start, &s.startEpochUs);
  }
  if (j.contains("provision") && !c.boolean(j["provision"], "provision", &s.provision)) return false;
  if (j.contains("battery")) {
    if (!c.object(j["battery"], "battery",
                  {"capacitymAh", "initialPct", "internalOhm", "selfDischargePctPerMonth", "powerOnV", "inputLimitmA",
                   "chargerEfficiency", "ocv"}))
      return false;
    if (j["battery"].contains("capacitymAh")) {
      double mAh = 0;
      if (!c.number(j["battery"]["capacitymAh"], "battery.capacitymAh", &mAh)) return false;
      if (!(mAh > 0)) return c.fail("battery.capacitymAh", "expected a capacity above 0");
      s.batteryCapacitymAh = mAh;
    }
  }
  s.m_environment = default_environment();
  s.m_faults = default_faults();
  if (j.contains("environment")) {
    if (!c.like(j["environment"], s.m_environment, "environment", environment_limits())) return false;
    s.m_environment.merge_patch(j["environment"]);
  }
  if (j.contains("faults")) {
    if (!c.like(j["faults"], s.m_faults, "faults", fault_limits())) return false;
    s.m_faults.merge_patch(j["faults"]);
  }
  s.m_powerUps = json::array();
  if (j.contains("powerUps")) {
    if (!parse_power_ups(c, j["powerUps"], s.m_environment, s.m_faults)) return false;
    s.m_powerUps = j["powerUps"];
  }
  if (j.contains("network") && !netserver::parse_settings(j["network"], &s.network, error)) return false;
  if (!parse_living(j, base_dir, &s.living, error)) return false;
  *out = std::move(s);
  return true;
}

bool Scenario::load(const std::string& path, Scenario* out, std::string* error) {
  std::string text;
  if (!ztool::read_text_file(path, &text, error)) return false;
  std::string dir = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
  if (!parse_in(text, dir.empty() && path[0] == '/' ? "/" : dir, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

PowerUpPlan Scenario::plan(int n) const {
  json env = m_environment, faults = m_faults;
  PowerUpPlan p;
  for (const json& e : m_powerUps) {
    const json& sel = e["n"];
    int first = sel.is_array() ? sel[0].get<int>() : sel.get<int>();
    int last = sel.is_array() ? sel[1].get<int>() : first;
    if (n < first || n > last) continue;
    if (e.contains("environment")) {
      env.merge_patch(e["environment"]);
      p.temperatureGiven = p.temperatureGiven || e["environment"].contains("temperatureC");
      p.humidityGiven = p.humidityGiven || e["environment"].contains("humidityPct");
    }
    if (e.contains("faults")) faults.merge_patch(e["faults"]);
    if (e.contains("pirHighMs")) p.pirHighMs = e["pirHighMs"].get<int>();
    if (e.contains("fall")) p.fall = e["fall"].get<bool>();
    if (e.contains("config")) p.config = e["config"].get<bool>();
    if (e.contains("console")) {
      for (const json& c : e["console"]) {
        ConsoleCommand cmd;
        cmd.rw = static_cast<uint8_t>(c["rw"].get<std::string>()[0]);
        cmd.command = static_cast<uint8_t>(c["command"].get<int>());
        if (c.contains("data")) {
          std::string h = c["data"].get<std::string>();
          for (size_t i = 0; i + 1 < h.size(); i += 2)
            cmd.data[i / 2] = static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16));
        }
        p.console.push_back(cmd);
      }
    }
  }
  Environment& ev = p.environment;
  ev.temperatureC = env["temperatureC"].get<double>();
  ev.humidityPct = env["humidityPct"].get<double>();
  ev.batteryPercent = env["batteryPercent"].get<int>();
  ev.batteryPresent = env["batteryPresent"].get<bool>();
  ev.vbus = env["vbus"].get<bool>();
  ev.solar = channel(env["solar"]);
  ev.battery = channel(env["battery"]);
  ev.output = channel(env["output"]);
  Faults& f = p.faults;
  f.eeprom = chip_faults(faults["eeprom"]);
  f.pmu = chip_faults(faults["pmu"]);
  f.rtc = chip_faults(faults["rtc"]);
  f.aht10 = chip_faults(faults["aht10"]);
  f.ina3221 = chip_faults(faults["ina3221"]);
  f.lsm6dso = chip_faults(faults["lsm6dso"]);
  f.radio = chip_faults(faults["radio"]);
  f.pmuIgnorePowerOff = faults["pmu"]["ignorePowerOff"].get<bool>();
  f.eepromPowerCutAfterWrites = faults["eeprom"]["powerCutAfterWrites"].get<int>();
  f.eepromPowerCutLeaves = faults["eeprom"]["powerCutLeaves"].get<std::string>();
  f.eepromPowerCutTornBytes = faults["eeprom"]["powerCutTornBytes"].get<int>();
  return p;
}

const char* Scenario::demo() {
  return R"({
  "device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
             "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868", "sleepMinutes": 15},
  "start": "2026-03-20T04:00:00Z",
  "site": {"latitudeDeg": 48.1, "longitudeDeg": 11.6, "tiltDeg": 40, "azimuthDeg": 180, "peakW": 1.0, "vmpV": 6.0,
           "shading": 0.3,
           "climate": {"meanC": 7.0, "dailySwingC": 10.0, "yearlySwingC": 26.0, "hottestHour": 15,
                       "humidityPct": 72, "humidityDailySwingPct": 25}},
  "battery": {"capacitymAh": 1000, "initialPct": 45},
  "powerUps": [{"n": 3, "pirHighMs": 5000},
               {"n": [4, 5], "environment": {"temperatureC": 47.5}},
               {"n": 6, "fall": true}],
  "network": {"downlinks": [{"afterUplink": 2, "port": 20, "hex": "0A"}]}
})";
}

}  // namespace zsim
