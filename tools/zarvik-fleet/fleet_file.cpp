#include "fleet_file.h"

#include <cmath>
#include <random>
#include <set>

#include "netserver/json_input.h"
#include "netserver/region.h"
#include "strict_input.h"

namespace zfleet {

using nlohmann::json;

namespace {

// Fields read with their path; the first refusal is kept.
class Reader {
 public:
  explicit Reader(std::string* error) : m_error(error) {}
  bool fail(const std::string& path, const std::string& why) {
    *m_error = path + ": " + why;
    return false;
  }
  bool object(const json& j, const std::string& path, std::initializer_list<const char*> allowed) {
    if (!j.is_object()) return fail(path.empty() ? "the file" : path, "expected an object");
    std::set<std::string> ok(allowed.begin(), allowed.end());
    for (auto it = j.begin(); it != j.end(); ++it)
      if (!ok.count(it.key())) return fail(netserver::json_path(path, it.key()), "unknown field");
    return true;
  }
  bool number(const json& j, const std::string& path, double lo, double hi, double* out) {
    if (!j.is_number()) return fail(path, "expected a number");
    double v = j.get<double>();
    if (!(v >= lo && v <= hi)) return fail(path, range_text(v, lo, hi));
    *out = v;
    return true;
  }
  bool whole(const json& j, const std::string& path, int64_t lo, int64_t hi, int64_t* out) {
    if (!j.is_number_integer()) return fail(path, "expected a whole number");
    int64_t v = j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                               : j.get<int64_t>();
    if (v < lo || v > hi) return fail(path, std::to_string(v) + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    *out = v;
    return true;
  }
  bool text(const json& j, const std::string& path, std::string* out) {
    if (!j.is_string()) return fail(path, "expected a string");
    *out = j.get<std::string>();
    return true;
  }
  bool boolean(const json& j, const std::string& path, bool* out) {
    if (!j.is_boolean()) return fail(path, "expected true or false");
    *out = j.get<bool>();
    return true;
  }
  // [x, y] or [x, y, z] in metres (z: `z_default`).
  bool point(const json& j, const std::string& path, double z_default, sim::Point* out) {
    if (!j.is_array() || j.size() < 2 || j.size() > 3) return fail(path, "expected [x, y] or [x, y, height] in metres");
    double v[3] = {0, 0, z_default};
    for (size_t i = 0; i < j.size(); ++i)
      if (!number(j[i], netserver::json_path(path, i), i < 2 ? -1e6 : 0, i < 2 ? 1e6 : 1000, &v[i])) return false;
    *out = sim::Point{v[0], v[1], v[2]};
    return true;
  }

 private:
  static std::string range_text(double v, double lo, double hi) {
    char b[160];
    snprintf(b, sizeof b, "%g is out of range %g..%g", v, lo, hi);
    return b;
  }
  std::string* m_error;
};

double uniform(std::mt19937_64& r) { return (static_cast<double>(r() >> 11) + 0.5) / 9007199254740992.0; }

double normal(std::mt19937_64& r) {
  double u1 = uniform(r), u2 = uniform(r);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

bool parse_gateway(Reader& rd, const json& j, const std::string& path, world::FleetGateway* g) {
  if (!rd.object(j, path, {"id", "position", "antennaGain_dBi", "concentrator", "power_dBm"})) return false;
  if (!j.contains("id")) return rd.fail(netserver::json_path(path, "id"), "required field is missing");
  if (!rd.text(j["id"], netserver::json_path(path, "id"), &g->id)) return false;
  if (g->id.empty() || g->id.size() > 64) return rd.fail(netserver::json_path(path, "id"), "expected 1 to 64 characters");
  if (!j.contains("position")) return rd.fail(netserver::json_path(path, "position"), "required field is missing");
  if (!rd.point(j["position"], netserver::json_path(path, "position"), 15.0, &g->position)) return false;
  if (j.contains("antennaGain_dBi") &&
      !rd.number(j["antennaGain_dBi"], netserver::json_path(path, "antennaGain_dBi"), -10, 20, &g->gain_dbi))
    return false;
  if (j.contains("power_dBm")) {
    int64_t p = 0;
    if (!rd.whole(j["power_dBm"], netserver::json_path(path, "power_dBm"), 0, 30, &p)) return false;
    g->power_dbm = static_cast<int>(p);
  }
  if (j.contains("concentrator")) {
    std::string c;
    if (!rd.text(j["concentrator"], netserver::json_path(path, "concentrator"), &c)) return false;
    if (c == "sx1301")
      g->concentrator = sim::Concentrator::Sx1301;
    else if (c == "sx1302")
      g->concentrator = sim::Concentrator::Sx1302;
    else
      return rd.fail(netserver::json_path(path, "concentrator"), "'" + c + "' is not sx1301 or sx1302");
  }
  return true;
}

bool parse_placement(Reader& rd, const json& j, const std::string& path, unsigned count, std::mt19937_64& rng,
                     std::vector<sim::Point>* out) {
  if (!rd.object(j, path, {"disk", "grid", "positions"})) return false;
  if (j.size() != 1) return rd.fail(path, "expected exactly one of disk, grid or positions");
  if (j.contains("disk")) {
    const std::string p = netserver::json_path(path, "disk");
    const json& d = j["disk"];
    if (!rd.object(d, p, {"center", "radius_m", "height_m"})) return false;
    sim::Point c;
    double r = 0, h = 1.5;
    if (d.contains("center") && !rd.point(d["center"], netserver::json_path(p, "center"), 0, &c)) return false;
    if (!d.contains("radius_m")) return rd.fail(netserver::json_path(p, "radius_m"), "required field is missing");
    if (!rd.number(d["radius_m"], netserver::json_path(p, "radius_m"), 0, 100000, &r)) return false;
    if (d.contains("height_m") && !rd.number(d["height_m"], netserver::json_path(p, "height_m"), 0, 1000, &h))
      return false;
    for (unsigned i = 0; i < count; ++i) {
      // Uniform over the disk's area.
      double rr = r * std::sqrt(uniform(rng)), a = 2.0 * M_PI * uniform(rng);
      out->push_back(sim::Point{c.x + rr * std::cos(a), c.y + rr * std::sin(a), h});
    }
  } else if (j.contains("grid")) {
    const std::string p = netserver::json_path(path, "grid");
    const json& g = j["grid"];
    if (!rd.object(g, p, {"origin", "columns", "spacing_m", "height_m"})) return false;
    sim::Point o;
    int64_t cols = 0;
    double s = 0, h = 1.5;
    if (g.contains("origin") && !rd.point(g["origin"], netserver::json_path(p, "origin"), 0, &o)) return false;
    if (!g.contains("columns") || !g.contains("spacing_m"))
      return rd.fail(p, "required fields columns and spacing_m");
    if (!rd.whole(g["columns"], netserver::json_path(p, "columns"), 1, 100000, &cols)) return false;
    if (!rd.number(g["spacing_m"], netserver::json_path(p, "spacing_m"), 0, 100000, &s)) return false;
    if (g.contains("height_m") && !rd.number(g["height_m"], netserver::json_path(p, "height_m"), 0, 1000, &h))
      return false;
    for (unsigned i = 0; i < count; ++i)
      out->push_back(sim::Point{o.x + s * static_cast<double>(i % cols), o.y + s * static_cast<double>(i / cols), h});
  } else {
    const std::string p = netserver::json_path(path, "positions");
    const json& l = j["positions"];
    if (!l.is_array() || l.size() != count)
      return rd.fail(p, "expected a list of " + std::to_string(count) + " positions (the group's count)");
    for (size_t i = 0; i < l.size(); ++i) {
      sim::Point pt;
      if (!rd.point(l[i], netserver::json_path(p, i), 1.5, &pt)) return false;
      out->push_back(pt);
    }
  }
  return true;
}

bool parse_group(Reader& rd, const json& j, const std::string& path, const std::string& base_dir, uint64_t seed,
                 size_t index, Group* g, std::string* error) {
  if (!rd.object(j, path,
                 {"name", "count", "placement", "scenario", "startOffset_s", "startOffsets_s", "driftPpm",
                  "antennaGain_dBi", "cpu"}))
    return false;
  for (const char* req : {"count", "placement", "scenario"})
    if (!j.contains(req)) return rd.fail(netserver::json_path(path, req), "required field is missing");
  g->name = "group" + std::to_string(index + 1);
  if (j.contains("name") && !rd.text(j["name"], netserver::json_path(path, "name"), &g->name)) return false;
  int64_t count = 0;
  if (!rd.whole(j["count"], netserver::json_path(path, "count"), 1, 100000, &count)) return false;
  g->count = static_cast<unsigned>(count);
  const json& sc = j["scenario"];
  const std::string sp = netserver::json_path(path, "scenario");
  if (!sc.is_object()) return rd.fail(sp, "expected an object (a scenario)");
  for (const char* own : {"network", "start"})
    if (sc.contains(own))
      return rd.fail(netserver::json_path(sp, own),
                     std::string("a fleet's ") + own + " is the fleet file's own `" + own + "`, not a group's");
  std::string why;
  if (!zsim::Scenario::parse_in(sc.dump(), base_dir, &g->scenario, &why)) {
    *error = sp + "." + why;
    return false;
  }
  std::mt19937_64 rng(seed ^ (0x9E3779B97F4A7C15ull * (index + 1)));
  if (!parse_placement(rd, j["placement"], netserver::json_path(path, "placement"), g->count, rng, &g->positions))
    return false;
  const double interval_s = g->scenario.device.sleepMinutes * 60.0;
  if (j.contains("startOffset_s") && j.contains("startOffsets_s"))
    return rd.fail(path, "startOffset_s and startOffsets_s: give one of them");
  if (j.contains("startOffset_s")) {
    double v = 0;
    if (!rd.number(j["startOffset_s"], netserver::json_path(path, "startOffset_s"), 0, 365 * 86400.0, &v))
      return false;
    g->start_offsets_s.assign(g->count, v);
  } else if (j.contains("startOffsets_s")) {
    const json& l = j["startOffsets_s"];
    const std::string p = netserver::json_path(path, "startOffsets_s");
    if (!l.is_array() || l.size() != g->count)
      return rd.fail(p, "expected a list of " + std::to_string(g->count) + " offsets (the group's count)");
    for (size_t i = 0; i < l.size(); ++i) {
      double v = 0;
      if (!rd.number(l[i], netserver::json_path(p, i), 0, 365 * 86400.0, &v)) return false;
      g->start_offsets_s.push_back(v);
    }
  } else {
    // Uniform over the first wake interval, to the microsecond.
    for (unsigned i = 0; i < g->count; ++i)
      g->start_offsets_s.push_back(std::floor(uniform(rng) * interval_s * 1e6) / 1e6);
  }
  // Default: N(0, 10 ppm) kept within ±20 ppm.
  double sd = 10, fixed = 0, limit = 20;
  bool given_fixed = false;
  if (j.contains("driftPpm")) {
    const json& d = j["driftPpm"];
    const std::string p = netserver::json_path(path, "driftPpm");
    if (d.is_number()) {
      if (!rd.number(d, p, -50, 50, &fixed)) return false;
      given_fixed = true;
    } else {
      if (!rd.object(d, p, {"sd", "limit"})) return false;
      if (d.contains("sd") && !rd.number(d["sd"], netserver::json_path(p, "sd"), 0, 50, &sd)) return false;
      if (d.contains("limit") && !rd.number(d["limit"], netserver::json_path(p, "limit"), 0, 50, &limit)) return false;
    }
  }
  for (unsigned i = 0; i < g->count; ++i)
    g->drift_ppm.push_back(given_fixed ? fixed : std::clamp(sd * normal(rng), -limit, limit));
  for (unsigned i = 0; i < g->count; ++i) g->clock_phase_us.push_back(static_cast<int64_t>(rng() % 60000000u));
  if (j.contains("antennaGain_dBi") &&
      !rd.number(j["antennaGain_dBi"], netserver::json_path(path, "antennaGain_dBi"), -10, 20, &g->gain_dbi))
    return false;
  if (j.contains("cpu")) {
    std::string cpu;
    const std::string p = netserver::json_path(path, "cpu");
    if (!rd.text(j["cpu"], p, &cpu)) return false;
    if (cpu != "host" && cpu != "rp2040") return rd.fail(p, "'" + cpu + "' is not host or rp2040");
    g->rp2040 = cpu == "rp2040";
  }
  return true;
}

}  // namespace

size_t FleetFile::nodes() const {
  size_t n = 0;
  for (const Group& g : groups) n += g.count;
  return n;
}

zsim::Device node_device(const zsim::Device& base, unsigned index) {
  zsim::Device d = base;
  d.devEUI = base.devEUI + index;
  auto add = [index](std::array<uint8_t, 16>& k) {
    uint32_t v = static_cast<uint32_t>(k[12]) << 24 | static_cast<uint32_t>(k[13]) << 16 |
                 static_cast<uint32_t>(k[14]) << 8 | k[15];
    v += index;
    for (int i = 0; i < 4; ++i) k[12 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  add(d.appKey);
  if (d.nwkKey) add(*d.nwkKey);
  return d;
}

bool parse_fleet(const std::string& text, const std::string& base_dir, FleetFile* out, std::string* error) {
  error->clear();
  json j;
  if (!netserver::parse_json(text, &j, error)) return false;
  Reader rd(error);
  if (!rd.object(j, "", {"start", "seed", "capture", "network", "propagation", "gateways", "groups"})) return false;
  FleetFile f;
  if (j.contains("start")) {
    if (!j["start"].is_string() || !zsim::parse_iso8601_utc(j["start"].get<std::string>(), &f.start_epoch_us))
      return rd.fail("start", "expected an ISO 8601 UTC time such as 2026-01-01T00:00:00Z");
    f.start = j["start"].get<std::string>();
  } else {
    zsim::parse_iso8601_utc(f.start, &f.start_epoch_us);
  }
  if (j.contains("seed")) {
    int64_t s = 0;
    if (!rd.whole(j["seed"], "seed", 0, INT64_MAX, &s)) return false;
    f.seed = static_cast<uint64_t>(s);
  }
  if (j.contains("capture") && !rd.boolean(j["capture"], "capture", &f.capture)) return false;
  if (j.contains("network") && !netserver::parse_settings(j["network"], &f.network, error)) return false;
  f.propagation.seed = f.seed;
  if (j.contains("propagation")) {
    const json& p = j["propagation"];
    if (!rd.object(p, "propagation", {"pl_d0_dB", "d0_m", "exponent", "sigma_dB"})) return false;
    if (p.contains("pl_d0_dB") && !rd.number(p["pl_d0_dB"], "propagation.pl_d0_dB", 0, 300, &f.propagation.pl_d0_db))
      return false;
    if (p.contains("d0_m") && !rd.number(p["d0_m"], "propagation.d0_m", 0.1, 100000, &f.propagation.d0_m)) return false;
    if (p.contains("exponent") && !rd.number(p["exponent"], "propagation.exponent", 1, 8, &f.propagation.exponent))
      return false;
    if (p.contains("sigma_dB") && !rd.number(p["sigma_dB"], "propagation.sigma_dB", 0, 30, &f.propagation.sigma_db))
      return false;
  }
  if (!j.contains("gateways")) return rd.fail("gateways", "required field is missing");
  if (!j["gateways"].is_array() || j["gateways"].empty() || j["gateways"].size() > 1000)
    return rd.fail("gateways", "expected a list of 1 to 1000 gateways");
  std::set<std::string> ids;
  for (size_t i = 0; i < j["gateways"].size(); ++i) {
    world::FleetGateway g;
    const std::string p = netserver::json_path("gateways", i);
    if (!parse_gateway(rd, j["gateways"][i], p, &g)) return false;
    if (!ids.insert(g.id).second) return rd.fail(netserver::json_path(p, "id"), "'" + g.id + "' is given twice");
    f.gateways.push_back(g);
  }
  if (!j.contains("groups")) return rd.fail("groups", "required field is missing");
  if (!j["groups"].is_array() || j["groups"].empty()) return rd.fail("groups", "expected a list of node groups");
  std::set<uint64_t> euis;
  for (size_t i = 0; i < j["groups"].size(); ++i) {
    Group g;
    const std::string p = netserver::json_path("groups", i);
    if (!parse_group(rd, j["groups"][i], p, base_dir, f.seed, i, &g, error)) return false;
    if (!f.groups.empty() && g.scenario.device.region != f.groups[0].scenario.device.region)
      return rd.fail(netserver::json_path(p, "scenario.device.region"), "every group of a fleet is on one band");
    for (unsigned k = 0; k < g.count; ++k)
      if (!euis.insert(g.scenario.device.devEUI + k).second)
        return rd.fail(netserver::json_path(p, "scenario.device.devEUI"),
                       "node " + std::to_string(k) + "'s DevEUI " +
                           netserver::eui_to_string(g.scenario.device.devEUI + k) + " is another node's");
    f.groups.push_back(std::move(g));
  }
  if (f.nodes() > 100000) return rd.fail("groups", "at most 100000 nodes in a fleet");
  *out = std::move(f);
  return true;
}

bool load_fleet(const std::string& path, FleetFile* out, std::string* error) {
  std::string text;
  if (!ztool::read_text_file(path, &text, error)) return false;
  std::string dir = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
  if (!parse_fleet(text, dir.empty() && path[0] == '/' ? "/" : dir, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace zfleet
