#include "netserver/settings.h"

#include <cmath>
#include <set>

#include "netserver/frame.h"
#include "netserver/region.h"

namespace netserver {
namespace {

using nlohmann::json;

struct Parser {
  std::string* error;
  bool fail(const std::string& path, const std::string& what) {
    if (error) *error = path + ": " + what;
    return false;
  }
  bool object(const json& j, const std::string& path, std::initializer_list<const char*> known) {
    if (!j.is_object()) return fail(path, "must be an object");
    std::set<std::string> k(known.begin(), known.end());
    for (auto it = j.begin(); it != j.end(); ++it)
      if (!k.count(it.key())) return fail(path + "." + it.key(), "unknown field");
    return true;
  }
  bool uint(const json& j, const std::string& path, uint64_t lo, uint64_t hi, uint64_t* out) {
    if (!j.is_number_integer() || (j.is_number_integer() && !j.is_number_unsigned() && j.get<int64_t>() < 0))
      return fail(path, "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    uint64_t v = j.get<uint64_t>();
    if (v < lo || v > hi)
      return fail(path, "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    *out = v;
    return true;
  }
  bool number(const json& j, const std::string& path, double lo, double hi, double* out) {
    if (!j.is_number() || !std::isfinite(j.get<double>()) || j.get<double>() < lo || j.get<double>() > hi)
      return fail(path, "must be a number from " + std::to_string(lo) + " to " + std::to_string(hi));
    *out = j.get<double>();
    return true;
  }
  bool boolean(const json& j, const std::string& path, bool* out) {
    if (!j.is_boolean()) return fail(path, "must be true or false");
    *out = j.get<bool>();
    return true;
  }
  bool hex(const json& j, const std::string& path, size_t min_len, size_t max_len, Bytes* out) {
    std::optional<Bytes> b;
    if (j.is_string()) b = from_hex(j.get<std::string>());
    if (!b || b->size() < min_len || b->size() > max_len)
      return fail(path, "must be hex digits, " + std::to_string(min_len) + " to " + std::to_string(max_len) + " bytes");
    *out = *b;
    return true;
  }
  bool window(const json& j, const std::string& path, bool none_allowed, Window* out) {
    std::string s = j.is_string() ? j.get<std::string>() : "";
    if (s == "rx1")
      *out = Window::Rx1;
    else if (s == "rx2")
      *out = Window::Rx2;
    else if (s == "none" && none_allowed)
      *out = Window::None;
    else
      return fail(path, none_allowed ? "must be \"rx1\", \"rx2\" or \"none\"" : "must be \"rx1\" or \"rx2\"");
    return true;
  }
  bool key(const json& j, const std::string& path, Key* out) {
    Bytes b;
    if (!j.is_string() || j.get<std::string>().size() != 32 || !hex(j, path, 16, 16, &b))
      return fail(path, "must be 32 hex digits");
    std::copy(b.begin(), b.end(), out->begin());
    return true;
  }
  bool eui(const json& j, const std::string& path, uint64_t* out) {
    std::optional<uint64_t> v;
    if (j.is_string()) v = eui_from_string(j.get<std::string>());
    if (!v) return fail(path, "must be 16 hex digits");
    *out = *v;
    return true;
  }
};

}  // namespace

const char* to_string(Window w) {
  switch (w) {
    case Window::Rx1:
      return "rx1";
    case Window::Rx2:
      return "rx2";
    default:
      return "none";
  }
}

bool parse_settings(const json& j, Settings* out, std::string* error, const std::string& path) {
  Parser p{error};
  Settings s;
  if (!p.object(j, path,
                {"downlinks", "macCommands", "joinAccept", "devNonce", "adr", "devStatusEvery", "netId", "rxDelay",
                 "adrMarginDb", "loss", "gateway"}))
    return false;
  uint64_t u = 0;
  if (j.contains("downlinks")) {
    const json& a = j["downlinks"];
    if (!a.is_array()) return p.fail(path + ".downlinks", "must be an array");
    for (size_t i = 0; i < a.size(); ++i) {
      std::string q = path + ".downlinks[" + std::to_string(i) + "]";
      ScheduledDownlink d;
      if (!p.object(a[i], q, {"afterUplink", "port", "hex", "window"})) return false;
      if (!a[i].contains("afterUplink")) return p.fail(q + ".afterUplink", "missing");
      if (!p.uint(a[i]["afterUplink"], q + ".afterUplink", 1, 1u << 31, &u)) return false;
      d.after_uplink = static_cast<unsigned>(u);
      if (!a[i].contains("port")) return p.fail(q + ".port", "missing");
      if (!p.uint(a[i]["port"], q + ".port", 1, 223, &u)) return false;
      d.port = static_cast<uint8_t>(u);
      if (a[i].contains("hex") && !p.hex(a[i]["hex"], q + ".hex", 0, 242, &d.payload)) return false;
      if (a[i].contains("window") && !p.window(a[i]["window"], q + ".window", false, &d.window)) return false;
      s.downlinks.push_back(d);
    }
  }
  if (j.contains("macCommands")) {
    const json& a = j["macCommands"];
    if (!a.is_array()) return p.fail(path + ".macCommands", "must be an array");
    for (size_t i = 0; i < a.size(); ++i) {
      std::string q = path + ".macCommands[" + std::to_string(i) + "]";
      ScheduledMac m;
      if (!p.object(a[i], q, {"afterUplink", "hex"})) return false;
      if (!a[i].contains("afterUplink")) return p.fail(q + ".afterUplink", "missing");
      if (!p.uint(a[i]["afterUplink"], q + ".afterUplink", 1, 1u << 31, &u)) return false;
      m.after_uplink = static_cast<unsigned>(u);
      if (!a[i].contains("hex")) return p.fail(q + ".hex", "missing");
      if (!p.hex(a[i]["hex"], q + ".hex", 1, 242, &m.bytes)) return false;
      s.mac_commands.push_back(m);
    }
  }
  if (j.contains("joinAccept") && !p.window(j["joinAccept"], path + ".joinAccept", true, &s.join_accept)) return false;
  if (j.contains("devNonce")) {
    std::string v = j["devNonce"].is_string() ? j["devNonce"].get<std::string>() : "";
    if (v != "strict" && v != "lenient") return p.fail(path + ".devNonce", "must be \"strict\" or \"lenient\"");
    s.strict_dev_nonce = v == "strict";
  }
  if (j.contains("adr") && !p.boolean(j["adr"], path + ".adr", &s.adr)) return false;
  if (j.contains("devStatusEvery")) {
    if (!p.uint(j["devStatusEvery"], path + ".devStatusEvery", 0, 1u << 31, &u)) return false;
    s.dev_status_every = static_cast<unsigned>(u);
  }
  if (j.contains("netId")) {
    Bytes b;
    if (!j["netId"].is_string() || j["netId"].get<std::string>().size() != 6 || !p.hex(j["netId"], "", 3, 3, &b))
      return p.fail(path + ".netId", "must be 6 hex digits");
    s.net_id = static_cast<uint32_t>(b[0]) << 16 | static_cast<uint32_t>(b[1]) << 8 | b[2];
  }
  if (j.contains("rxDelay")) {
    if (!p.uint(j["rxDelay"], path + ".rxDelay", 1, 15, &u)) return false;
    s.rx_delay = static_cast<uint8_t>(u);
  }
  if (j.contains("adrMarginDb") && !p.number(j["adrMarginDb"], path + ".adrMarginDb", -30, 60, &s.adr_margin_db))
    return false;
  if (j.contains("loss")) {
    const json& l = j["loss"];
    if (!p.object(l, path + ".loss", {"up", "down"})) return false;
    if (l.contains("up") && !p.number(l["up"], path + ".loss.up", 0, 1, &s.gateway.loss_up)) return false;
    if (l.contains("down") && !p.number(l["down"], path + ".loss.down", 0, 1, &s.gateway.loss_down)) return false;
  }
  if (j.contains("gateway")) {
    const json& g = j["gateway"];
    if (!p.object(g, path + ".gateway", {"subBand", "rssi", "snr"})) return false;
    if (g.contains("subBand")) {
      if (!p.uint(g["subBand"], path + ".gateway.subBand", 0, 12, &u)) return false;
      s.gateway.sub_band = static_cast<unsigned>(u);
    }
    if (g.contains("rssi") && !p.number(g["rssi"], path + ".gateway.rssi", -200, 0, &s.gateway.rssi)) return false;
    if (g.contains("snr") && !p.number(g["snr"], path + ".gateway.snr", -40, 40, &s.gateway.snr)) return false;
  }
  *out = s;
  return true;
}

bool parse_device(const json& j, DeviceConfig* out, std::string* error, const std::string& path) {
  Parser p{error};
  DeviceConfig d;
  if (!p.object(j, path, {"devEUI", "joinEUI", "appKey", "nwkKey", "serial", "region", "subBand", "sleepMinutes"}))
    return false;
  for (const char* req : {"devEUI", "joinEUI", "appKey", "region"})
    if (!j.contains(req)) return p.fail(path + "." + req, "missing");
  if (!p.eui(j["devEUI"], path + ".devEUI", &d.dev_eui)) return false;
  if (!p.eui(j["joinEUI"], path + ".joinEUI", &d.join_eui)) return false;
  if (!p.key(j["appKey"], path + ".appKey", &d.app_key)) return false;
  if (j.contains("nwkKey")) {
    Key k{};
    if (!p.key(j["nwkKey"], path + ".nwkKey", &k)) return false;
    d.nwk_key = k;
  }
  const json& r = j["region"];
  const Band* band = nullptr;
  if (r.is_string())
    band = band_by_name(r.get<std::string>());
  else if (r.is_number_unsigned())
    band = band_by_id(r.get<unsigned>());
  if (band == nullptr) return p.fail(path + ".region", "must be a region name (EU868, US915, ...) or its ID 0 to 10");
  d.region = band->id;
  if (j.contains("subBand")) {
    unsigned max_sb = band->plan == Plan::Fixed ? band->sub_bands() : 255;
    uint64_t u = 0;
    if (!p.uint(j["subBand"], path + ".subBand", 0, max_sb, &u)) return false;
    d.sub_band = static_cast<uint8_t>(u);
  }
  *out = d;
  return true;
}

std::string eui_to_string(uint64_t eui) {
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(eui >> (8 * i)));
  return to_hex(b);
}

std::optional<uint64_t> eui_from_string(const std::string& s) {
  if (s.size() != 16) return std::nullopt;
  std::optional<Bytes> b = from_hex(s);
  if (!b) return std::nullopt;
  uint64_t v = 0;
  for (uint8_t x : *b) v = v << 8 | x;
  return v;
}

}  // namespace netserver
